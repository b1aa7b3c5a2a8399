/*
 * Draws one whole frame at a time: a black clear, the background tiles, the caption, then the
 * figure for the export's state. The textures, renderer and window size come from the shared
 * artwork and display, which start-up must have filled. Each state's own function presents the
 * frame, so the function of a new state has to do so too.
 */
#include "app/window/screens.h"

#include "app/core/export_state.h"
#include "app/core/layout.h"
#include "app/window/artwork.h"
#include "app/window/display.h"
#include "app/window/message_box.h"

#include <zembrol.h>

#include <SDL.h>

static void copy(SDL_Texture* texture, const SDL_Rect* source, const SDL_Rect& destination)
{
    if (SDL_RenderCopy(display.renderer, texture, source, &destination) != 0)
        fatal_sdl_error();
}

// The whole texture at its own size.
static void draw_at(SDL_Texture* texture, int x, int y)
{
    int w = 0;
    int h = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &w, &h);
    copy(texture, nullptr, SDL_Rect{x, y, w, h});
}

static void draw_background()
{
    const int across = background_tiles_along(display.window_width);
    const int down = background_tiles_along(display.window_height);
    for (int i = 0; i < across; ++i)
        for (int j = 0; j < down; ++j)
            draw_at(artwork.background_tile, i * background_step, j * background_step);
}

static void draw_caption(Screen screen)
{
    const SDL_Rect source = caption_source(screen);
    copy(artwork.caption_strip, &source, caption_destination(display.window_height));
}

static void draw_choosing(TickSource read_ticks)
{
    int w = 0;
    int h = 0;
    SDL_QueryTexture(artwork.choosing_figure, nullptr, nullptr, &w, &h);
    copy(artwork.choosing_figure, nullptr,
         choosing_figure_destination(display.window_width, display.window_height,
                                     read_ticks(), w, h));
    SDL_RenderPresent(display.renderer);
}

static void draw_exporting(const zembrol_engine* engine, TickSource read_ticks)
{
    // Read into variables because C++ leaves the order of evaluating arguments open: this way the
    // first reading is the width's, whatever the compiler does.
    const uint32_t width_ticks = read_ticks();
    const uint32_t height_ticks = read_ticks();
    const uint32_t sway_ticks = read_ticks();
    copy(artwork.exporting_figure, nullptr,
         exporting_figure_destination(display.window_width, display.window_height, width_ticks,
                                      height_ticks, sway_ticks));

    SDL_Rect bar = progress_destination(display.window_width);
    const SDL_Rect empty_source = {0, progress_height, progress_width, progress_height};
    copy(artwork.progress_strip, &empty_source, bar);
    // Drawn from the image's left edge over the empty bar, pixel for pixel.
    uint64_t rendered = 0, total = 0;
    // Neither call writes its number when it fails, so both then stay at 0.
    zembrol_position(engine, &rendered);
    zembrol_length(engine, &total);
    const int fill = progress_fill(rendered, total);
    const SDL_Rect fill_source = {0, 0, fill, progress_height};
    // Source and destination get the same width: a fill of 64 puts 64 columns on 64 pixels. With
    // bar left whole, they would be stretched over its full width.
    bar.w = fill;
    copy(artwork.progress_strip, &fill_source, bar);
    SDL_RenderPresent(display.renderer);
}

static void draw_finished(ExportState& export_state)
{
    // The jump moves on by one step per drawn frame, not by the clock, so drawing the screen twice
    // advances it twice.
    if (advance_jump(export_state.jump_offset, export_state.jump_velocity)) {
        const SDL_Point at = resting_figure_position(display.window_width, display.window_height);
        draw_at(artwork.resting_figure, at.x, at.y);
        SDL_RenderPresent(display.renderer);
        SDL_RenderPresent(display.renderer);
        return;
    }
    const SDL_Point at = jumping_figure_position(display.window_width, display.window_height,
                                                 export_state.jump_offset);
    draw_at(artwork.jumping_figure, at.x, at.y);
    SDL_RenderPresent(display.renderer);
}

void draw_screen(const zembrol_engine* engine, ExportState& export_state, TickSource read_ticks)
{
    SDL_SetRenderDrawColor(display.renderer, 0, 0, 0, 255);
    SDL_RenderClear(display.renderer);
    draw_background();
    // Read once, so that the caption and the figure belong to the same state.
    const Screen screen = current_screen(export_state);
    draw_caption(screen);
    switch (screen) {
    case Screen::choosing:
        draw_choosing(read_ticks);
        break;
    case Screen::exporting:
        draw_exporting(engine, read_ticks);
        break;
    case Screen::finished:
        draw_finished(export_state);
        break;
    }
}
