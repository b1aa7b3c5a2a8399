// The window's export step, frame by frame: the loop-count keys, export.raw
// created at the choice, one chunk per frame, and the file closed at the end.
#include "app/core/export_state.h"
#include "support/public_engine.h"
#include "support/files.h"
#include "support/song_fixture.h"

#include <SDL_scancode.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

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

// Runs a test inside an empty working folder of its own, where the export
// step creates export.raw.
struct ExportFolder {
    ScratchDir scratch;
    WorkingDirectory inside{scratch.path};
};


TEST(ExportStep, ChoosingWaitsForAMainRowDigit)
{
    ExportFolder folder;
    SilentSong song(1, 0, 4);
    zembrol_engine* engine = song.engine;
    ExportState state;
    for (const Snapshot& snapshot : {held({}), held({SDL_SCANCODE_KP_3}), held({SDL_SCANCODE_SPACE})})
        run_export_step(state, engine, snapshot.keys);
    EXPECT_EQ(state.loop_count, -1);
    EXPECT_FALSE(state.exporting);
    EXPECT_FALSE(state.finished);
    EXPECT_FALSE(fs::exists("export.raw"));
    EXPECT_EQ(song.position(), 0u);
}

TEST(ExportStep, ShortSongFinishesInTheFrameOfTheChoice)
{
    ExportFolder folder;
    write_text("export.raw", std::string(100000, 'x'));  // an older, longer export
    SilentSong song(1, 0, 4);
    zembrol_engine* engine = song.engine;
    ExportState state;
    run_export_step(state, engine, held({SDL_SCANCODE_2}).keys);
    EXPECT_EQ(state.loop_count, 2);
    EXPECT_FALSE(state.exporting);
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.output, nullptr);
    // 4 steps, then the loop twice more: 12 steps of 45 frames, 4 bytes each;
    // the older file is truncated, not overwritten in part.
    EXPECT_EQ(fs::file_size("export.raw"), 12u * 45 * 4);

    // Digits no longer count once the export is done.
    run_export_step(state, engine, held({SDL_SCANCODE_9}).keys);
    EXPECT_EQ(state.loop_count, 2);
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(fs::file_size("export.raw"), 12u * 45 * 4);
}

TEST(ExportStep, LongSongRendersOneChunkPerFrame)
{
    ExportFolder folder;
    // 1000 ms steps: 4 steps of 44101 frames, 176404 frames, five full
    // chunks and a sixth of 12564 frames.
    SilentSong song(1000, 0, 4);
    zembrol_engine* engine = song.engine;
    ExportState state;
    run_export_step(state, engine, held({SDL_SCANCODE_0}).keys);
    for (uint32_t frame = 1; frame <= 5; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(state.exporting);
        ASSERT_FALSE(state.finished);
        ASSERT_NE(state.output, nullptr);
        EXPECT_EQ(song.position(), frame * chunk_frames);
        // A digit pressed during the export changes nothing.
        run_export_step(state, engine, held({SDL_SCANCODE_5}).keys);
    }
    EXPECT_TRUE(state.finished);
    EXPECT_FALSE(state.exporting);
    EXPECT_EQ(state.loop_count, 0);
    EXPECT_EQ(song.position(), 176404u);
    EXPECT_EQ(fs::file_size("export.raw"), 176404u * 4);
}

// The fatal paths fork at the statement ("fast"), so the child works in the
// scratch folder the parent made and the parent cleans it up.
TEST(ExportStepDeathTest, FailuresToCreateOrCompleteTheFileAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ExportFolder folder;
    SilentSong song(1, 0, 4);
    zembrol_engine* engine = song.engine;

    fs::create_directory("export.raw");
    EXPECT_EXIT(
        {
            ExportState state;
            run_export_step(state, engine, held({SDL_SCANCODE_1}).keys);
        },
        testing::ExitedWithCode(1), "Couldn't open export.raw");
    fs::remove("export.raw");

    // The whole export (2160 bytes) fits in the stream's buffer, so every
    // fwrite succeeds and only the closing flush meets the file-size limit
    // (as a full disk): a truncated file must not pass for a finished one,
    // nor take the place of the earlier export.
    write_text("export.raw", "earlier");
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = 1000;
            setrlimit(RLIMIT_FSIZE, &limit);
            ExportState state;
            run_export_step(state, engine, held({SDL_SCANCODE_2}).keys);
            if (state.finished)
                std::exit(0);
        },
        testing::ExitedWithCode(1), "Couldn't write to export.raw");
    EXPECT_EQ(read_text("export.raw"), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "a temporary file is left";
    fs::remove("export.raw");

    EXPECT_EXIT(
        {
            ExportState state;
            state.exporting = true;
            state.loop_count = 1;
            run_export_step(state, engine, held({}).keys);
        },
        testing::ExitedWithCode(1), "Couldn't write to export.raw");
    EXPECT_FALSE(fs::exists("export.raw"));
}

