// The step sequencer: turns the song's notes into voice changes.
#pragma once

#include "song/song.h"

struct Engine;

#include <cstdint>

struct PlaybackState {
    int32_t current_step = 0;                    // step the next advance_step processes
    const Note* cursors[track_count] = {};       // next note to process, per track
    // Where a wrap takes each cursor: the first note at or after loop_start,
    // found once, as a song may wrap at every frame and hold 65535 notes a track.
    const Note* loop_cursors[track_count] = {};
    int32_t length_left[melody_track_count] = {};  // steps before the held note is released
    uint8_t last_key[melody_track_count] = {255, 255, 255, 255, 255, 255, 255, 255};  // 255: none held
    uint8_t twin[melody_track_count] = {};       // twin (0/1) of the track's latest note
    bool wrap_due = false;                       // the next step is the first after a wrap
    int64_t wraps = 0;                           // wraps from loop_end to loop_start so far
};

// What a render call reports beside its frames: the song's own events, as
// the sequencer makes them, in the order they take effect.
enum class EventKind : uint8_t { step = 1, wrap, note_on, note_off, note_change, end };

struct SongEvent {
    EventKind kind = EventKind::step;
    int32_t offset = 0;        // frame of the call's piece at which it takes effect
    uint64_t frame = 0;        // the same frame, counted from the song's start
    int32_t step = 0;          // the song step playing there
    int64_t wraps = 0;         // wraps so far
    uint8_t track = 0;         // notes: the track
    uint8_t key = 255;         // notes: the key (drums: the rate key)
    uint8_t volume = 255;      // notes: the volume the note sets, 255: none
    uint8_t pan = 255;         // notes: the pan the note sets, 255: none
    double gain = 0.0;         // notes: the volume gain the voice sounds at now
};

// Where a render call's events go: capacity records from items on. The
// mixer stops a call short at a step boundary when a step's events might
// no longer fit, so that none is ever lost.
struct EventList {
    SongEvent* items = nullptr;
    int capacity = 0;
    int count = 0;
    int32_t offset = 0;        // the piece's frame now being sequenced
    uint64_t frame = 0;
};

// The most events one step can give: its step and wrap, three a melody
// track (the held note released, the new one started and, held no step,
// released again) and one a drum track.
constexpr int step_events_most = 2 + 3 * melody_track_count + (track_count - melody_track_count);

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
