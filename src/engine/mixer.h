// The mixer: renders the song into the caller's buffer, a chunk at a time.
#pragma once

#include "base/audio_format.h"
#include "base/result.h"

#include <cstdint>

struct Engine;

struct MixerCounters {
    int32_t step_countdown = 0;   // frames to render before the next step
    uint64_t position = 0;        // frames rendered since the song's start
};

struct ChunkResult {
    int frames = 0;      // frames written, 0 to the frames asked for
    bool ended = false;  // the song has ended; these frames are its last
    Result status;       // failed (memory) only when there was no room for the frames: nothing rendered
};

// Makes room for each track's own sums (4 MiB, only for engines that render
// tracks apart). False when there is no memory for them.
bool reserve_track_sums(Engine& engine);

// Leaves the copying of proven loop passes: the engine's voices and
// sequencer, which stood at the wrap the pass was proven at while passes
// were copied, are moved on to where the copying got to, as rendering would
// have moved them, and the proof is forgotten. Call before anything that
// reads or moves the engine's playback other than rendering on.
void end_pass_copy(Engine& engine);

// The two renders render_output (engine.h) chooses between, each at most
// chunk_frames and never past the length. At 44100: the native mix, into
// out as s16le and/or floats and tracks, with the proven loop's passes
// copied where only out is asked for. At another rate: the resampled mix
// into out and/or floats, from a rate stage already primed.
ChunkResult render_native_rate(Engine& engine, uint8_t* out, float* floats, float* const tracks[16], int max_frames);
ChunkResult render_resampled(Engine& engine, uint8_t* out, float* floats, int max_frames);

// Runs the song on to frame target without mixing: voices move exactly as
// rendering moves them, nothing is heard. Takes snapshots on the way.
void fast_forward(Engine& engine, uint64_t target);

// The gain of the fade's frame index (0 to length - 1) in a fade of length
// frames: (1 - t)^2 with t = (index + 1) / length. It falls from just under
// 1 to exactly 0 at the last frame, never rises, and sounds close to an even
// fall in decibels for most of its length (-6 dB near 29%, -12 dB at 50%,
// -24 dB at 75%) before reaching true silence.
double fade_gain(uint64_t index, uint64_t length);
