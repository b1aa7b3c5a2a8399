// The readable text form of a song (grammar in docs/songs.md) and its reading
// into plain records. Patterns are expanded here, so what comes out is each
// track's notes with absolute positions, ready to be sorted and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int song_track_count = 16;
constexpr int song_melody_tracks = 8;   // tracks 8-15 are drums
constexpr int highest_melody_key = 95;  // B8: octave 7 is the bank's last
constexpr int none_value = 255;         // key, volume or pan: none / no change
constexpr size_t most_notes_per_track = 65535;  // note_count is 16-bit

struct PlacedNote {
    int64_t position = 0;
    int key = none_value;
    int length = 0;
    int volume = none_value;
    int pan = none_value;
    int line = 0;       // line of the note itself
    int via_line = 0;   // line of the outermost `play` that placed it, 0 if none
};

struct TrackText {
    int fine_tune = 1000;
    int wave_index = 0;
    int one_shot = 0;
    std::vector<PlacedNote> notes;  // in the order they were placed
};

struct SongText {
    int version = 2;
    int step_ms = 0;
    int beats_per_bar = 4;   // the two spare header bytes; playback ignores them
    int steps_per_beat = 4;
    int64_t loop_start = 0;
    int64_t loop_end = 0;
    TrackText tracks[song_track_count];
};

// Reads the text. On failure returns false with "LINE: message" in `error`.
bool read_song_text(const std::string& text, SongText& song, std::string& error);

// Key number of a note name such as "C4", "F#2" or "Bb3" (A4 = 45, 440 Hz;
// C1 = 0), or -1 when `name` is not one.
int key_from_name(const std::string& name);
