// Mixing many voices at once, one voice per vector lane.
#pragma once

#include "instruments/voices.h"

#include <cstdint>

// How the mixer computes a run of frames. plain is the voice-by-voice loop
// of mix_voice.cpp, on every machine; the others put one voice in each lane
// of the widest vectors the processor has. All give the same bytes.
enum class MixerPath : uint8_t {
    plain,
    avx2,    // four voices per 256-bit vector
    avx512,  // eight voices per 512-bit vector
};

// The fastest path this processor runs.
MixerPath best_mixer_path();
bool mixer_path_supported(MixerPath path);
const char* mixer_path_name(MixerPath path);

// The voices of one run of frames, field by field. Lanes past count, up to
// the next multiple of eight, hold voices that have ended and read nothing.
struct VoiceLanes {
    static constexpr int capacity = melody_voice_count + drum_voice_count + 8;
    int count = 0;                                // lanes holding a voice
    alignas(64) double position[capacity];        // as MelodyVoice and DrumVoice
    alignas(64) double advance[capacity];         // samples per frame
    alignas(64) double end[capacity];             // size, where the voice wraps or stops
    alignas(64) double volume[capacity];          // 0.0 for a voice nobody hears
    alignas(64) double left[capacity];
    alignas(64) double right[capacity];
    alignas(64) const double* samples[capacity];  // the voice's lane table
    alignas(64) uint8_t looping[capacity];        // 1: wraps at end; 0: stops there
    alignas(64) uint8_t ended[capacity];          // 1: stopped (padding lanes start so)
    MelodyVoice* melody_voice[capacity];          // the voice a lane came from, one of
    DrumVoice* drum_voice[capacity];              //   the two, to write it back
};

// Empties the lanes for a new run.
inline void clear_lanes(VoiceLanes& lanes) { lanes.count = 0; }

// Puts a playing voice in the next lane if it fits the lanes' arithmetic;
// false when it does not, and the caller mixes it with the plain loop. A
// voice nobody hears rides with volume 0, so that it adds exactly 0 and
// still moves on as it would in the mix.
bool put_in_lane(VoiceLanes& lanes, MelodyVoice& voice, bool heard);
bool put_in_lane(VoiceLanes& lanes, DrumVoice& voice, bool heard);

// Adds frames of every lane into sums (interleaved left, right) through
// path (not plain), then leaves each voice exactly as mix_melody_voice or
// mix_drum_voice would: position moved on, stopped at its end.
void mix_lanes(MixerPath path, VoiceLanes& lanes, int32_t* sums, int frames);

// The kernels behind mix_lanes, on x86-64 only: the same double operations in the same
// order as mix_melody_voice, lane by lane. A lane that reaches its end is
// marked ended, its position left where the frame that ended it put it.
void mix_lanes_avx2(VoiceLanes& lanes, int32_t* sums, int frames);
void mix_lanes_avx512(VoiceLanes& lanes, int32_t* sums, int frames);
