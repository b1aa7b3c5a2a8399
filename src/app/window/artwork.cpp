/*
 * Loads the window's seven PNG files into texture slots that the drawing code shares. The textures
 * belong to the window's renderer, so it must exist before load_artwork runs; once that returns,
 * no slot is null.
 */
#include "app/window/artwork.h"

#include "app/window/display.h"
#include "app/window/message_box.h"

#include <SDL_image.h>

Artwork artwork;

static void load_slot(SDL_Texture*& slot, const std::string& path)
{
    if (slot != nullptr)
        SDL_DestroyTexture(slot);
    slot = IMG_LoadTexture(display.renderer, path.c_str());
    if (slot == nullptr)
        fatal_sdl_error();
    // Lets the background show through a picture's transparent pixels.
    if (SDL_SetTextureBlendMode(slot, SDL_BLENDMODE_BLEND) != 0)
        fatal_sdl_error();
}

void load_artwork(const std::string& folder)
{
    load_slot(artwork.caption_strip, folder + "Loops.png");
    load_slot(artwork.choosing_figure, folder + "FenduLoops.png");
    load_slot(artwork.exporting_figure, folder + "FenduExport.png");
    load_slot(artwork.background_tile, folder + "Back.png");
    load_slot(artwork.jumping_figure, folder + "FenduDone.png");
    load_slot(artwork.resting_figure, folder + "FenduBy.png");
    load_slot(artwork.progress_strip, folder + "ProgressBar.png");
}
