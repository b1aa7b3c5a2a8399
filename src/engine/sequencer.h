// The step sequencer: turns the song's notes into voice changes.
#pragma once

#include "song/song.h"

struct Engine;

#include <cstdint>

struct PlaybackState {
    int32_t current_step = 0;                    // step the next advance_step processes
    const Note* cursors[track_count] = {};       // next note to process, per track
    int32_t length_left[melody_track_count] = {};  // steps before the held note is released
    uint8_t last_key[melody_track_count] = {255, 255, 255, 255, 255, 255, 255, 255};  // 255: none held
    uint8_t twin[melody_track_count] = {};       // twin (0/1) of the track's latest note
};

extern const int16_t pan_table[13];

// Gains of a note's pan 0-12, each capped at 1.0.
inline void pan_gains(uint8_t pan, double* left, double* right)
{
    const int p = pan_table[pan];
    *left = (512 - p) * 0.00390625;
    *right = p * 0.00390625;
    if (*left > 1.0)
        *left = 1.0;
    if (*right > 1.0)
        *right = 1.0;
}

// Gain of a note's volume 0-254: divide, multiply, add, in that order.
inline double note_volume(uint8_t volume) { return volume / 255.0 * 0.796 + 0.204; }

// Points each track's cursor at its first note and goes back to step 0.
void reset_sequencer(Engine& engine);
// Processes the notes at current_step and moves on one step. Returns true
// when the step wrapped from loop_end back to loop_start.
bool advance_step(Engine& engine);
void key_on_looping(Engine& engine, uint8_t track, uint8_t key, int32_t fine_tune);
void key_on_one_shot(Engine& engine, uint8_t track, uint8_t key, int32_t fine_tune);
