// Mixing many voices at once, one voice per vector lane.
#pragma once

#include "instruments/voices.h"

#include <cstdint>
#include <vector>

// How the mixer computes a run of frames. plain is the voice-by-voice loop
// of mix_voice.cpp, on every machine; any other value is one of the vector
// instruction sets the lane kernel is compiled for (a Highway target bit:
// SSE4, AVX2, AVX-512 on x86-64, NEON on arm64, SIMD128 in WebAssembly).
// All give the same bytes.
enum class MixerPath : int64_t { plain = 0 };

// The path a new engine takes: the fastest this processor runs, its widest
// vectors (plain where the kernel would only run one lane at a time), or
// the one the environment's ZEMBROL_MIXER names, where the processor has it.
MixerPath best_mixer_path();
// Every path this processor runs, plain first, then from the narrowest
// vectors to the widest.
std::vector<MixerPath> mixer_paths();
bool mixer_path_supported(MixerPath path);
// "plain", "sse4", "avx2", "avx3" (AVX-512), "neon", "wasm", ...
const char* mixer_path_name(MixerPath path);

// The voices of one run of frames, field by field. Lanes past count, up to
// the next multiple of eight, read silence and never end.
struct VoiceLanes {
    static constexpr int capacity = melody_voice_count + drum_voice_count + 8;
    int count = 0;                                // lanes holding a voice
    alignas(64) double position[capacity];        // as MelodyVoice and DrumVoice
    alignas(64) double advance[capacity];         // samples per frame
    alignas(64) double end[capacity];             // size, where the voice wraps or stops
    alignas(64) double wrap[capacity];            // size for a looping voice, 0.0 for one that stops
    alignas(64) double volume[capacity];          // 0.0 for a voice nobody hears
    alignas(64) double left[capacity];
    alignas(64) double right[capacity];
    alignas(64) int64_t table[capacity];          // where the voice's lane table lies (lane_table_index)
    const int8_t* bytes[capacity];                // its samples as bytes (melody_lane_bytes, drum_lane_bytes)
    const double* samples[capacity];              // its lane table itself
    alignas(64) uint8_t ended[capacity];          // set by the kernel: the voice stopped at its end
    MelodyVoice* melody_voice[capacity];          // the voice a lane came from, one of
    DrumVoice* drum_voice[capacity];              //   the two, to write it back
    // Scratch of the kernel that runs frames in lanes: each voice's
    // positions over a block of frames, then the block's left and right sums.
    static constexpr int row_voices = 24, row_frames = 512, row_slack = 16;
    alignas(64) double rows[row_voices][row_frames + row_slack];
    alignas(64) int32_t row_left[row_frames + row_slack], row_right[row_frames + row_slack];
};

// The lane tables are read by index from one base address, so that a
// gather takes every lane's two samples in one instruction; a table's index
// is its distance from the base in doubles, less the bias that a whole
// number gets when 2^52 is added to it (the kernel finds a sample's index
// in the bits of that sum).
extern const double lane_table_base[2];  // silence, the table of the padding lanes
extern const int8_t lane_bytes_silence[256];  // and their bytes
int64_t lane_table_index(const double* table);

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

// The kernel behind mix_lanes (lane_kernels.cpp), for the given path: the
// same double operations in the same order as mix_melody_voice, lane by
// lane. A lane that reaches its end is marked ended, its position left
// where the frame that ended it put it.
void mix_lanes_kernel(MixerPath path, VoiceLanes& lanes, int32_t* sums, int frames);
