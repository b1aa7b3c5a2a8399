/*
 * Puts each track's notes in order, checks them, and writes the song out as bytes. order_notes has
 * to succeed first: song_file_bytes writes the notes in the order it finds them and checks nothing
 * itself. Both work on the SongText, which order_notes sorts in place.
 */
#include "song_bytes.h"

#include "base/byte_order.h"

#include <algorithm>
#include <cstdint>

static std::string origin(const PlacedNote& note)
{
    std::string text = "line " + std::to_string(note.line);
    if (note.via_line != 0)
        text += " placed by the play at line " + std::to_string(note.via_line);
    return text;
}

// The line an error about a note is reported on: the play that placed it
// when there is one, since that is where the composer looks first.
static int report_line(const PlacedNote& note)
{
    return note.via_line != 0 ? note.via_line : note.line;
}

bool order_notes(SongText& song, std::string& error)
{
    for (int t = 0; t < song_track_count; ++t) {
        std::vector<PlacedNote>& notes = song.tracks[t].notes;
        // Stable, so two notes on the same step keep the order they were placed in and the message
        // below names them in that order.
        std::stable_sort(notes.begin(), notes.end(),
                         [](const PlacedNote& a, const PlacedNote& b) { return a.position < b.position; });
        for (size_t i = 0; i < notes.size(); ++i) {
            const PlacedNote& note = notes[i];
            const std::string where = std::to_string(report_line(note)) + ": track " +
                                      std::to_string(t) + " ";
            // The player takes one note per track and step; a second one
            // would stall the track until the loop comes round.
            if (i > 0 && notes[i - 1].position == note.position) {
                error = where + "has two notes at step " + std::to_string(note.position) + " (" +
                        origin(notes[i - 1]) + ", and " + origin(note) + ")";
                return false;
            }
            // The loop end is exclusive: with a loop end of 64, step 63 is the last one allowed.
            if (note.position >= song.loop_end) {
                error = where + "has a note at step " + std::to_string(note.position) +
                        ", at or after the loop end " + std::to_string(song.loop_end) +
                        ": it would never play (" + origin(note) + ")";
                return false;
            }
        }
    }
    return true;
}

static void put_u8(std::string& bytes, int value)
{
    bytes.push_back(static_cast<char>(value & 0xFF));
}

static void put_le16(std::string& bytes, int value)
{
    uint8_t field[2];
    set_le16(field, static_cast<uint16_t>(value));
    bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

// The low 32 bits, as the file's signed fields hold them.
static void put_le32(std::string& bytes, int64_t value)
{
    uint8_t field[4];
    set_le32(field, static_cast<uint32_t>(value));
    bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

std::string song_file_bytes(const SongText& song)
{
    // Six characters without a terminating zero. With the fields up to the loop end they make a
    // header of 6 + 2 + 1 + 1 + 4 + 4 = 18 bytes.
    std::string bytes = song.version == 1 ? "Org-01" : "Org-02";
    put_le16(bytes, song.step_ms);
    put_u8(bytes, song.beats_per_bar);
    put_u8(bytes, song.steps_per_beat);
    put_le32(bytes, song.loop_start);
    put_le32(bytes, song.loop_end);
    // The whole table comes before any notes, 6 bytes a track. Its note counts are what tells a
    // reader where each track's columns end.
    for (const TrackText& track : song.tracks) {
        put_le16(bytes, track.fine_tune);
        put_u8(bytes, track.wave_index);
        put_u8(bytes, track.one_shot);
        put_le16(bytes, static_cast<int>(track.notes.size()));
    }
    for (const TrackText& track : song.tracks) {
        // Column by column, not note by note: two notes give 8 bytes of positions, then 2 each of
        // keys, lengths, volumes and pans.
        for (const PlacedNote& note : track.notes)
            put_le32(bytes, note.position);
        for (const PlacedNote& note : track.notes)
            put_u8(bytes, note.key);
        for (const PlacedNote& note : track.notes)
            put_u8(bytes, note.length);
        for (const PlacedNote& note : track.notes)
            put_u8(bytes, note.volume);
        for (const PlacedNote& note : track.notes)
            put_u8(bytes, note.pan);
    }
    return bytes;
}
