// Where everything on the window goes, from the stored window size, the
// tick count and the state: plain arithmetic, so it is checked without a
// renderer. Halving is integer division; double-to-int conversions truncate.
#pragma once

#include <SDL_rect.h>

#include <cstdint>

constexpr int default_window_width = 274;
constexpr int default_window_height = 144;
constexpr int background_step = 128;  // tiles every 128 pixels, whatever the tile's size
constexpr int caption_width = 256;
constexpr int caption_height = 16;
constexpr int progress_width = 256;   // the fill never goes beyond it
constexpr int progress_height = 8;

enum class Screen { choosing, exporting, finished };

// Tiles along one edge of extent pixels: at 0, 128, 256, ... while below it.
int background_tiles_along(int extent);

// The screen's caption in the caption strip, and where it goes.
SDL_Rect caption_source(Screen screen);
SDL_Rect caption_destination(int window_height);

// trunc(W / 1.5): the column every figure is placed from.
int figure_column(int window_width);

// The bobbing question figure, at its own size (w, h).
SDL_Rect choosing_figure_destination(int window_width, int window_height, uint32_t ticks,
                                     int w, int h);

// The squashing exporting figure; each term reads the clock on its own, as
// the frame draws them: width, height, then the sideways sway.
SDL_Rect exporting_figure_destination(int window_width, int window_height, uint32_t width_ticks,
                                      uint32_t height_ticks, uint32_t sway_ticks);

// The progress bar: the empty bar's place, and the filled part's width.
SDL_Rect progress_destination(int window_width);
// 0 to progress_width: the frames rendered of the export's exact length, 0
// when there is no length (frames_total 0).
int progress_fill(uint64_t frames_rendered, uint64_t frames_total);

// The finished screen's jump. Returns true once the jump is over (nothing
// changes from then on); otherwise moves the figure by one frame.
bool advance_jump(double& jump_offset, double& jump_velocity);
SDL_Point jumping_figure_position(int window_width, int window_height, double jump_offset);
SDL_Point resting_figure_position(int window_width, int window_height);

// Milliseconds still to wait before a frame that may begin period_ms after
// the one that began at last_ticks; 0 once it may begin. The tick counter is
// 32 bits and wraps after 49 days: the elapsed time is the unsigned
// difference, so a wrap between two frames changes nothing.
uint32_t frame_wait_ms(uint32_t now_ticks, uint32_t last_ticks, uint32_t period_ms);
