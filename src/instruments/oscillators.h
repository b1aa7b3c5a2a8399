// The six one-cycle waveforms every drum sound is drawn from.
#pragma once

#include <cstdint>

// Row of the tables; a drum channel names its shapes by these numbers.
enum WaveShape : int {
    Sine = 0,
    Triangle = 1,
    SawUp = 2,
    SawDown = 3,
    Square = 4,
    Noise = 5,
};

constexpr int wave_shape_count = 6;
constexpr int oscillator_table_length = 256;  // entries per cycle

struct OscillatorTables {
    // Row s, entry i at s * 256 + i; values -64 to 64.
    int8_t entries[wave_shape_count * oscillator_table_length] = {};
};

// Fills all six rows; done once at start-up, before any song is loaded.
void build_oscillator_tables(OscillatorTables& tables);

// The noise row's generator: a fixed linear congruential rule, so the row is
// the same on every platform whatever the runtime's rand() does.
struct NoiseGenerator {
    uint32_t state = 0;  // the seed, 0
};

// Advances the generator and returns its next value, 0 to 32767.
inline uint32_t next_noise_value(NoiseGenerator& generator)
{
    generator.state = generator.state * 214013u + 2531011u;
    return (generator.state >> 16) & 0x7FFFu;
}
