// The window's export step, frame by frame: the loop-count keys, export.raw
// created at the choice, one chunk per frame, and the file closed at the end.
#include "app/core/export_state.h"
#include "engine/mixer.h"
#include "engine/sequencer.h"
#include "song/song.h"

#include <SDL_scancode.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace fs = std::filesystem;

struct Snapshot {
    uint8_t keys[key_snapshot_size] = {};
};

static Snapshot held(std::initializer_list<SDL_Scancode> scancodes)
{
    Snapshot snapshot;
    for (SDL_Scancode scancode : scancodes)
        snapshot.keys[scancode] = 1;
    return snapshot;
}

TEST(LoopChoice, HighestMainRowDigitWins)
{
    struct Case {
        const char* what;
        Snapshot snapshot;
        int32_t before;
        int32_t after;
    };
    const Case cases[] = {
        {"nothing held", held({}), -1, -1},
        {"2", held({SDL_SCANCODE_2}), -1, 2},
        {"0 alone is a choice", held({SDL_SCANCODE_0}), -1, 0},
        {"3 and 7", held({SDL_SCANCODE_3, SDL_SCANCODE_7}), -1, 7},
        {"0 and 5: 0 is tested first", held({SDL_SCANCODE_0, SDL_SCANCODE_5}), -1, 5},
        {"9 and 0", held({SDL_SCANCODE_9, SDL_SCANCODE_0}), -1, 9},
        {"keypad digits", held({SDL_SCANCODE_KP_0, SDL_SCANCODE_KP_2, SDL_SCANCODE_KP_9}), -1, -1},
        {"letters and function keys", held({SDL_SCANCODE_A, SDL_SCANCODE_F2}), -1, -1},
        {"a keypad digit beside a main one", held({SDL_SCANCODE_KP_9, SDL_SCANCODE_4}), -1, 4},
        {"nothing held keeps the count", held({}), 6, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_loop_count(c.before, c.snapshot.keys), c.after) << c.what;
    }
}

// Runs a test inside an empty working directory of its own, where the
// export step creates export.raw.
struct ScratchDirectory {
    fs::path previous = fs::current_path();
    fs::path path;

    ScratchDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "zembrol-export-XXXXXX").string();
        path = mkdtemp(pattern.data());
        fs::current_path(path);
    }
    ~ScratchDirectory()
    {
        fs::current_path(previous);
        fs::remove_all(path);
    }
};

// A song with no notes: silent, but as long as its loop points and tempo
// make it. step_ms 1 gives 44 + 1 frames a step.
static void load_silent_song(uint16_t step_ms, int32_t loop_start, int32_t loop_end)
{
    song.step_ms = step_ms;
    song.loop_start = loop_start;
    song.loop_end = loop_end;
    for (Track& track : song.tracks) {
        track.note_count = 0;
        track.first_note = nullptr;
    }
    reset_sequencer();
    mixer = {};
}

TEST(ExportStep, ChoosingWaitsForAMainRowDigit)
{
    ScratchDirectory scratch;
    load_silent_song(1, 0, 4);
    ExportState state;
    for (const Snapshot& snapshot : {held({}), held({SDL_SCANCODE_KP_3}), held({SDL_SCANCODE_SPACE})})
        run_export_step(state, snapshot.keys);
    EXPECT_EQ(state.loop_count, -1);
    EXPECT_FALSE(state.exporting);
    EXPECT_FALSE(state.finished);
    EXPECT_FALSE(fs::exists("export.raw"));
    EXPECT_EQ(mixer.frames_rendered, 0u);
}

TEST(ExportStep, ShortSongFinishesInTheFrameOfTheChoice)
{
    ScratchDirectory scratch;
    std::ofstream("export.raw") << std::string(100000, 'x');  // an older, longer export
    load_silent_song(1, 0, 4);
    ExportState state;
    run_export_step(state, held({SDL_SCANCODE_2}).keys);
    EXPECT_EQ(state.loop_count, 2);
    EXPECT_FALSE(state.exporting);
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.output, nullptr);
    // 4 steps, then the loop twice more: 12 steps of 45 frames, 4 bytes each;
    // the older file is truncated, not overwritten in part.
    EXPECT_EQ(fs::file_size("export.raw"), 12u * 45 * 4);

    // Digits no longer count once the export is done.
    run_export_step(state, held({SDL_SCANCODE_9}).keys);
    EXPECT_EQ(state.loop_count, 2);
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(fs::file_size("export.raw"), 12u * 45 * 4);
}

TEST(ExportStep, LongSongRendersOneChunkPerFrame)
{
    ScratchDirectory scratch;
    // 1000 ms steps: 4 steps of 44101 frames, 176404 frames, five full
    // chunks and a sixth of 12564 frames.
    load_silent_song(1000, 0, 4);
    ExportState state;
    run_export_step(state, held({SDL_SCANCODE_0}).keys);
    for (uint32_t frame = 1; frame <= 5; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(state.exporting);
        ASSERT_FALSE(state.finished);
        ASSERT_NE(state.output, nullptr);
        EXPECT_EQ(mixer.frames_rendered, frame * chunk_frames);
        // A digit pressed during the export changes nothing.
        run_export_step(state, held({SDL_SCANCODE_5}).keys);
    }
    EXPECT_TRUE(state.finished);
    EXPECT_FALSE(state.exporting);
    EXPECT_EQ(state.loop_count, 0);
    EXPECT_EQ(mixer.frames_rendered, 176404u);
    EXPECT_EQ(fs::file_size("export.raw"), 176404u * 4);
}

// The fatal paths fork at the statement ("fast"), so the child works in the
// scratch directory the parent made and the parent cleans it up.
TEST(ExportStepDeathTest, FailuresToCreateOrCompleteTheFileAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchDirectory scratch;
    load_silent_song(1, 0, 4);

    fs::create_directory("export.raw");
    EXPECT_EXIT(
        {
            ExportState state;
            run_export_step(state, held({SDL_SCANCODE_1}).keys);
        },
        testing::ExitedWithCode(1), "Couldn't open export.raw");
    fs::remove("export.raw");

    // The whole export (2160 bytes) fits in the stream's buffer, so every
    // fwrite succeeds and only the closing flush meets the full device: a
    // truncated file must not pass for a finished one.
    fs::create_symlink("/dev/full", "export.raw");
    EXPECT_EXIT(
        {
            ExportState state;
            run_export_step(state, held({SDL_SCANCODE_2}).keys);
            if (state.finished)
                std::exit(0);
        },
        testing::ExitedWithCode(1), "Couldn't write to export.raw");
    fs::remove("export.raw");

    EXPECT_EXIT(
        {
            ExportState state;
            state.exporting = true;
            state.loop_count = 1;
            run_export_step(state, held({}).keys);
        },
        testing::ExitedWithCode(1), "Couldn't write to export.raw");
    EXPECT_FALSE(fs::exists("export.raw"));
}
