// Lengths in the command's own units: seconds given on its command line,
// and the loop --loop-points marks (the frames themselves come from the
// engine: zembrol_length and zembrol_wrap_frame).
#pragma once

#include "zembrol.h"

#include <cstdint>

// The loop a looping player repeats, in frames of the export: the song's
// exact loop as zembrol_find_loop finds it (one pass long, from the
// earliest frame after which the song repeats itself), or before a search,
// the second pass, from the first wrap to the second.
struct SeamlessLoop {
    int64_t start = 0;   // first frame of the loop
    int64_t length = 0;  // frames in the loop; 0: no loop
};

// Frames in seconds at rate frames per second, rounded to the nearest.
int64_t seconds_to_frames(double seconds, int rate = ZEMBROL_SAMPLE_RATE);
