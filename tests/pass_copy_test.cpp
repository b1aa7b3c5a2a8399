// Loop passes copied once the engine has proven them: the bytes must be
// the rendered ones wherever the copy starts and stops.
#include "engine/engine.h"
#include "engine/mixer.h"
#include "engine/loop_finder.h"
#include "support/render.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Renders frames frames (or to the end) in pieces of uneven sizes; before
// each piece, change may alter the engine at the frame it stands at.
std::vector<uint8_t> render_frames(Engine& engine, uint64_t frames,
                                   const std::function<void(Engine&, uint64_t)>& change = {})
{
    const int pieces[] = {32768, 1000, 7777, 32768, 441};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    for (size_t call = 0; bytes.size() / bytes_per_frame < frames; ++call) {
        if (change)
            change(engine, engine.mixer.position);
        const uint64_t left = frames - bytes.size() / bytes_per_frame;
        const int asked = static_cast<int>(std::min<uint64_t>(pieces[call % 5], left));
        const ChunkResult result = render_chunk(engine, piece.data(), asked);
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + result.frames * bytes_per_frame);
        if (result.ended || result.frames == 0)
            break;
    }
    return bytes;
}

std::unique_ptr<Engine> example(const std::string& song, bool copy, int32_t loops, uint64_t fade = 0)
{
    auto engine = engine_with_song("examples/" + song);
    engine->copy_passes = copy;
    engine->loop_count = loops;
    engine->fade_frames = fade;
    return engine;
}

TEST(PassCopy, CopiedExportsAreTheRenderedOnes)
{
    // Where each example's loop is proven: oneshot at its second wrap, the
    // others at their fourth (twin voices take turns, so their state
    // repeats every second pass). An export copies once it goes past that.
    const struct Case {
        const char* song;
        int32_t loops;
        uint64_t fade;
        bool copies;
    } cases[] = {
        {"oneshot.org", 0, 0, false},      {"oneshot.org", 1, 0, false},
        {"oneshot.org", 2, 0, true},       {"oneshot.org", 3, 44100 * 5, true},
        {"demo.org", 3, 0, false},         {"demo.org", 6, 44100 * 10, true},
        {"version1.org", 5, 0, true},      {"version1.org", 7, 3 * 564608, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.song << " at " << c.loops << " loops, fade " << c.fade);
        auto rendered = example(c.song, false, c.loops, c.fade);
        auto copied = example(c.song, true, c.loops, c.fade);
        const std::vector<uint8_t> expected = render_frames(*rendered, UINT64_MAX);
        EXPECT_EQ(expected.size() / bytes_per_frame, song_length(*rendered));
        EXPECT_TRUE(render_frames(*copied, UINT64_MAX) == expected);
        EXPECT_EQ(rendered->pass_copy.frames_copied, 0u);
        EXPECT_EQ(copied->pass_copy.frames_copied > 0, c.copies) << copied->pass_copy.frames_copied;
    }
}

TEST(PassCopy, ASongPlayedForEverCopiesExactly)
{
    auto rendered = example("oneshot.org", false, loop_forever);
    auto copied = example("oneshot.org", true, loop_forever);
    const uint64_t frames = 12 * 564608 + 12345;
    EXPECT_TRUE(render_frames(*copied, frames) == render_frames(*rendered, frames));
    EXPECT_GT(copied->pass_copy.frames_copied, 9u * 564608);
}

