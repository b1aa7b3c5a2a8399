#include "app/core/fatal.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

bool fatal_shows_message_box = true;

static void report(const char* text)
{
    // Also on standard error: a terminal user sees it where no box can be
    // shown (no display, the dummy video driver).
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    if (fatal_shows_message_box)
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Critical Error", text, nullptr);
}

void fatal_error(const char* text)
{
    report(text);
    std::exit(1);
}

void fatal_sdl_error()
{
    report(SDL_GetError());
    SDL_ClearError();
    std::exit(1);
}
