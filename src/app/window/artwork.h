// The seven pictures of the window, loaded once at start-up.
#pragma once

#include <SDL.h>

#include <string>

struct Artwork {
    SDL_Texture* caption_strip = nullptr;     // 256x48: choosing, exporting, finished captions
    SDL_Texture* choosing_figure = nullptr;   // drawn at its own size
    SDL_Texture* exporting_figure = nullptr;  // drawn stretched to an animated size
    SDL_Texture* background_tile = nullptr;   // drawn every 128 pixels
    SDL_Texture* jumping_figure = nullptr;    // finished screen, while it jumps
    SDL_Texture* resting_figure = nullptr;    // finished screen, after the jump
    SDL_Texture* progress_strip = nullptr;    // 256 wide: rows 0-7 filled, 8-15 empty
};

extern Artwork artwork;

// Loads every slot in order from the data folder (ending in '/'), replacing
// what it held; the first failure is fatal with SDL_image's text, which
// names the path tried.
void load_artwork(const std::string& folder);
