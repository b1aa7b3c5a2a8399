// Where the window's pieces go, checked against the figures a person sees in
// the default 274x144 window and in windows of other sizes.
#include "app/core/export_state.h"
#include "app/core/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>

static void expect_rect(const SDL_Rect& rect, int x, int y, int w, int h)
{
    EXPECT_EQ(rect.x, x);
    EXPECT_EQ(rect.y, y);
    EXPECT_EQ(rect.w, w);
    EXPECT_EQ(rect.h, h);
}

TEST(Layout, FixedPlacesInTheDefaultAndAnOddWidthWindow)
{
    struct Case {
        int width;
        int height;
        int column;      // trunc(W / 1.5)
        int bar_x;       // W/2 - 128, halving toward zero
        int caption_y;   // H/2 - 8
    };
    const Case cases[] = {
        {274, 144, 182, 9, 64},
        {275, 144, 183, 9, 64},   // 275/2 is 137, 275/1.5 is 183.33
        {275, 145, 183, 9, 64},   // 145/2 is 72
        {100, 60, 66, -78, 22},   // smaller than the bar: it starts left of the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(figure_column(c.width), c.column);
        expect_rect(progress_destination(c.width), c.bar_x, 4, 256, 8);
        expect_rect(caption_destination(c.height), 4, c.caption_y, 256, 16);
        const SDL_Point resting = resting_figure_position(c.width, c.height);
        EXPECT_EQ(resting.x, c.column - 64);
        EXPECT_EQ(resting.y, c.height - 86);
        const SDL_Point jumping = jumping_figure_position(c.width, c.height, 0.0);
        EXPECT_EQ(jumping.x, c.column - 48);
        EXPECT_EQ(jumping.y, c.height - 35);
    }
    // The default window in the figures a person would measure on screen.
    const SDL_Rect bar = progress_destination(274);
    EXPECT_EQ(bar.x + bar.w - 1, 264);
    const SDL_Point resting = resting_figure_position(274, 144);
    EXPECT_EQ(resting.x, 118);
    EXPECT_EQ(resting.y, 58);
}

TEST(Layout, CaptionRowsFollowTheState)
{
    expect_rect(caption_source(Screen::choosing), 0, 0, 256, 16);
    expect_rect(caption_source(Screen::exporting), 0, 16, 256, 16);
    expect_rect(caption_source(Screen::finished), 0, 32, 256, 16);
}

TEST(Layout, ChoosingFigureBobsTenPixelsAroundItsPlace)
{
    int top_min = INT_MAX;
    int top_max = INT_MIN;
    // Two full cycles of about 628 ms, at every millisecond.
    for (uint32_t ticks = 0; ticks < 1300; ++ticks) {
        const SDL_Rect rect = choosing_figure_destination(274, 144, ticks, 76, 56);
        ASSERT_EQ(rect.x, 144);
        ASSERT_EQ(rect.w, 76);
        ASSERT_EQ(rect.h, 56);
        top_min = std::min(top_min, rect.y);
        top_max = std::max(top_max, rect.y);
    }
    // sin never reaches exactly 1 at a whole millisecond: 10 x sin truncates to 9.
    EXPECT_EQ(top_min, 79);
    EXPECT_EQ(top_max, 97);
    EXPECT_EQ(choosing_figure_destination(274, 144, 0, 76, 56).y, 88);
    // After 24.8 days the tick count passes the signed range and must still
    // be read as the positive time it is: sin(21474836.48) x 10 is 6.x, not -6.x.
    EXPECT_EQ(choosing_figure_destination(274, 144, 0x80000000u, 76, 56).y, 88 + 6);
}

