// The window's screens drawn by the program's own drawing code through SDL's
// software renderer into a surface, and compared pixel for pixel with the
// picture the artwork and the layout say the screen must show, composed
// here from the same PNG files with plain surface blits. A wrong source
// row, a missing piece, pieces drawn in the wrong order or placed from the
// wrong size all show up as differing pixels; the pacing of frames is
// checked against the real clock, as a lower bound only.
#include "app/core/export_state.h"
#include "app/core/layout.h"
#include "app/window/artwork.h"
#include "app/window/display.h"
#include "app/window/main_loop.h"
#include "app/window/screens.h"
#include "support/public_engine.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

static const std::string data_folder = ZEMBROL_SOURCE_DIR "/data/";

static uint32_t fixed_now = 0;
static uint32_t fixed_ticks() { return fixed_now; }

struct SurfaceFree {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;

static Surface blank_screen(int width, int height)
{
    Surface surface(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888));
    EXPECT_NE(surface, nullptr) << SDL_GetError();
    return surface;
}

// A picture of data/ in the screen's format, blended as the textures are.
static SDL_Surface* picture(const char* name)
{
    static std::map<std::string, Surface> loaded;
    Surface& slot = loaded[name];
    if (slot == nullptr) {
        Surface file(IMG_Load((data_folder + name).c_str()));
        EXPECT_NE(file, nullptr) << IMG_GetError();
        slot.reset(SDL_ConvertSurfaceFormat(file.get(), SDL_PIXELFORMAT_ARGB8888, 0));
        SDL_SetSurfaceBlendMode(slot.get(), SDL_BLENDMODE_BLEND);
    }
    return slot.get();
}

static void put(SDL_Surface* screen, const char* name, const SDL_Rect* source, SDL_Rect at)
{
    SDL_Surface* from = picture(name);
    if (source == nullptr)
        at = {at.x, at.y, from->w, from->h};
    ASSERT_EQ(SDL_BlitSurface(from, source, screen, &at), 0) << SDL_GetError();
}

// The background and the caption every screen starts with.
static Surface expected_base(int width, int height, Screen screen)
{
    Surface expected = blank_screen(width, height);
    SDL_FillRect(expected.get(), nullptr, SDL_MapRGBA(expected->format, 0, 0, 0, 255));
    for (int i = 0; i < background_tiles_along(width); ++i)
        for (int j = 0; j < background_tiles_along(height); ++j)
            put(expected.get(), "Back.png", nullptr, {i * 128, j * 128, 0, 0});
    const SDL_Rect caption = caption_source(screen);
    put(expected.get(), "Loops.png", &caption, caption_destination(height));
    return expected;
}

// The program's drawing of one frame into a surface of the window's size.
struct DrawnScreen {
    Surface surface;
    SDL_Renderer* renderer = nullptr;

    DrawnScreen(int width, int height) : surface(blank_screen(width, height))
    {
        renderer = SDL_CreateSoftwareRenderer(surface.get());
        EXPECT_NE(renderer, nullptr) << SDL_GetError();
        display.renderer = renderer;
        display.window_width = width;
        display.window_height = height;
        // Textures belong to their renderer: loaded anew for each one.
        artwork = Artwork{};
        load_artwork(data_folder);
    }
    ~DrawnScreen()
    {
        // Destroying the renderer destroys its textures.
        SDL_DestroyRenderer(renderer);
        artwork = Artwork{};
        display.renderer = nullptr;
    }
};

static void expect_same_pixels(const SDL_Surface* drawn, const SDL_Surface* expected)
{
    ASSERT_EQ(drawn->w, expected->w);
    ASSERT_EQ(drawn->h, expected->h);
    int differing = 0;
    int first_x = -1;
    int first_y = -1;
    for (int y = 0; y < drawn->h; ++y) {
        const auto* a = static_cast<const uint32_t*>(drawn->pixels) + y * drawn->pitch / 4;
        const auto* b = static_cast<const uint32_t*>(expected->pixels) + y * expected->pitch / 4;
        for (int x = 0; x < drawn->w; ++x) {
            if (a[x] == b[x])
                continue;
            if (differing++ == 0) {
                first_x = x;
                first_y = y;
            }
        }
    }
    EXPECT_EQ(differing, 0) << "first at (" << first_x << ", " << first_y << ")";
}

class WindowScreens : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

    // 100 steps of 4411 frames at loop count 1: 441100 frames.
    SilentSong song{100, 0, 50};
    const zembrol_engine* engine = song.engine;
};

struct WindowSize {
    int width;
    int height;
};
// The default window, and one resized larger (more background tiles, every
// piece placed from the new size) with an odd width.
static const WindowSize window_sizes[] = {{274, 144}, {401, 300}};

