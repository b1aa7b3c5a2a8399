#include "song/song.h"

#include <cstring>
#include <new>

namespace {

// Reads the file's fields in order. Past the end a field reads as zero; a
// field cut by the end keeps the bytes that are there, as a buffered
// stream read of the whole field would leave them.
struct SongBytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

uint32_t read_le(SongBytes& in, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width && in.at < in.size; ++i, ++in.at)
        value |= static_cast<uint32_t>(in.data[in.at]) << (8 * i);
    return value;
}

uint8_t read_u8(SongBytes& in) { return static_cast<uint8_t>(read_le(in, 1)); }
uint16_t read_le16(SongBytes& in) { return static_cast<uint16_t>(read_le(in, 2)); }
uint32_t read_le32(SongBytes& in) { return read_le(in, 4); }

void clear_notes(Song& song)
{
    for (Track& track : song.tracks) {
        track.notes.reset();
        track.first_note = nullptr;
        track.note_count = 0;
    }
}

}  // namespace

Result read_song_file(Song& song, const uint8_t* bytes, size_t size)
{
    clear_notes(song);

    // A short file never matches: six bytes are needed for either magic.
    int version = 0;
    if (size >= 6 && std::memcmp(bytes, "Org-01", 6) == 0)
        version = 1;
    else if (size >= 6 && std::memcmp(bytes, "Org-02", 6) == 0)
        version = 2;
    if (version == 0)
        return failure("File given is invalid version, or isn't a proper Organya file");

    SongBytes in{bytes, size, 6};
    song.version = version;
    song.step_ms = read_le16(in);
    song.header_bytes[0] = read_u8(in);
    song.header_bytes[1] = read_u8(in);
    song.loop_start = static_cast<int32_t>(read_le32(in));
    song.loop_end = static_cast<int32_t>(read_le32(in));

    for (Track& track : song.tracks) {
        track.fine_tune = read_le16(in);
        track.wave_index = read_u8(in);
        track.one_shot = read_u8(in);
        if (version == 1)
            track.one_shot = 0;  // version 1 has no one-shot tracks
        track.note_count = read_le16(in);
    }

    // A track table cut short counts no notes where it is missing, so a
    // file cut there is measured by what it does say.
    song.file_bytes = size;
    song.expected_bytes = 18 + 6 * track_count;
    for (const Track& track : song.tracks)
        song.expected_bytes += static_cast<size_t>(track.note_count) * 8;

    for (Track& track : song.tracks) {
        const int count = track.note_count;
        if (count == 0)
            continue;
        track.notes.reset(new (std::nothrow) Note[count]);
        if (track.notes == nullptr) {
            clear_notes(song);
            return failure("Couldn't allocate memory for the song's notes", FailureKind::memory);
        }
        Note* notes = track.notes.get();
        for (int i = 0; i < count; ++i) {
            notes[i].prev = i > 0 ? &notes[i - 1] : nullptr;
            notes[i].next = i + 1 < count ? &notes[i + 1] : nullptr;
        }
        track.first_note = &notes[0];
        for (int i = 0; i < count; ++i)
            notes[i].position = static_cast<int32_t>(read_le32(in));
        for (int i = 0; i < count; ++i)
            notes[i].key = read_u8(in);
        for (int i = 0; i < count; ++i)
            notes[i].length = read_u8(in);
        for (int i = 0; i < count; ++i)
            notes[i].volume = read_u8(in);
        for (int i = 0; i < count; ++i)
            notes[i].pan = read_u8(in);
    }
    return success();
}

Result copy_song(Song& to, const Song& from)
{
    // Bound whole, so that a field added to Song or Track stops this from
    // compiling until it is copied here too (Note is copied whole).
    const auto& [version, step_ms, header_bytes, loop_start, loop_end, tracks, file_bytes, expected_bytes] = from;
    to.version = version;
    to.step_ms = step_ms;
    std::memcpy(to.header_bytes, header_bytes, sizeof header_bytes);
    to.loop_start = loop_start;
    to.loop_end = loop_end;
    to.file_bytes = file_bytes;
    to.expected_bytes = expected_bytes;
    for (int t = 0; t < track_count; ++t) {
        const auto& [fine_tune, wave_index, one_shot, note_count, notes, first_note] = tracks[t];
        Track& track = to.tracks[t];
        track.fine_tune = fine_tune;
        track.wave_index = wave_index;
        track.one_shot = one_shot;
        track.note_count = note_count;
        track.first_note = nullptr;
        track.notes.reset();
        if (note_count == 0 || notes == nullptr)
            continue;
        track.notes.reset(new (std::nothrow) Note[note_count]);
        if (track.notes == nullptr) {
            to = Song{};
            return failure("Couldn't allocate memory for the song's notes", FailureKind::memory);
        }
        // The links point into the copy's own array.
        const Note* base = notes.get();
        Note* copy = track.notes.get();
        const auto relink = [&](const Note* note) { return note == nullptr ? nullptr : copy + (note - base); };
        for (int n = 0; n < note_count; ++n) {
            copy[n] = base[n];
            copy[n].prev = relink(base[n].prev);
            copy[n].next = relink(base[n].next);
        }
        track.first_note = relink(first_note);
    }
    return success();
}
