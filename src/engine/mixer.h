// The mixer: renders the song into the caller's buffer, a chunk at a time.
#pragma once

#include "base/audio_format.h"

#include <cstdint>

struct Engine;

struct MixerCounters {
    int32_t step_countdown = 0;   // frames to render before the next step
    uint64_t position = 0;        // frames rendered since the song's start
};

struct ChunkResult {
    int frames = 0;      // frames written, 0 to the frames asked for
    bool ended = false;  // the song has ended; these frames are its last
    bool out_of_memory = false;  // no room for the tracks' own sums: nothing rendered
};

// Makes room for each track's own sums (4 MiB, only for engines that render
// tracks apart). False when there is no memory for them.
bool reserve_track_sums(Engine& engine);

// Frames between two steps, less one (a step lasts samples_per_step + 1).
int32_t samples_per_step(uint16_t step_ms);

// The frame at which the song, with these header values, has wrapped wraps
// times from loop_end back to loop_start: the first frame of the step that
// plays loop_start after that wrap (0 for no wrap). The first wrap comes
// after loop_end steps (at least one), each later one after
// loop_end - loop_start steps (at least one: a loop of no steps, or one that
// starts past its end, wraps at every step). An export at loop_count ends
// at wrap loop_count + 1; every pass after the first wrap starts from a
// wrap, with the same steps behind it.
int64_t wrap_frame(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int64_t wraps);

// The same for steps of step_frames frames each.
int64_t wrap_frame_of_steps(int64_t step_frames, int32_t loop_start, int32_t loop_end, int64_t wraps);

// Frames a step lasts at a tempo (0.25 to 4): the step's own frames
// (samples_per_step + 1) divided by the tempo and rounded to the nearest,
// halves away from zero, and at least one. At tempo 1 exactly its own.
int64_t step_frames_at(uint16_t step_ms, double tempo);

// The render calls below stop short of max_frames, at a step boundary,
// when engine.events is set and has no room left for step_events_most + 1
// more events.
//
// Renders up to max_frames frames (at most chunk_frames) as signed 16-bit
// little-endian stereo into out (4 bytes a frame), continuing where the last
// call stopped. ended is true once the song has reached its length at the
// engine's loop count and fade; calls after that give nothing.
ChunkResult render_chunk(Engine& engine, uint8_t* out, int max_frames);

// As render_chunk, and each track's own frames: tracks[t], where not null,
// gets 2 * frames floats (left, right; 1.0 is 32768) of track t alone,
// whether or not the mask lets it into the mix, faded as the mix is and not
// clipped. out may be null; with tracks null too nothing is mixed, and the
// voices only move on (as a seek moves them).
ChunkResult render_tracks(Engine& engine, uint8_t* out, float* const tracks[16], int max_frames);

// Leaves the copying of proven loop passes: the engine's voices and
// sequencer, which stood at the wrap the pass was proven at while passes
// were copied, are moved on to where the copying got to, as rendering would
// have moved them, and the proof is forgotten. Call before anything that
// reads or moves the engine's playback other than rendering on.
void end_pass_copy(Engine& engine);

// The one render behind both: at the engine's output rate, into out as
// s16le and/or into floats (interleaved stereo, 1.0 = 32768, not clipped),
// any of them null. tracks must be null at a rate other than 44100.
ChunkResult render_output(Engine& engine, uint8_t* out, float* floats, float* const tracks[16], int max_frames);

// Runs the song on to frame target without mixing: voices move exactly as
// rendering moves them, nothing is heard. Takes snapshots on the way.
void fast_forward(Engine& engine, uint64_t target);

// The gain of the fade's frame index (0 to length - 1) in a fade of length
// frames: (1 - t)^2 with t = (index + 1) / length. It falls from just under
// 1 to exactly 0 at the last frame, never rises, and sounds close to an even
// fall in decibels for most of its length (-6 dB near 29%, -12 dB at 50%,
// -24 dB at 75%) before reaching true silence.
double fade_gain(uint64_t index, uint64_t length);
