// How long an export is, known before rendering it: for the fade, which
// begins where the plain export would end, and for --max-seconds, which
// refuses a song before a byte is written.
#pragma once

#include <cstdint>

// Frames of the plain export of a song with these header values played with
// loop_count repeats: up to the wrap that takes the loop count past
// loop_count (wrap_frame, in the engine).
int64_t plain_export_frames(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int32_t loop_count);

// The loop a looping player repeats, in frames of the export: the second
// pass, from the first wrap to the second. The first pass can't be looped
// exactly: it begins with whatever the intro left sounding, while every
// later pass begins after the loop section's own last steps, as the pass
// after the jump back does.
struct SeamlessLoop {
    int64_t start = 0;   // first frame of the loop
    int64_t length = 0;  // frames in the loop; 0: no loop
};
SeamlessLoop seamless_loop(uint16_t step_ms, int32_t loop_start, int32_t loop_end);

// Frames in seconds at 44100 frames per second, rounded to the nearest.
int64_t seconds_to_frames(double seconds);
