// The song's timeline in frames: how long a step lasts, where the song
// wraps from loop_end back to loop_start, which step plays at a frame and
// where a step of a pass starts. Every program's notion of where it is in a
// song (the mixer's steps and passes, the seek's marks, the loop search,
// the length, the C interface's wraps and steps) is these formulas.
#pragma once

#include "song/song.h"

#include <cstdint>

// Frames between two steps, less one (a step lasts samples_per_step + 1).
int32_t samples_per_step(uint16_t step_ms);

// Frames a step lasts at a tempo (0.25 to 4): the step's own frames
// (samples_per_step + 1) divided by the tempo and rounded to the nearest,
// halves away from zero, and at least one. At tempo 1 exactly its own.
int64_t step_frames_at(uint16_t step_ms, double tempo);

// The song's passes, in steps, and the frames of a step. The first wrap
// comes after loop_end steps (at least one), each later one after
// loop_end - loop_start steps (at least one: a loop of no steps, or one that
// starts past its end, wraps at every step).
struct SongTiming {
    int64_t step_frames = 1;  // frames a step lasts
    int32_t loop_start = 0;   // the step each wrap goes back to
    int64_t first_pass = 1;   // steps before the first wrap
    int64_t loop_pass = 1;    // steps from one wrap to the next
};

SongTiming song_timing(uint16_t step_ms, int32_t loop_start, int32_t loop_end, double tempo = 1.0);
SongTiming song_timing(const Song& song, double tempo = 1.0);

// The frame at which the loop section starts for the (mark + 1)-th time:
// from mark 1 on, the frame of wrap mark; mark 0 is the loop start's step
// in the first pass, before the song's start (negative) for a loop that
// begins past its end.
int64_t loop_section_frame(const SongTiming& timing, int64_t mark);

// The frame at which the song has wrapped wraps times: the first frame of
// the step that plays loop_start after that wrap (0 for no wrap). An export
// at loop_count ends at wrap loop_count + 1; every pass after the first
// wrap starts from a wrap, with the same steps behind it.
int64_t wrap_frame(const SongTiming& timing, int64_t wraps);

// The same with these header values, at tempo 1.
int64_t wrap_frame(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int64_t wraps);

// Frames from one wrap to the next.
int64_t pass_frames(const SongTiming& timing);

// The first wrap after frame position.
uint64_t next_wrap(const SongTiming& timing, uint64_t position);

// wrap_frame for any wrap from 1 up, false when the frame lies beyond 2^63.
bool wrap_frame_within(const SongTiming& timing, uint64_t wraps, uint64_t& frame);

// The song step that plays at frame (after a wrap the steps count from the
// loop start again).
int32_t step_at_frame(const SongTiming& timing, uint64_t frame);

// The first frame of step in pass (0: from the song's start to the first
// wrap; p: from wrap p to wrap p + 1); -1 when that pass plays no such step
// or the frame lies beyond 2^63.
int64_t step_frame(const SongTiming& timing, int32_t step, int64_t pass);
