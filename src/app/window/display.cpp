#include "app/window/display.h"

#include "app/core/layout.h"
#include "app/window/artwork.h"
#include "instruments/melody_bank.h"
#include "instruments/oscillators.h"

Display display;

int start_up()
{
    // None of these three is checked here: a missing window or renderer is
    // reported, with SDL's text, by the first texture load.
    SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO);
    display.window = SDL_CreateWindow("Zembrol", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      default_window_width, default_window_height,
                                      SDL_WINDOW_RESIZABLE);
    display.window_width = default_window_width;
    display.window_height = default_window_height;
    display.renderer = SDL_CreateRenderer(display.window, -1, 0);
    load_artwork();
    load_waveforms();
    build_oscillator_tables();
    return 0;
}
