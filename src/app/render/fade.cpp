/*
 * Works out a squared fade curve and scales both channels of each frame by it, in place.
 */
#include "app/render/fade.h"

double fade_gain(int64_t index, int64_t length)
{
    // Also makes the only frame of a one-frame fade silent.
    if (length <= 0 || index >= length - 1)
        return 0.0;
    if (index < 0)
        return 1.0;
    // A length of 4 gives 0.5625, 0.25, 0.0625, then 0.
    const double remaining = 1.0 - static_cast<double>(index + 1) / static_cast<double>(length);
    return remaining * remaining;
}

void apply_fade(uint8_t* s16le, int frames, int64_t first, int64_t length)
{
    for (int f = 0; f < frames; ++f) {
        const double gain = fade_gain(first + f, length);
        for (int channel = 0; channel < 2; ++channel) {
            uint8_t* at = s16le + 4 * f + 2 * channel;
            // Joining the bytes by hand keeps this independent of the host's byte order.
            const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(at[0] | at[1] << 8));
            const uint16_t bits = static_cast<uint16_t>(static_cast<int16_t>(sample * gain));
            at[0] = static_cast<uint8_t>(bits);
            at[1] = static_cast<uint8_t>(bits >> 8);
        }
    }
}
