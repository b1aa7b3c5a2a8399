// Songs that are nearly valid: one of the example songs, its fields changed
// as the input says, then loaded and rendered as in the song target. Random
// bytes mostly die at the magic; changing the fields of a real song reaches
// the sequencer and the mixer with the values no composer writes.
//
// The input: one byte choosing the example, then records of 7 bytes: an
// operation, a 16-bit place (which track, which note) and a 32-bit value.
#include "engine_check.h"

#include "base/byte_order.h"
#include "support/song_file.h"

#include <fstream>
#include <iterator>
#include <string>

namespace {

// A song file's fields, and the two ways a file can lie about them.
struct FieldSong {
    TestSong file;
    int count_change_track = -1;  // a track whose note count the file misstates
    uint16_t stated_count = 0;
    size_t cut_at = SIZE_MAX;     // the file ends here
};

// Reads a well-formed song file (one of the examples).
FieldSong decode(const std::vector<uint8_t>& bytes)
{
    FieldSong song;
    TestSong& file = song.file;
    size_t at = 0;
    auto take = [&](size_t n) {
        FUZZ_CHECK(at + n <= bytes.size());
        const uint8_t* here = &bytes[at];
        at += n;
        return here;
    };
    file.magic.assign(reinterpret_cast<const char*>(take(6)), 6);
    file.step_ms = get_le16(take(2));
    file.spare[0] = *take(1);
    file.spare[1] = *take(1);
    file.loop_start = static_cast<int32_t>(get_le32(take(4)));
    file.loop_end = static_cast<int32_t>(get_le32(take(4)));
    uint16_t counts[ZEMBROL_TRACKS];
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        file.tracks[t].fine_tune = get_le16(take(2));
        file.tracks[t].wave_index = *take(1);
        file.tracks[t].one_shot = *take(1);
        counts[t] = get_le16(take(2));
    }
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        std::vector<TestNote>& notes = file.tracks[t].notes;
        notes.resize(counts[t]);
        for (TestNote& note : notes)
            note.position = static_cast<int32_t>(get_le32(take(4)));
        for (TestNote& note : notes)
            note.key = *take(1);
        for (TestNote& note : notes)
            note.length = *take(1);
        for (TestNote& note : notes)
            note.volume = *take(1);
        for (TestNote& note : notes)
            note.pan = *take(1);
    }
    return song;
}

// The file as written, with its lies.
std::vector<uint8_t> encode(const FieldSong& song)
{
    std::vector<uint8_t> bytes = song_bytes(song.file);
    // After the 18-byte header, six bytes a track, the note count last.
    if (song.count_change_track >= 0)
        set_le16(&bytes[18 + 6 * song.count_change_track + 4], song.stated_count);
    if (song.cut_at < bytes.size())
        bytes.resize(song.cut_at);
    return bytes;
}

// A step or position moved: anywhere in the 32-bit range, or near where it
// was, wrapping as the file's unsigned field would.
int32_t moved(int32_t at, uint32_t value, uint32_t near)
{
    return static_cast<int32_t>(value & 0x10000 ? value : static_cast<uint32_t>(at) + near);
}

const std::vector<FieldSong>& example_songs()
{
    static const std::vector<FieldSong> songs = [] {
        std::vector<FieldSong> decoded;
        for (const char* name : {"demo", "dense", "oneshot", "version1"}) {
            std::ifstream file(std::string(ZEMBROL_SOURCE_DIR "/examples/") + name + ".org", std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
            decoded.push_back(decode(bytes));
        }
        return decoded;
    }();
    return songs;
}

// One record's change. Values come from anywhere in their range, but steps
// and positions are mostly kept near the song's own so that notes are met.
void change_field(FieldSong& song, uint8_t operation, uint16_t place, uint32_t value)
{
    TestSong& file = song.file;
    TestTrack& track = file.tracks[place % ZEMBROL_TRACKS];
    TestNote* note = track.notes.empty() ? nullptr : &track.notes[(place / ZEMBROL_TRACKS) % track.notes.size()];
    const uint32_t near = (value & 0xFF) - 16;  // -16 to 239
    switch (operation % 16) {
    case 0: file.step_ms = static_cast<uint16_t>(value); break;
    case 1: file.loop_start = moved(file.loop_start, value, near); break;
    case 2: file.loop_end = moved(file.loop_end, value, near); break;
    case 3: track.fine_tune = static_cast<uint16_t>(value); break;
    case 4: track.wave_index = static_cast<uint8_t>(value); break;
    case 5: track.one_shot = static_cast<uint8_t>(value); break;
    case 6: if (note) note->position = moved(note->position, value, near); break;
    case 7: if (note) note->key = static_cast<uint8_t>(value); break;
    case 8: if (note) note->length = static_cast<uint8_t>(value); break;
    case 9: if (note) note->volume = static_cast<uint8_t>(value); break;
    case 10: if (note) note->pan = static_cast<uint8_t>(value); break;
    case 11:  // a copy of a note (or a new one) inserted
        if (track.notes.size() < 65535) {
            const size_t at = track.notes.empty() ? 0 : (place / ZEMBROL_TRACKS) % (track.notes.size() + 1);
            TestNote added = note ? *note : TestNote{};
            added.position = static_cast<int32_t>(static_cast<uint32_t>(added.position) + value % 8);
            track.notes.insert(track.notes.begin() + static_cast<long>(at), added);
        }
        break;
    case 12:
        if (note)
            track.notes.erase(track.notes.begin() + (note - track.notes.data()));
        break;
    case 13: file.magic = value & 1 ? "Org-01" : "Org-02"; break;
    case 14:
        song.count_change_track = place % ZEMBROL_TRACKS;
        song.stated_count = static_cast<uint16_t>(value);
        break;
    case 15: song.cut_at = value % 4096 + (value & 0x10000 ? 0 : 114); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<FieldSong>& examples = example_songs();
    FieldSong song = examples[data[0] % examples.size()];
    for (size_t at = 1; at + 7 <= size; at += 7)
        change_field(song, data[at], get_le16(data + at + 1), get_le32(data + at + 3));
    const std::vector<uint8_t> bytes = encode(song);

    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &engine) == ZEMBROL_OK);
    // Every change keeps the magic, so only a file cut into its magic fails.
    if (zembrol_load_song_memory(engine, bytes.data(), bytes.size()) == ZEMBROL_OK)
        render_loaded_song(engine, 4096, data[0]);
    else
        FUZZ_CHECK(bytes.size() < 6);
    zembrol_engine_free(engine);
    return 0;
}
