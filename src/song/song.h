// The in-memory song: header, sixteen tracks, and each track's notes as a
// doubly linked list laid out in place inside a fixed-capacity array.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr int track_count = 16;
constexpr int melody_track_count = 8;       // tracks 0-7; tracks 8-15 are drums
constexpr int note_capacity = 65535;        // the most notes a track can have
constexpr uint8_t no_value = 255;           // key, volume or pan: none / no change

// The largest song file whose bytes all count: the header (18 bytes), the
// track table (6 a track) and every track's 65535 notes (8 bytes each).
// Nothing past it is ever read, so a reader need not hold more.
constexpr size_t song_file_most_bytes =
    18 + 6 * track_count + static_cast<size_t>(track_count) * note_capacity * 8;

struct Note {
    Note* prev = nullptr;       // previous note of the track, none for the first
    Note* next = nullptr;       // next note of the track, none for the last
    int32_t position = 0;       // step at which the note's events take effect
    uint8_t length = 0;         // duration in steps (melody tracks)
    uint8_t key = no_value;     // melody: octave key/12, note key%12; drums: rate
    uint8_t volume = no_value;  // 0-254, 255 = no change
    uint8_t pan = no_value;     // index into the pan table (0-12), 255 = no change
};

struct Track {
    uint16_t fine_tune = 0;     // detune added as fine_tune - 1000; 1000 = none
    uint8_t wave_index = 0;     // waveform 0-99 of the bank; 100+ = silent track
    uint8_t one_shot = 0;       // nonzero: notes play their buffer once
    uint16_t note_count = 0;    // notes the file gives this track
    std::unique_ptr<Note[]> notes;  // note_count entries, linked in order; none when 0
    Note* first_note = nullptr; // entry 0 when note_count > 0, else none
};

struct Song {
    int version = 0;            // 1 or 2, from the magic
    uint16_t step_ms = 0;       // milliseconds per step
    uint8_t header_bytes[2] = {};  // two header bytes playback does not use (editors' grid)
    int32_t loop_start = 0;     // step the loop returns to
    int32_t loop_end = 0;       // step at which playback returns to loop_start
    Track tracks[track_count];  // 0-7 melody, 8-15 drums
    size_t file_bytes = 0;      // bytes the file gave
    size_t expected_bytes = 0;  // bytes its header and track table call for
};

// A file that ends before its notes do: what is missing plays as silence.
inline bool song_is_damaged(const Song& song) { return song.file_bytes < song.expected_bytes; }

// Decodes a song file's bytes into song, replacing what it held. Past the
// end of the bytes every field reads as zero, so a cut file loads with
// zeros in place of what is missing. Fails, with the message the programs
// show, when the bytes are not a song or the notes cannot be allocated.
Result read_song_file(Song& song, const uint8_t* bytes, size_t size);

// Makes to a copy of from, every field, with the notes in arrays of its own
// linked as the original's are. Fails when the notes cannot be allocated,
// leaving to empty.
Result copy_song(Song& to, const Song& from);
