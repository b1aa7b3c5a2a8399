// The melody waveforms and the per-octave voices of the eight melody tracks.
#pragma once

#include "base/result.h"
#include "instruments/voices.h"
#include "song/song.h"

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
// Releases and clears the 128 melody voices, then gives each voice of a
// melody track with a waveform (wave_index 0-99) its buffer for its octave,
// resampled from that waveform of waveforms. Fails only when a buffer
// cannot be allocated; the voices built so far are released then.
Result build_melody_voices(MelodyVoice voices[melody_voice_count], const Song& song,
                           const int8_t* waveforms);

// Releases every buffer the voices hold.
void release_melody_voices(MelodyVoice voices[melody_voice_count]);

// Tunes all 16 voices of a melody track to note (0-11) in every octave.
void set_melody_frequency(MelodyVoice voices[melody_voice_count], uint8_t note, int track,
                          int32_t fine_tune);

// One octave's frequency, in the order the sum is defined.
inline uint32_t melody_frequency(int octave, uint8_t note, int32_t fine_tune)
{
    const OctaveSpec& row = octave_table[octave];
    const double detune = fine_tune - 1000.0;
    return static_cast<uint32_t>(row.period_samples * note_frequencies[note] *
                                 row.octave_multiplier * 0.125 + detune);
}
