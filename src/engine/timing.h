// The song's timeline as the engine plays it: the song's timing at the
// engine's tempo, its length at the loop count and fade, and the same at
// the output rate. The mixer, the seek, the loop search and the C interface
// all count frames through these.
#pragma once

#include "song/song_timing.h"

#include <cstdint>

struct Engine;

// The loaded song's timing at the engine's tempo.
SongTiming engine_timing(const Engine& engine);

// Frames a step of the loaded song lasts at the engine's tempo.
int64_t engine_step_frames(const Engine& engine);

// The frame of the wraps-th wrap at the engine's tempo (0 for none).
int64_t engine_wrap_frame(const Engine& engine, int64_t wraps);

// Frames the song gives at the engine's loop count, fade and tempo: wrap
// loop_count + 1 and the fade; UINT64_MAX for a song that never ends.
uint64_t song_length(const Engine& engine);

// Frames the song gives at the output rate (the fade counted in output
// frames); UINT64_MAX for a song that never ends. song_length at 44100.
uint64_t output_length(const Engine& engine);

// The output frame at which the song wraps for the wraps-th time: the first
// output frame at or after the native wrap.
uint64_t output_wrap_frame(const Engine& engine, int64_t wraps);

// The first frame of step in pass (0: from the song's start to the first
// wrap; p: from wrap p to wrap p + 1) at the engine's tempo; -1 when that
// pass plays no such step or the frame lies beyond 2^63.
int64_t step_frame(const Engine& engine, int32_t step, int64_t pass);
