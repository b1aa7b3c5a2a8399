// The frame loop: pacing, one event per frame, the keys, the export step
// and the drawing, until the window is closed.
#pragma once

#include "app/core/export_state.h"

#include <SDL.h>

#include <cstdint>

struct zembrol_engine;

constexpr uint32_t frame_ms = 17;

struct MainLoop {
    uint32_t last_frame_ticks = 0;                 // SDL_GetTicks when the current frame began
    SDL_Event event = {};                          // the last event taken; kept in frames without one
    uint8_t key_snapshot[key_snapshot_size] = {};  // copy of SDL's keyboard state, by scancode
    ExportState export_state;                      // the loop count, the file and the screens
};

extern MainLoop main_loop;

// Waits until frame_ms have passed since the last frame began, then starts
// a new one. A frame that took longer is followed at once, with no catching
// up.
void pace_frame();

// Runs frames, exporting the engine's song, until a quit event arrives; the
// result is main's, 0.
int run_main_loop(zembrol_engine* engine);
