// How long an export is, known before rendering it: for the fade, which
// begins where the plain export would end, and for --max-seconds, which
// refuses a song before a byte is written.
#pragma once

#include <cstdint>

// Frames of the plain export of a song with these header values played with
// loop_count repeats: the steps up to the wrap that takes the loop count
// past loop_count, each 1 + samples_per_step(step_ms) frames long. The
// first wrap comes after loop_end steps (at least one); each later one
// after loop_end - loop_start steps (at least one: a loop of no steps or
// one that starts past its end wraps at every step).
int64_t plain_export_frames(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int32_t loop_count);

// Frames in seconds at 44100 frames per second, rounded to the nearest.
int64_t seconds_to_frames(double seconds);
