// Song file bytes through -f mid: the song loaded as the command loads it,
// then the MIDI writer's entry (write_midi_file) at loop counts 0 to 2, all
// tracks and then a mask the input chooses. The file it makes is read back
// as a sequencer reads it: whole chunks, every event well formed, each
// track ending at the same step's tick with its end-of-track event, every
// note that starts ending once, only the tracks of the mask; and it lasts
// the export's own length.
#include "engine_check.h"

#include "app/render/midi_file.h"

#include <set>
#include <utility>

namespace {

// The writer plays the song through, its work growing with the frames and
// the steps: longer songs (which the command holds to --max-seconds as it
// does audio) only repeat what these cover.
constexpr uint64_t most_frames = uint64_t{1} << 20;
constexpr uint64_t most_steps = uint64_t{1} << 14;

uint32_t be(const std::vector<uint8_t>& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
}

// A variable-length number at *at (at most four bytes), moved past.
uint32_t variable_length(const std::vector<uint8_t>& bytes, size_t& at, size_t end)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        FUZZ_CHECK(at < end);
        const uint8_t byte = bytes[at++];
        value = value << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0)
            return value;
    }
    FUZZ_CHECK(!"a variable-length number of more than four bytes");
    return 0;
}

// Reads one track chunk's events from body to end; returns its last tick.
int64_t check_track(const std::vector<uint8_t>& bytes, size_t at, size_t end, bool tempo_track, uint16_t mask)
{
    int64_t tick = 0;
    std::set<std::pair<int, int>> sounding;  // channel, key
    bool ended = false, has_tempo = false;
    while (at < end) {
        FUZZ_CHECK(!ended);
        tick += variable_length(bytes, at, end);
        FUZZ_CHECK(at < end);
        const uint8_t status = bytes[at++];
        if (status == 0xFF) {
            FUZZ_CHECK(at < end);
            const uint8_t type = bytes[at++];
            const uint32_t length = variable_length(bytes, at, end);
            FUZZ_CHECK(length <= end - at);
            if (type == 0x2F) {
                FUZZ_CHECK(length == 0);
                ended = true;
            }
            if (type == 0x51) {
                FUZZ_CHECK(length == 3 && be(bytes, at, 3) > 0);
                has_tempo = true;
            }
            at += length;
            continue;
        }
        // Every event carries its own status: the writer uses no running status.
        FUZZ_CHECK(status == 0x80 + (status & 0x0F) || status == 0x90 + (status & 0x0F) ||
                   status == 0xB0 + (status & 0x0F));
        FUZZ_CHECK(!tempo_track);
        const int channel = status & 0x0F;
        // Melody track t on channel t, the drums on channel 10: only tracks the mask lets in.
        FUZZ_CHECK(channel < 8 ? (mask >> channel & 1) != 0 : channel == 9 && (mask & 0xFF00) != 0);
        FUZZ_CHECK(end - at >= 2 && bytes[at] < 0x80 && bytes[at + 1] < 0x80);
        const std::pair<int, int> note = {channel, bytes[at]};
        if ((status & 0xF0) == 0x90) {
            FUZZ_CHECK(bytes[at + 1] > 0);  // a velocity of 0 would be a note-off
            FUZZ_CHECK(sounding.insert(note).second);
        } else if ((status & 0xF0) == 0x80) {
            FUZZ_CHECK(sounding.erase(note) == 1);
        }
        at += 2;
    }
    FUZZ_CHECK(ended && sounding.empty());
    FUZZ_CHECK(!tempo_track || has_tempo);
    return tick;
}

void check_midi_file(const std::vector<uint8_t>& bytes, uint16_t mask)
{
    FUZZ_CHECK(bytes.size() >= 14 && std::memcmp(bytes.data(), "MThd", 4) == 0 && be(bytes, 4, 4) == 6);
    FUZZ_CHECK(be(bytes, 8, 2) == 1 && be(bytes, 12, 2) == midi_ticks_per_quarter);
    const uint32_t tracks = be(bytes, 10, 2);
    FUZZ_CHECK(tracks >= 1 && tracks <= 1 + static_cast<uint32_t>(__builtin_popcount(mask)));
    size_t at = 14;
    int64_t end_tick = -1;
    for (uint32_t track = 0; track < tracks; ++track) {
        FUZZ_CHECK(bytes.size() - at >= 8 && std::memcmp(bytes.data() + at, "MTrk", 4) == 0);
        const uint32_t length = be(bytes, at + 4, 4);
        at += 8;
        FUZZ_CHECK(length <= bytes.size() - at);
        const int64_t last = check_track(bytes, at, at + length, track == 0, mask);
        // Every track ends where the tempo track does, at a step's tick.
        FUZZ_CHECK(end_tick < 0 || last == end_tick);
        FUZZ_CHECK(last % midi_ticks_per_step == 0);
        end_tick = last;
        at += length;
    }
    FUZZ_CHECK(at == bytes.size());
}

// The steps the export plays, from the interface: every step of a song
// lasts alike, and the export ends at the wrap after the last loop.
uint64_t export_steps(const zembrol_engine* engine, int32_t loop_count)
{
    zembrol_song_info info = {};
    info.size = sizeof info;
    FUZZ_CHECK(zembrol_song_info_get(engine, &info) == ZEMBROL_OK);
    uint64_t first_wrap = 0, end = 0;
    FUZZ_CHECK(zembrol_wrap_frame(engine, 1, &first_wrap) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_wrap_frame(engine, loop_count + 1, &end) == ZEMBROL_OK);
    const uint64_t step_frames = info.loop_end > 0 ? first_wrap / static_cast<uint64_t>(info.loop_end) : 1;
    return end / std::max<uint64_t>(1, step_frames);
}

// The writer's entry, as the export calls it: the one place to follow it
// when that changes.
std::vector<uint8_t> midi_export(zembrol_engine* engine, int32_t loop_count, uint16_t mask, int64_t& frames)
{
    FUZZ_CHECK(zembrol_set_loop_count(engine, loop_count) == ZEMBROL_OK);
    std::vector<uint8_t> bytes;
    const Result made = write_midi_file(engine, "fuzzed song", mask,
                                        [&](const uint8_t* data, size_t count) {
                                            bytes.insert(bytes.end(), data, data + count);
                                            return true;
                                        },
                                        frames);
    FUZZ_CHECK(made.ok);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &engine) == ZEMBROL_OK);
    if (zembrol_load_song_memory(engine, data, size) == ZEMBROL_OK) {
        const uint16_t chosen = static_cast<uint16_t>(size > 0 ? data[size - 1] * 257u ^ size : 0xFFFF);
        for (int32_t loop_count = 0; loop_count <= 2; ++loop_count) {
            uint64_t length = 0;
            FUZZ_CHECK(zembrol_set_loop_count(engine, loop_count) == ZEMBROL_OK);
            FUZZ_CHECK(zembrol_set_fade(engine, 0) == ZEMBROL_OK);
            FUZZ_CHECK(zembrol_length(engine, &length) == ZEMBROL_OK);
            if (length > most_frames || export_steps(engine, loop_count) > most_steps)
                break;
            for (const uint16_t mask : {uint16_t{0xFFFF}, chosen}) {
                int64_t frames = -1;
                check_midi_file(midi_export(engine, loop_count, mask, frames), mask);
                // The file lasts as long as the audio export.
                FUZZ_CHECK(frames == static_cast<int64_t>(length));
            }
        }
    }
    zembrol_engine_free(engine);
    return 0;
}
