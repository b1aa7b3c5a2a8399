// What the window shows in each state of the export.
#pragma once

#include <cstdint>

struct zembrol_engine;
struct ExportState;

// The clock the figures' animation reads: SDL_GetTicks in the program, a
// fixed time in the tests that compare whole screens.
using TickSource = uint32_t (*)();

// Draws and presents one frame of the current state's screen, from the
// stored window size, the engine's progress and read_ticks; advances the
// finished screen's jump.
void draw_screen(const zembrol_engine* engine, ExportState& export_state, TickSource read_ticks);
