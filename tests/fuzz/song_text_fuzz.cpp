// The song text tool's reader on any bytes: read, order the notes, write the
// song file. A text it accepts must give a file of the size its notes say.
#include "fuzz_check.h"
#include "song_bytes.h"
#include "song_text.h"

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
    return 0;
}
