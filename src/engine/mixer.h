// The mixer: renders the song into the caller's buffer, a chunk at a time.
#pragma once

#include "base/audio_format.h"

#include <cstdint>

struct Engine;

struct MixerCounters {
    int32_t step_countdown = 0;   // frames to render before the next step
    int32_t loops_done = 0;       // wraps from loop_end back to loop_start
    uint32_t frames_rendered = 0; // frames rendered since the export began
    uint32_t frames_total = 0;    // the progress bar's measure of the export
};

struct ChunkResult {
    int frames = 0;      // frames written, 0 to the frames asked for
    bool ended = false;  // the song has ended; these frames are its last
};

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

// Renders up to max_frames frames (at most chunk_frames) as signed 16-bit
// little-endian stereo into out (4 bytes a frame), continuing where the last
// call stopped. ended is true once the song has played loop_count repeats
// of its loop section; calls after that give nothing.
ChunkResult render_chunk(Engine& engine, int32_t loop_count, uint8_t* out, int max_frames);

// As render_chunk, and each track's own frames before the final clip:
// track_sums[t], where not null, gets 2 * frames int32 values (left, right)
// of track t alone, whether or not the mask lets it into the mix. out may
// be null.
ChunkResult render_tracks(Engine& engine, int32_t loop_count, uint8_t* out,
                          int32_t* const track_sums[16], int max_frames);

// The progress bar's measure of the whole export for loop_count, in frames:
// a 32-bit quantity, as the counters are.
uint32_t progress_measure(const Engine& engine, int32_t loop_count);

// How much of the export is done, 0.0 to 1.0, from the counters: clamped,
// because they overshoot at the end of an export, and 0 while there is no
// measure (frames_total 0).
double progress_fraction(const MixerCounters& mixer);
