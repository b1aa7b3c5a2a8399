// The melody waveforms and the per-octave voices of the eight melody tracks.
#pragma once

#include <cstdint>

struct OctaveSpec {
    int16_t period_samples;     // buffer samples per waveform period
    int16_t octave_multiplier;  // factor on the note frequency
    int16_t one_shot_periods;   // periods a one-shot buffer holds
};

constexpr int waveform_count = 100;
constexpr int waveform_length = 256;

extern const OctaveSpec octave_table[8];
extern const double note_frequencies[12];
extern int8_t waveforms[waveform_count * waveform_length];

void load_waveforms();
void build_melody_voices();
void set_melody_frequency(uint8_t note, int track, int32_t fine_tune);

// One octave's frequency, in the order the sum is defined.
inline uint32_t melody_frequency(int octave, uint8_t note, int32_t fine_tune)
{
    const OctaveSpec& row = octave_table[octave];
    const double detune = fine_tune - 1000.0;
    return static_cast<uint32_t>(row.period_samples * note_frequencies[note] *
                                 row.octave_multiplier * 0.125 + detune);
}
