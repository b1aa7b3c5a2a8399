// The program's window and renderer, and the window size all drawing uses.
#pragma once

struct zembrol_data;

#include <SDL.h>

#include <cstdint>

struct Display {
    SDL_Window* window = nullptr;      // the only window
    SDL_Renderer* renderer = nullptr;  // all drawing and texture loading
    int32_t window_width = 0;          // pixels; set at start-up, then by resize events only
    int32_t window_height = 0;         // pixels; likewise
};

extern Display display;

// SDL, the window, its renderer, the artwork and the instrument data (into
// instruments), in that order, both from the first data folder that exists
// (ZEMBROL_DATA, data/, data/ beside the program, ../share/zembrol/data).
// Failures of the first three show up at the first texture load; every
// failure is fatal. Always 0.
zembrol_data* start_up();