TEST(PassCopy, TheCopyStopsWhereTheEngineIsChanged)
{
    // Each change comes in the middle of a copied pass; the engine goes on
    // from where rendering would have left it, and copies again once the
    // loop is proven anew. oneshot's state repeats every pass; in the
    // other song a note held into the next pass's makes the track's twin
    // voices take turns, so its state repeats every second pass, and the
    // copy must leave it in the right turn.
    TestSong twins;
    twins.step_ms = 50;
    twins.loop_start = 0;
    twins.loop_end = 2;
    twins.tracks[0].notes = {{0, 37, 2, 200, 6}};
    twins.tracks[9].notes = {{1, 40, 0, 200, 3}};
    const struct Song {
        const char* name;
        uint64_t pass, proven;
        std::function<std::unique_ptr<Engine>(bool)> load;
    } songs[] = {
        {"oneshot.org", 564608, 1270368, [](bool copy) { return example("oneshot.org", copy, 8); }},
        {"twins taking turns", 4412, 4 * 4412,
         [&](bool copy) {
             auto engine = std::make_unique<Engine>();
             load_test_song(*engine, twins, {3000, 3000});
             engine->copy_passes = copy;
             engine->loop_count = 8;
             return engine;
         }},
    };
    for (const Song& song : songs) {
        const uint64_t pass = song.pass, proven = song.proven;
        bool seeked = false;
        const struct Case {
            const char* what;
            std::function<void(Engine&, uint64_t)> change;
        } cases[] = {
            {"a track muted in the second pass copied", [&](Engine& e, uint64_t at) {
                 if (at >= proven + pass + pass / 3)
                     e.track_mask = 0xFFFF & ~(1u << 8);
             }},
            {"a seek back and on in the first", [&](Engine& e, uint64_t at) {
                 if (!seeked && at >= proven + pass / 2) {
                     seeked = true;
                     seek_song(e, 1000);
                     seek_song(e, at);
                 }
             }},
            {"a track's gain lowered in the second", [&](Engine& e, uint64_t at) {
                 if (at >= proven + pass + pass / 5)
                     e.track_gains[0] = 0.5;
             }},
            {"seeks on and back within the copy", [&](Engine& e, uint64_t at) {
                 if (!seeked && at >= proven + pass / 4) {
                     seeked = true;
                     seek_song(e, at + 2 * pass + pass / 2);
                     seek_song(e, at + pass / 3);
                 }
             }},
            {"the tempo raised in the second", [&](Engine& e, uint64_t at) {
                 if (at >= proven + pass + pass / 2 && e.tempo == 1.0)
                     set_tempo(e, 1.5);
             }},
            {"the loop count lowered in the third", [&](Engine& e, uint64_t at) {
                 if (at >= proven + 2 * pass + 5000)
                     e.loop_count = 6;
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << song.name << ": " << c.what);
            auto rendered = song.load(false);
            auto copied = song.load(true);
            seeked = false;
            const std::vector<uint8_t> expected = render_frames(*rendered, UINT64_MAX, c.change);
            seeked = false;
            EXPECT_TRUE(render_frames(*copied, UINT64_MAX, c.change) == expected);
            EXPECT_EQ(copied->mixer.position, rendered->mixer.position);
            EXPECT_GT(copied->pass_copy.frames_copied, pass / 3);
            // And the voices and the sequencer where rendering left them.
            end_pass_copy(*copied);
            LoopState copied_state, rendered_state;
            take_loop_state(copied_state, *copied);
            take_loop_state(rendered_state, *rendered);
            for (int t = 0; t < track_count; ++t)  // each engine's cursors point into its own notes
                if (const Note* cursor = copied_state.playback.cursors[t])
                    copied_state.playback.cursors[t] =
                        rendered->song.tracks[t].notes.get() + (cursor - copied->song.tracks[t].notes.get());
            EXPECT_TRUE(same_loop_state(copied_state, rendered_state, all_tracks));
        }
    }
}

TEST(PassCopy, ALoopThatIsNotExactIsNeverCopied)
{
    // An intro note held 255 steps over a loop of two: its phase moves on
    // every pass while it sounds, so no wrap's state is an earlier one's.
    TestSong song;
    song.step_ms = 10;
    song.loop_start = 1;
    song.loop_end = 3;
    song.tracks[0].notes = {{0, 37, 255, 200, 6}};
    const auto render = [&](bool copy) {
        auto engine = std::make_unique<Engine>();
        load_test_song(*engine, song);
        engine->copy_passes = copy;
        engine->loop_count = 100;
        std::vector<uint8_t> bytes = render_frames(*engine, UINT64_MAX);
        EXPECT_EQ(engine->pass_copy.frames_copied, 0u);
        return bytes;
    };
    const std::vector<uint8_t> copied = render(true);
    EXPECT_GT(copied.size(), 100u * 2 * 442 * bytes_per_frame);
    EXPECT_TRUE(copied == render(false));
}

}  // namespace
