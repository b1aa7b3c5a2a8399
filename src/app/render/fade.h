// The fade-out that --fade adds after the plain export: the song plays on
// for the fade's length while its level falls to silence.
#pragma once

#include <cstdint>

// The gain of the fade's frame index (0 to length - 1) in a fade of length
// frames: (1 - t)^2 with t = (index + 1) / length. It falls from just under
// 1 to exactly 0 at the last frame, never rises, and sounds close to an even
// fall in decibels for most of its length (-6 dB near 29%, -12 dB at 50%,
// -24 dB at 75%) before reaching true silence.
double fade_gain(int64_t index, int64_t length);

// Scales frames frames of s16le stereo in place, the first being frame
// first of the fade: each sample times its frame's gain, truncated toward
// zero, so that no sample grows.
void apply_fade(uint8_t* s16le, int frames, int64_t first, int64_t length);
