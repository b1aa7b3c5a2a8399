// What the window shows in each state of the export.
#pragma once

// Draws and presents one frame of the current state's screen, from the
// stored window size; advances the finished screen's jump.
void draw_screen();