namespace {

// An unbuffered stream whose writes accept the first accept_bytes bytes,
// then no more (a cookie write must say 0, not -1, for fwrite to see it).
struct FailingStream {
    size_t accept_bytes;
};

ssize_t failing_write(void* cookie, const char*, size_t size)
{
    FailingStream* stream = static_cast<FailingStream*>(cookie);
    if (stream->accept_bytes == 0)
        return 0;
    const size_t taken = size < stream->accept_bytes ? size : stream->accept_bytes;
    stream->accept_bytes -= taken;
    return static_cast<ssize_t>(taken);
}

}  // namespace

TEST(ExportStepDeathTest, AWriteOfNoneOrOfPartOfAChunkIsFatal)
{
    SilentSong song(1, 0, 4);
    zembrol_engine* engine = song.engine;
    for (size_t accept_bytes : {size_t{0}, size_t{100}, size_t{4 * 45 * 4 - 1}}) {
        SCOPED_TRACE(testing::Message() << accept_bytes << " bytes accepted");
        EXPECT_EXIT(
            {
                FailingStream stream{accept_bytes};
                FILE* output = fopencookie(&stream, "wb", {nullptr, failing_write, nullptr, nullptr});
                setvbuf(output, nullptr, _IONBF, 0);
                ExportState state;
                state.exporting = true;
                state.loop_count = 0;
                state.output = output;
                run_export_step(state, engine, held({}).keys);
            },
            testing::ExitedWithCode(1), "^Couldn't write to export.raw\n$");
    }
}

// The file that export.raw would replace is kept from harm: a link named
// export.raw (to a device or to a file) is refused and its target stays, a
// song that is itself export.raw is never written over, and an export
// abandoned mid-way (the window closed) leaves the earlier export.raw as it
// was and nothing beside it.
TEST(ExportStepDeathTest, TheEarlierFileAndTheSongAreKept)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ExportFolder folder;
    SilentSong song(1, 0, 4);
    zembrol_engine* engine = song.engine;
    write_text("target.txt", "keep me");
    for (const char* target : {"/dev/full", "target.txt"}) {
        SCOPED_TRACE(target);
        fs::create_symlink(target, "export.raw");
        EXPECT_EXIT(
            {
                ExportState state;
                run_export_step(state, engine, held({SDL_SCANCODE_1}).keys);
            },
            testing::ExitedWithCode(1), "Refusing to follow the link export.raw");
        EXPECT_TRUE(fs::is_symlink("export.raw"));
        fs::remove("export.raw");
    }
    EXPECT_EQ(read_text("target.txt"), "keep me");

    write_text("export.raw", "the song");
    EXPECT_EXIT(
        {
            protect_file("export.raw");
            ExportState state;
            run_export_step(state, engine, held({SDL_SCANCODE_1}).keys);
        },
        testing::ExitedWithCode(1), "Refusing to overwrite the song export.raw");
    EXPECT_EQ(read_text("export.raw"), "the song");

    SilentSong long_song(1000, 0, 4);
    ExportState state;
    run_export_step(state, long_song.engine, held({SDL_SCANCODE_0}).keys);
    run_export_step(state, long_song.engine, held({}).keys);
    ASSERT_TRUE(state.exporting);
    abandon_export(state);
    EXPECT_EQ(read_text("export.raw"), "the song");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"export.raw", "target.txt"}));
}
