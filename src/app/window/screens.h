// What the window shows in each state of the export.
#pragma once

struct Engine;
struct ExportState;

// Draws and presents one frame of the current state's screen, from the
// stored window size and the engine's progress; advances the finished
// screen's jump.
void draw_screen(const Engine& engine, ExportState& export_state);