TEST_F(WindowScreens, ChoosingShowsTheQuestionWithTheFigureWhereTheClockPutsIt)
{
    for (const WindowSize size : window_sizes) {
        for (const uint32_t now : {0u, 157u, 471u, 100000u}) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " at " << now);
            fixed_now = now;
            DrawnScreen drawn(size.width, size.height);
            ExportState state;
            draw_screen(engine, state, fixed_ticks);

            Surface expected = expected_base(size.width, size.height, Screen::choosing);
            const SDL_Surface* figure = picture("FenduLoops.png");
            put(expected.get(), "FenduLoops.png", nullptr,
                choosing_figure_destination(size.width, size.height, now, figure->w, figure->h));
            expect_same_pixels(drawn.surface.get(), expected.get());
        }
    }
}

TEST_F(WindowScreens, ExportingShowsTheEmptyBarAndItsFillOverIt)
{
    struct Fill {
        uint64_t seek_to;  // where the export is
        uint64_t rendered, total;
    };
    const Fill fills[] = {
        {0, 0, 441100},            // just started: the empty bar alone
        {147000, 147000, 441100},  // a third
        {441099, 441099, 441100},  // one frame short: not yet the whole bar
        {460000, 441100, 441100},  // a seek past the end stops at the end: the bar's width
    };
    for (const WindowSize size : window_sizes) {
        for (const Fill& fill : fills) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << ", "
                                            << fill.rendered << " of " << fill.total);
            fixed_now = 1234;
            DrawnScreen drawn(size.width, size.height);
            ExportState state;
            state.loop_count = 1;
            state.exporting = true;
            ASSERT_EQ(zembrol_seek(song.engine, fill.seek_to), ZEMBROL_OK);
            draw_screen(engine, state, fixed_ticks);

            Surface expected = expected_base(size.width, size.height, Screen::exporting);
            SDL_Rect figure_at = exporting_figure_destination(size.width, size.height, fixed_now,
                                                              fixed_now, fixed_now);
            ASSERT_EQ(SDL_BlitScaled(picture("FenduExport.png"), nullptr, expected.get(), &figure_at),
                      0);
            // ProgressBar.png: the filled bar in rows 0-7, the empty one in rows 8-15.
            const SDL_Rect bar = progress_destination(size.width);
            const SDL_Rect empty = {0, 8, 256, 8};
            put(expected.get(), "ProgressBar.png", &empty, bar);
            const int width = progress_fill(fill.rendered, fill.total);
            const SDL_Rect filled = {0, 0, width, 8};
            if (width > 0)
                put(expected.get(), "ProgressBar.png", &filled, {bar.x, bar.y, width, 8});
            expect_same_pixels(drawn.surface.get(), expected.get());
        }
    }
}

TEST_F(WindowScreens, FinishedJumpsFrameByFrameThenRests)
{
    for (const WindowSize size : window_sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        DrawnScreen drawn(size.width, size.height);
        ExportState state;
        state.loop_count = 1;
        state.finished = true;
        // The jump as the layout defines it, followed alongside the program's.
        double offset = state.jump_offset;
        double velocity = state.jump_velocity;
        int jumping_frames = 0;
        bool rested = false;
        for (int frame = 0; frame < 100 && !rested; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            draw_screen(engine, state, fixed_ticks);
            Surface expected = expected_base(size.width, size.height, Screen::finished);
            if (advance_jump(offset, velocity)) {
                const SDL_Point at = resting_figure_position(size.width, size.height);
                put(expected.get(), "FenduBy.png", nullptr, {at.x, at.y, 0, 0});
                rested = true;
            } else {
                const SDL_Point at = jumping_figure_position(size.width, size.height, offset);
                put(expected.get(), "FenduDone.png", nullptr, {at.x, at.y, 0, 0});
                ++jumping_frames;
            }
            expect_same_pixels(drawn.surface.get(), expected.get());
            if (HasFailure())
                return;
        }
        EXPECT_TRUE(rested);
        // Up at 7 pixels a frame, slowed by 0.2 each: about 70 frames in the air.
        EXPECT_GT(jumping_frames, 60);
    }
}

TEST(WindowPacing, FiftyFramesTakeAtLeastFiftyTimesSeventeenMilliseconds)
{
    // A lower bound only: a slow or busy machine makes frames longer, never
    // shorter.
    pace_frame();
    const uint32_t first = main_loop.last_frame_ticks;
    for (int frame = 0; frame < 50; ++frame)
        pace_frame();
    EXPECT_GE(main_loop.last_frame_ticks - first, 50u * 17u);
}
