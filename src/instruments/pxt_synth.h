// Turns one PXT channel into 8-bit samples: a carrier bent by a pitch
// modulator, scaled by a volume modulator and a four-segment envelope.
#pragma once

#include "instruments/oscillators.h"
#include "instruments/pxt_reader.h"

#include <cstdint>

constexpr int envelope_length = 256;

// The low 8 bits of value truncated toward zero, for every double: within
// the 64-bit range the conversion is exact; a double beyond it is a multiple
// of 2^11, so its low byte is 0, and NaN and the infinities give 0 as well.
// For a phase this is "truncate, then modulo 256 into 0-255".
inline uint8_t truncated_low_byte(double value)
{
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value > -limit && value < limit)
        return static_cast<uint8_t>(static_cast<int64_t>(value));
    return 0;
}

// The row of the oscillator tables a shape field names (truncated toward
// zero). A shape outside 0-5 names no waveform and reads as silence.
const int8_t* oscillator_row(const OscillatorTables& tables, double shape);

// One sample of a channel as stored: y - 128 truncated, low 8 bits. No
// clamping: a y beyond the 8-bit range wraps around.
inline uint8_t channel_output_sample(double y)
{
    return truncated_low_byte(y - 128.0);
}

// Adds a channel's sample into the sum, both in the unsigned encoding where
// 128 is silence: a + b - 128 clamped to 0-255.
inline uint8_t add_channel_sample(uint8_t channel, uint8_t sum)
{
    const int total = channel + sum - 128;
    return static_cast<uint8_t>(total < 0 ? 0 : total > 255 ? 255 : total);
}

// The channel's 256 envelope entries. Entries no segment reaches stay 0, and
// no point, however far out, writes beyond the last entry.
void build_envelope(const PxtChannel& channel, int8_t envelope[envelope_length]);

// Writes out[j] for every j below both sample_count and length, and nothing
// else, reading the oscillator tables.
void synthesize_channel(const PxtChannel& channel, const OscillatorTables& tables, uint8_t* out,
                        uint32_t length);
