/*
 * Fills one flat array with six 256-entry waveform cycles, a shape's enum value picking its row;
 * five rows follow from the index alone, the noise row from a generator started afresh on each
 * call.
 */
#include "instruments/oscillators.h"

#include <cmath>

static int8_t sine_entry(int i)
{
    return static_cast<int8_t>(std::sin(i * 6.283185307179586 * 0.00390625) * 64.0);
}

static int8_t triangle_entry(int i)
{
    if (i < 64)
        return static_cast<int8_t>(i);
    // The pieces meet without a jump: entry 64 peaks at 128 - 64 = 64, entry 192 bottoms at 192 -
    // 256 = -64.
    if (i < 192)
        return static_cast<int8_t>(128 - i);
    return static_cast<int8_t>(i - 256);
}

static int8_t noise_entry(uint32_t value)
{
    // The low byte read as signed, halved toward zero: -64 to 63.
    const int8_t low = static_cast<int8_t>(static_cast<uint8_t>(value & 0xFFu));
    return static_cast<int8_t>(low / 2);
}

void build_oscillator_tables(OscillatorTables& tables)
{
    int8_t* rows = tables.entries;
    const int n = oscillator_table_length;
    for (int i = 0; i < n; ++i) {
        rows[Sine * n + i] = sine_entry(i);
        rows[Triangle * n + i] = triangle_entry(i);
        // Integer halving makes entries step in pairs, from -64 up to 63.
        rows[SawUp * n + i] = static_cast<int8_t>(i / 2 - 64);
        rows[SawDown * n + i] = static_cast<int8_t>(64 - i / 2);
        rows[Square * n + i] = static_cast<int8_t>(i < 128 ? 64 : -64);
    }
    NoiseGenerator generator;
    // Index order matters, as each draw advances the state; the first draw, 38, is stored as 19.
    for (int i = 0; i < n; ++i)
        rows[Noise * n + i] = noise_entry(next_noise_value(generator));
}
