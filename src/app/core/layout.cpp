/*
 * Works out places, sizes and timing from its arguments alone; nothing is kept here, and the
 * jump's state lives in the caller's two doubles. The four figure placements start from
 * figure_column, so a change there shifts them together. Nothing is clamped to the window, so a
 * small one can give negative coordinates.
 */
#include "app/core/layout.h"


#include <algorithm>
#include <cmath>

int background_tiles_along(int extent)
{
    // A partial tile counts as a whole one: 274 gives 2 + 1 = 3, 256 exactly 2.
    if (extent <= 0)
        return 0;
    // Counted rather than stepped, so that no sum runs past the int range.
    return extent / background_step + (extent % background_step != 0 ? 1 : 0);
}

SDL_Rect caption_source(Screen screen)
{
    const int row = screen == Screen::choosing ? 0 : screen == Screen::exporting ? 16 : 32;
    return {0, row, caption_width, caption_height};
}

SDL_Rect caption_destination(int window_height)
{
    return {4, window_height / 2 - 8, caption_width, caption_height};
}

int figure_column(int window_width) { return static_cast<int>(window_width / 1.5); }

SDL_Rect choosing_figure_destination(int window_width, int window_height, uint32_t ticks,
                                     int w, int h)
{
    // Swings between -10 and 10, one cycle in about 628 ticks.
    const int bob = static_cast<int>(10.0 * std::sin(static_cast<double>(ticks) / 100.0));
    return {figure_column(window_width) - 38, window_height - 56 + bob, w, h};
}

SDL_Rect exporting_figure_destination(int window_width, int window_height, uint32_t width_ticks,
                                      uint32_t height_ticks, uint32_t sway_ticks)
{
    // The opposite signs make the figure widest when it is lowest: 86 by 56 with both cosines at
    // 1.
    const int w = 76 + static_cast<int>(10.0 * std::cos(static_cast<double>(width_ticks) / 100.0));
    const int h = 66 - static_cast<int>(10.0 * std::cos(static_cast<double>(height_ticks) / 100.0));
    const int sway = static_cast<int>(5.0 * std::cos(static_cast<double>(sway_ticks) / 200.0));
    return {sway + figure_column(window_width) - w / 2, window_height - h, w, h};
}

SDL_Rect progress_destination(int window_width)
{
    return {window_width / 2 - 128, 4, progress_width, progress_height};
}

int progress_fill(uint64_t frames_rendered, uint64_t frames_total)
{
    if (frames_total == 0)
        return 0;
    // fraction * width truncated: the fill the bar's arithmetic defines,
    // at most the bar's width.
    const double fraction = static_cast<double>(frames_rendered) / static_cast<double>(frames_total);
    // Capped before the cast, so surplus frames still give 256; 1 of 3 gives 85.
    return static_cast<int>(std::min(fraction, 1.0) * progress_width);
}

bool advance_jump(double& jump_offset, double& jump_velocity)
{
    // y grows downwards, so a positive velocity is falling. Testing the offset alone would end a
    // jump before it left 0.
    if (jump_velocity > 0.0 && jump_offset >= 0.0)
        return true;
    // Moves by the old velocity first: offset 0 and velocity -1 become -1 and -0.8.
    jump_offset = jump_offset + jump_velocity;
    jump_velocity = jump_velocity + 0.2;
    return false;
}

SDL_Point jumping_figure_position(int window_width, int window_height, double jump_offset)
{
    return {figure_column(window_width) - 48, window_height - 35 + static_cast<int>(jump_offset)};
}

SDL_Point resting_figure_position(int window_width, int window_height)
{
    return {figure_column(window_width) - 64, window_height - 86};
}

uint32_t frame_wait_ms(uint32_t now_ticks, uint32_t last_ticks, uint32_t period_ms)
{
    // From 0xFFFFFFF0 to 0x10 this gives 32.
    const uint32_t elapsed = now_ticks - last_ticks;
    return elapsed < period_ms ? period_ms - elapsed : 0;
}
