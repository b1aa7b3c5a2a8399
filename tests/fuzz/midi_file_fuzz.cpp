// Song file bytes through -f mid: the song loaded as the command loads it,
// then the MIDI writer's entry (midi_source, midi_file_bytes) at loop counts
// 0 to 2. The file it makes is read back as a sequencer reads it: whole
// chunks, every event well formed, each track ending at the same tick with
// its end-of-track event, and every note that starts ending once.
#include "engine_check.h"

#include "app/render/midi_file.h"

#include <set>
#include <utility>

namespace {

// The writer's work grows with the steps the export plays; longer songs
// (which the command's own budget refuses) only repeat what these cover.
constexpr int64_t most_steps = 1 << 14;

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
int64_t check_track(const std::vector<uint8_t>& bytes, size_t at, size_t end, bool tempo_track)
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
        FUZZ_CHECK(channel < 8 || channel == 9);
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

void check_midi_file(const std::vector<uint8_t>& bytes, int64_t end_tick)
{
    FUZZ_CHECK(bytes.size() >= 14 && std::memcmp(bytes.data(), "MThd", 4) == 0 && be(bytes, 4, 4) == 6);
    FUZZ_CHECK(be(bytes, 8, 2) == 1 && be(bytes, 12, 2) == midi_ticks_per_quarter);
    const uint32_t tracks = be(bytes, 10, 2);
    FUZZ_CHECK(tracks >= 1 && tracks <= 1 + ZEMBROL_TRACKS);
    size_t at = 14;
    for (uint32_t track = 0; track < tracks; ++track) {
        FUZZ_CHECK(bytes.size() - at >= 8 && std::memcmp(bytes.data() + at, "MTrk", 4) == 0);
        const uint32_t length = be(bytes, at + 4, 4);
        at += 8;
        FUZZ_CHECK(length <= bytes.size() - at);
        FUZZ_CHECK(check_track(bytes, at, at + length, track == 0) == end_tick);
        at += length;
    }
    FUZZ_CHECK(at == bytes.size());
}

// The writer's entry, as the export calls it: the one place to follow it
// when that changes.
std::vector<uint8_t> midi_export(const zembrol_engine* engine, int32_t loop_count)
{
    return midi_file_bytes(midi_source(engine, "fuzzed song", loop_count));
}

// The steps the export plays, from the interface alone: every step of a
// song lasts alike, and the export ends at the wrap after the last loop.
int64_t export_steps(const zembrol_engine* engine, int32_t loop_count)
{
    zembrol_song_info info = {};
    info.size = sizeof info;
    FUZZ_CHECK(zembrol_song_info_get(engine, &info) == ZEMBROL_OK);
    uint64_t first_wrap = 0, end = 0;
    FUZZ_CHECK(zembrol_wrap_frame(engine, 1, &first_wrap) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_wrap_frame(engine, loop_count + 1, &end) == ZEMBROL_OK);
    const int64_t step_frames = info.loop_end > 0 ? static_cast<int64_t>(first_wrap) / info.loop_end : 1;
    return static_cast<int64_t>(end) / std::max<int64_t>(1, step_frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &engine) == ZEMBROL_OK);
    if (zembrol_load_song_memory(engine, data, size) == ZEMBROL_OK) {
        for (int32_t loop_count = 0; loop_count <= 2; ++loop_count) {
            const int64_t steps = export_steps(engine, loop_count);
            if (steps > most_steps)
                break;
            check_midi_file(midi_export(engine, loop_count), steps * midi_ticks_per_step);
        }
    }
    zembrol_engine_free(engine);
    return 0;
}
