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

std::unique_ptr<Engine> fixture(const TestSong& song, bool copy, int32_t loops)
{
    auto engine = std::make_unique<Engine>();
    load_test_song(*engine, song, {3000, 3000});
    engine->copy_passes = copy;
    engine->loop_count = loops;
    return engine;
}

// A note held into the next pass's makes track 0's twin voices take turns:
// the state at each wrap is the one before with the twins traded.
TestSong twins_taking_turns()
{
    TestSong twins;
    twins.step_ms = 50;
    twins.loop_start = 0;
    twins.loop_end = 2;
    twins.tracks[0].notes = {{0, 37, 2, 200, 6}};
    twins.tracks[9].notes = {{1, 40, 0, 200, 3}};
    return twins;
}

// An intro note leaves its voice stopped at a volume no note of the loop
// plays it at; with loop_volume given, each note of the loop sets its own,
// and the stopped voice's is never heard again.
TestSong intro_volume_left_behind(uint8_t loop_volume)
{
    TestSong song;
    song.step_ms = 50;
    song.loop_start = 1;
    song.loop_end = 3;
    song.tracks[0].notes = {{0, 37, 1, 100, 6}, {1, 37, 2, loop_volume, 6}};
    song.tracks[9].notes = {{2, 40, 0, 200, 3}};
    return song;
}

TEST(PassCopy, CopiedExportsAreTheRenderedOnes)
{
    // An export copies once it goes past the wrap its loop is proven at:
    // the second (the first pass is recorded, the state at its end equals
    // the state at its start in all that can still be heard).
    const struct Case {
        const char* song;
        int32_t loops;
        uint64_t fade;
        bool copies;
    } cases[] = {
        {"oneshot.org", 0, 0, false},      {"oneshot.org", 1, 0, false},
        {"oneshot.org", 2, 0, true},       {"oneshot.org", 3, 44100 * 5, true},
        {"demo.org", 1, 0, false},         {"demo.org", 2, 0, true},         {"demo.org", 6, 44100 * 10, true},
        {"version1.org", 5, 0, true},      {"version1.org", 7, 3 * 564608, true},
        {"dense.org", 1, 0, false},        {"dense.org", 3, 0, true},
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
    const TestSong twins = twins_taking_turns(), left_behind = intro_volume_left_behind(200);
    const struct Song {
        const char* name;
        uint64_t pass, proven;
        std::function<std::unique_ptr<Engine>(bool)> load;
    } songs[] = {
        {"oneshot.org", 564608, 1270368, [](bool copy) { return example("oneshot.org", copy, 8); }},
        {"twins taking turns", 4412, 2 * 4412, [&](bool copy) { return fixture(twins, copy, 8); }},
        {"an intro's volume left behind", 4412, 2206 + 2 * 4412,
         [&](bool copy) { return fixture(left_behind, copy, 8); }},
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
            // And the voices and the sequencer where rendering left them,
            // each twin in its place; a stopped voice may keep a volume
            // that is never heard again.
            end_pass_copy(*copied);
            LoopState copied_state, rendered_state;
            take_loop_state(copied_state, *copied);
            take_loop_state(rendered_state, *rendered);
            for (int t = 0; t < track_count; ++t)  // each engine's cursors point into its own notes
                if (const Note* cursor = copied_state.playback.cursors[t])
                    copied_state.playback.cursors[t] =
                        rendered->song.tracks[t].notes.get() + (cursor - copied->song.tracks[t].notes.get());
            uint16_t swapped = 0xFFFF;
            EXPECT_TRUE(same_loop_state_but_twins(copied_state, rendered_state, loop_live_octaves(rendered->song),
                                                  swapped));
            EXPECT_EQ(swapped, 0);
        }
    }
}

TEST(PassCopy, TheLoopIsProvenOnceWhatIsHeardRepeats)
{
    // Where the copy begins, and that it is exact there: at the first wrap
    // whose state is the one a pass before, twins traded or a stopped
    // voice's volume aside; never where that volume is heard again (the
    // twins then take turns at two volumes).
    const struct Case {
        const char* what;
        TestSong song;
        uint64_t proven;  // 0: never
    } cases[] = {
        {"twins taking turns", twins_taking_turns(), 2 * 4412},
        {"an intro's volume every note of the loop sets afresh", intro_volume_left_behind(200), 2206 + 2 * 4412},
        {"an intro's volume the loop's notes keep", intro_volume_left_behind(no_value), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = fixture(c.song, true, 6);
        std::vector<uint8_t> bytes = render_frames(*copied, c.proven + 1);
        EXPECT_EQ(copied->pass_copy.proven, c.proven != 0);
        if (c.proven != 0) {
            EXPECT_EQ(copied->pass_copy.proven_at, c.proven);
        }
        const std::vector<uint8_t> rest = render_frames(*copied, UINT64_MAX);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        auto rendered = fixture(c.song, false, 6);
        EXPECT_TRUE(bytes == render_frames(*rendered, UINT64_MAX));
        if (c.proven != 0) {
            EXPECT_GT(copied->pass_copy.frames_copied, 3u * 4412);
        } else {
            EXPECT_EQ(copied->pass_copy.frames_copied, 0u);
        }
    }
}

// An engine given the position of one that is copying passes renders on
// what that one renders: the voices are brought from the proof's wrap to
// the frame, with the twins in the places of that pass, whatever its
// parity.
TEST(PassCopy, APositionTakenFromACopyingEngineIsWhereItStands)
{
    const auto twins = [] { return fixture(twins_taking_turns(), true, loop_forever); };
    const auto dense = [] { return example("dense.org", true, 3); };
    const uint64_t twins_pass = 2 * 2206;  // two steps of 50 ms
    const struct Case {
        const char* name;
        std::function<std::unique_ptr<Engine>()> make;
        uint64_t at;
    } cases[] = {
        {"twins, an even pass", twins, 40 * twins_pass + 1000},
        {"twins, an odd pass", twins, 41 * twins_pass + 1000},
        {"dense, the third pass", dense, 564681 + 2 * 3669952 + 99999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = c.make();
        reference->copy_passes = false;
        const std::vector<uint8_t> whole = render_frames(*reference, c.at + 50000);
        auto source = c.make();
        (void)render_frames(*source, c.at);
        ASSERT_GT(source->pass_copy.frames_copied, 0u);
        ASSERT_TRUE(source->pass_copy.proven);
        auto taker = c.make();
        (void)render_frames(*taker, 12345);  // somewhere else first
        copy_position(*taker, *source);
        const std::vector<uint8_t> expected(whole.begin() + static_cast<long>(c.at * bytes_per_frame), whole.end());
        EXPECT_TRUE(render_frames(*taker, 50000) == expected);
        EXPECT_TRUE(render_frames(*source, 50000) == expected);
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
