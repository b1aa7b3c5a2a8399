// The song text tool's reader on any bytes: read, order the notes, write the
// song file. A text it accepts must give a file of the size its notes say,
// which the engine's song reader reads back to the same fields.
#include "fuzz_check.h"
#include "song_bytes.h"
#include "song_text.h"

#include "song/song.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SongText song;
    std::string error;
    if (!read_song_text(text, song, error) || !order_notes(song, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    size_t notes = 0;
    for (const TrackText& track : song.tracks) {
        FUZZ_CHECK(track.notes.size() <= most_notes_per_track);
        notes += track.notes.size();
    }
    const std::string bytes = song_file_bytes(song);
    // Header 18 bytes, 6 per track, 8 per note.
    FUZZ_CHECK(bytes.size() == 18 + 6 * song_track_count + 8 * notes);

    Song read_back;
    FUZZ_CHECK(read_song_file(read_back, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok);
    FUZZ_CHECK(read_back.step_ms == song.step_ms);
    FUZZ_CHECK(read_back.loop_start == song.loop_start && read_back.loop_end == song.loop_end);
    for (int t = 0; t < song_track_count; ++t) {
        const TrackText& written = song.tracks[t];
        const Track& track = read_back.tracks[t];
        FUZZ_CHECK(track.fine_tune == written.fine_tune && track.wave_index == written.wave_index);
        FUZZ_CHECK(track.one_shot == (song.version == 1 ? 0 : written.one_shot));
        FUZZ_CHECK(track.note_count == written.notes.size());
        const Note* note = track.first_note;
        for (const PlacedNote& placed : written.notes) {
            FUZZ_CHECK(note != nullptr);
            FUZZ_CHECK(note->position == placed.position && note->key == placed.key);
            FUZZ_CHECK(note->length == placed.length && note->volume == placed.volume && note->pan == placed.pan);
            note = note->next;
        }
        FUZZ_CHECK(note == nullptr);
    }
    return 0;
}
