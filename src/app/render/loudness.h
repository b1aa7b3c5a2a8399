// Loudness as EBU R 128 measures it (through libebur128): integrated
// loudness, loudness range and true peak of the frames fed to a meter, as
// they are written, so that no second render is needed.
#pragma once

#include "zembrol.h"

#include <ebur128.h>

#include <cstdint>
#include <string>
#include <vector>

struct LoudnessMeter {
    ebur128_state* state = nullptr;  // owned: close_loudness_meter frees it
    double decoded_peak = 0.0;       // a lossy file: the largest sample its decoder gives (1.0 full scale); 0: none
};

struct Loudness {
    bool measured = false;        // false: no meter, or no memory for one
    double integrated = 0.0;      // LUFS; -infinity for silence
    double range = 0.0;           // LU; 0 from a meter opened without it
    double true_peak = 0.0;       // dBTP, the louder channel; -infinity for silence
};

// A meter for stereo at rate; without the range when with_range is false,
// which holds 0.4 s of audio rather than 3 s (a batch of --album meters is
// kept to the end). False when it can't be made.
bool open_loudness_meter(LoudnessMeter& meter, bool with_range = true, int rate = ZEMBROL_SAMPLE_RATE);

// Feeds frames frames of s16le stereo.
void add_loudness_frames(LoudnessMeter& meter, const uint8_t* s16le, int frames);

// Feeds frames frames of interleaved float stereo (1.0 full scale).
void add_loudness_float_frames(LoudnessMeter& meter, const float* samples, int frames);

// What the frames fed so far measure.
Loudness read_loudness(const LoudnessMeter& meter);

void close_loudness_meter(LoudnessMeter& meter);

// What the frames fed to all the meters measure together, as one album:
// the integrated loudness over every meter's blocks, the true peak the
// largest of theirs. The range is not measured (0).
Loudness read_album_loudness(const std::vector<const LoudnessMeter*>& meters);

// ReplayGain 2.0's track gain: the gain that brings the integrated loudness
// to -18 LUFS, in dB.
inline double replay_gain(const Loudness& loudness) { return -18.0 - loudness.integrated; }

// ReplayGain 2.0's tags for scope "TRACK" or "ALBUM": REPLAYGAIN_TRACK_GAIN
// ("+3.21 dB") and REPLAYGAIN_TRACK_PEAK (the true peak as a ratio of full
// scale, "0.912345"). None for silence, which no gain brings to any
// loudness.
std::vector<std::string> replay_gain_tags(const Loudness& loudness, const std::string& scope);

// --normalize's gain in dB: what brings the integrated loudness to target
// LUFS, less whatever would take the true peak over ceiling dBTP. 0 for
// silence, which no gain brings to any loudness.
double normalize_gain_db(const Loudness& loudness, double target, double ceiling);

// What set --normalize's gain: the target loudness, the true-peak ceiling,
// a song too short for a loudness measure (under the 400 ms window: then
// the gain only brings a true peak over the ceiling down to it), or
// silence (no gain).
enum class NormalizeLimit { target, true_peak, too_short, silence };

struct NormalizeGain {
    double db = 0.0;
    NormalizeLimit limit = NormalizeLimit::target;
};

NormalizeGain normalize_gain(const Loudness& loudness, double target, double ceiling);

// The line --normalize says about song: the loudness and true peak the
// export reached (measured on what was written) and what limited it.
std::string normalize_report(const std::string& song, const Loudness& reached, double target, double ceiling,
                             NormalizeLimit limit);