TEST(Layout, ExportingFigureSquashesOnTheBottomEdge)
{
    struct Case {
        uint32_t ticks;
        int x, y, w, h;
    };
    const Case cases[] = {
        {0, 144, 88, 86, 56},    // short and wide, swayed 5 to the right: 5 + 182 - 43
        {314, 149, 69, 67, 75},  // cos(3.14) truncates to -9; 67/2 is 33; sway cos(1.57) is 0
        {628, 136, 87, 85, 57},  // cos(6.28) is 0.99999: 9; sway cos(3.14) is -0.99999: -4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        expect_rect(exporting_figure_destination(274, 144, c.ticks, c.ticks, c.ticks), c.x, c.y,
                    c.w, c.h);
    }
    // Each term reads the clock on its own.
    expect_rect(exporting_figure_destination(274, 144, 0, 314, 628), 182 - 4 - 43, 69, 86, 75);
}

TEST(Layout, BackgroundTilesCoverTheWholeWindow)
{
    struct Case {
        int extent;
        int tiles;
    };
    const Case cases[] = {
        {144, 2}, {274, 3},
        {256, 2},   // a tile starting exactly at the edge would be invisible: not drawn
        {257, 3}, {1, 1}, {0, 0}, {-5, 0},
        {600, 5},   // a tall window: tiles at 0, 128, 256, 384 and 512
        {INT_MAX, INT_MAX / 128 + 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(background_tiles_along(c.extent), c.tiles) << c.extent;
}

TEST(Layout, ProgressFillStaysWithinTheBar)
{
    struct Case {
        uint32_t rendered;
        uint32_t total;
        int fill;
    };
    const Case cases[] = {
        {0, 1000, 0},
        {500, 1000, 128},                  // half
        {1000, 1000, 256},                 // all
        {999, 1000, 255},                  // 255.744 truncates
        {1128, 1000, 256},                 // the counters overshoot by one frame a step at the end
        {UINT32_MAX, 1, 256},
        {UINT32_MAX, UINT32_MAX, 256},
        {0x80000000u, UINT32_MAX, 128},    // read as unsigned, not as negative numbers
        {0, 0, 0},                         // no measure at all: an empty bar, never 0/0
        {4000, 0, 0},                      // a song of 0 ms steps: never x/0
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_fill(c.rendered, c.total), c.fill) << c.rendered << "/" << c.total;
}

TEST(Layout, FinishedFigureJumpsOnceThenRests)
{
    ExportState state;  // the jump's starting values
    int frames_jumping = 0;
    for (int frame = 1; frame <= 200; ++frame) {
        const bool resting = advance_jump(state.jump_offset, state.jump_velocity);
        if (resting) {
            ASSERT_GE(frame, 72) << "rests too early";
            continue;
        }
        ++frames_jumping;
        ASSERT_LE(frame, 71) << "still jumping";
        const int top = jumping_figure_position(274, 144, state.jump_offset).y;
        if (frame >= 33 && frame <= 38) {
            EXPECT_EQ(top, 109 - 125) << frame;
        } else {
            EXPECT_GT(top, 109 - 125) << frame;
        }
        if (frame == 71) {
            EXPECT_EQ(top, 109);  // back at its starting height, just above 0
        }
    }
    EXPECT_EQ(frames_jumping, 71);
    EXPECT_GT(state.jump_offset, 0.0);
    EXPECT_LT(state.jump_offset, 0.2);
}

TEST(Layout, FramesWaitForTheirSeventeenMillisecondsAcrossTheTickWrap)
{
    struct Case {
        uint32_t now, last, wait;
    };
    const Case cases[] = {
        {100, 100, 17},                // the frame has just begun
        {110, 100, 7},
        {117, 100, 0},                 // exactly due
        {500, 100, 0},                 // a slow frame: the next one at once
        {0, 0, 17},                    // the first frame of the program
        // Across the 32-bit wrap the counter goes on counting: 0xFFFFFFF0
        // to 1 is 17 ms; a naive now < last + 17 sees last + 17 wrap to 1
        // and lets frames run unpaced.
        {0xFFFFFFF1u, 0xFFFFFFF0u, 16},
        {0xFFFFFFFFu, 0xFFFFFFF8u, 10},
        {3, 0xFFFFFFF8u, 6},
        {9, 0xFFFFFFF8u, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_wait_ms(c.now, c.last, 17), c.wait) << c.now << " after " << c.last;
}
