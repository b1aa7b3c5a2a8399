// The mixer: renders the export chunk by chunk into export.raw.
#pragma once

#include "engine/voice_lanes.h"

#include <cstdint>
#include <cstdio>

constexpr int chunk_frames = 32768;
constexpr int output_rate = 44100;

struct MixerCounters {
    int32_t step_countdown = 0;   // frames to render before the next step
    int32_t loops_done = 0;       // wraps from loop_end back to loop_start
    uint32_t frames_rendered = 0; // frames rendered since the export began
    uint32_t frames_total = 0;    // the progress bar's measure of the export
    MixerPath path = best_mixer_path();  // how voices are mixed; every path gives the same bytes
};

extern MixerCounters mixer;

// Frames between two steps, less one (a step lasts samples_per_step + 1).
int32_t samples_per_step(uint16_t step_ms);

// Renders up to chunk_frames frames and appends them to output. Returns true
// when the song has ended in this call.
bool render_chunk(FILE* output, int32_t loop_count);
