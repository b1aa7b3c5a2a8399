#include "app/window/artwork.h"

#include "app/window/display.h"
#include "app/window/message_box.h"

#include <SDL_image.h>

Artwork artwork;

static void load_slot(SDL_Texture*& slot, const char* path)
{
    if (slot != nullptr)
        SDL_DestroyTexture(slot);
    slot = IMG_LoadTexture(display.renderer, path);
    if (slot == nullptr)
        fatal_sdl_error();
    if (SDL_SetTextureBlendMode(slot, SDL_BLENDMODE_BLEND) != 0)
        fatal_sdl_error();
}

void load_artwork()
{
    load_slot(artwork.caption_strip, "data/Loops.png");
    load_slot(artwork.choosing_figure, "data/FenduLoops.png");
    load_slot(artwork.exporting_figure, "data/FenduExport.png");
    load_slot(artwork.background_tile, "data/Back.png");
    load_slot(artwork.jumping_figure, "data/FenduDone.png");
    load_slot(artwork.resting_figure, "data/FenduBy.png");
    load_slot(artwork.progress_strip, "data/ProgressBar.png");
}
