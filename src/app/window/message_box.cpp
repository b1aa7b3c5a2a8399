#include "app/window/message_box.h"

#include "app/core/fatal.h"

#include <SDL.h>

#include <string>

void show_critical_error_box(const char* text)
{
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Critical Error", text, nullptr);
}

void fatal_sdl_error()
{
    // Copied first: the box itself may set a new error text.
    const std::string text = SDL_GetError();
    SDL_ClearError();
    fatal_error(text.c_str());
}
