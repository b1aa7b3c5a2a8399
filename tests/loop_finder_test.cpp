// The exact loop: songs built to keep a loop from starting at the first
// wrap (a drum still ringing from the intro, a note held across the wrap,
// a sound that takes two passes to settle, one that never does), checked
// against long renders rather than against the search's own reasoning.
#include "engine/loop_finder.h"
#include "support/render.h"
#include "support/song_fixture.h"
#include "zembrol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int step_ms = 10;
constexpr int64_t step_frames = 442;  // 10 ms: 441 frames and the step's own

// A drum of 1000 samples at key 55 plays one sample a frame: it rings
// for 1000 frames, over two steps.
constexpr uint8_t one_to_one_drum_key = 55;
constexpr uint32_t long_drum = 1000;

int64_t wrap_at(const TestSong& song, int64_t wraps)
{
    return wrap_frame(song.step_ms, song.loop_start, song.loop_end, wraps);
}

bool same_frame(const std::vector<uint8_t>& bytes, int64_t a, int64_t b)
{
    return std::equal(bytes.begin() + a * bytes_per_frame, bytes.begin() + (a + 1) * bytes_per_frame,
                      bytes.begin() + b * bytes_per_frame);
}

// The first frame in [from, from + count) that differs from the one
// `shift` frames later; -1 when none does.
int64_t first_difference(const std::vector<uint8_t>& bytes, int64_t from, int64_t count, int64_t shift)
{
    for (int64_t f = from; f < from + count; ++f)
        if (!same_frame(bytes, f, f + shift))
            return f;
    return -1;
}

std::unique_ptr<Engine> engine_for(const TestSong& song)
{
    auto engine = std::make_unique<Engine>();
    load_test_song(*engine, song, {0, long_drum});
    return engine;
}

struct Case {
    const char* name;
    TestSong song;
    bool exact;
    int64_t earliest, latest;  // where the loop's start must lie, in frames
    int32_t passes = 1;
};

// A low note keyed again while it is held (the twins take turns) and once
// more on the loop's second step: the released twin is still sounding
// when its turn comes, so the voices come back the same only every
// `passes` passes. Found by trying keys; the long render is the judge.
TestSong twins_song(uint8_t key, int32_t loop_end)
{
    TestSong song;
    song.step_ms = step_ms;
    song.loop_start = 0;
    song.loop_end = loop_end;
    song.tracks[0].notes = {{0, key, 2, 200, 6}, {1, key, 1, 255, 255}};
    return song;
}

std::vector<Case> loop_cases()
{
    std::vector<Case> cases;
    {
        // Nothing sounds across a wrap: the song repeats from its start.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 0;
        song.loop_end = 4;
        song.tracks[0].notes = {{0, 36, 1, 200, 6}, {2, 40, 1, 200, 6}};
        cases.push_back({"repeats from its start", song, true, 0, 0});
    }
    {
        // The intro's last drum hit rings 1000 frames into the loop
        // section; the loop starts once it has died away, within a step.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 4;
        song.loop_end = 8;
        song.tracks[0].notes = {{4, 36, 1, 200, 6}, {6, 43, 1, 200, 3}};
        song.tracks[9].notes = {{3, one_to_one_drum_key, 0, 254, 6}};
        const int64_t rings_to = 3 * step_frames + long_drum;
        cases.push_back({"an intro drum still ringing", song, true, 4 * step_frames + 1, rings_to + step_frames});
    }
    {
        // A note at the loop's last step held three steps, over the wrap:
        // the first pass lacks it at the loop section's start, every later
        // pass has it there.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 2;
        song.loop_end = 6;
        song.tracks[0].notes = {{3, 38, 1, 200, 6}, {5, 45, 3, 200, 6}};
        cases.push_back({"a note held across the wrap", song, true, 2 * step_frames + 1, wrap_at(song, 1)});
    }
    {
        // An intro note held twelve steps ends in the third pass (steps 9
        // to 13): the song settles only after two passes.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 1;
        song.loop_end = 5;
        song.tracks[0].notes = {{0, 50, 12, 200, 6}};
        song.tracks[1].notes = {{1, 36, 1, 200, 6}, {3, 31, 1, 200, 6}};
        cases.push_back({"settles after two passes", song, true, wrap_at(song, 2) + 1, wrap_at(song, 3)});
    }
    {
        // An intro note held 255 steps over a loop of two: the state
        // settles only after some 127 wraps, long past eight.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 1;
        song.loop_end = 3;
        song.tracks[0].notes = {{0, 37, 255, 200, 6}};
        cases.push_back({"settles late", song, true, wrap_at(song, 120), wrap_at(song, 130)});
    }
    {
        const TestSong song = twins_song(0, 2);
        cases.push_back({"two-pass alternation", song, true, 0, wrap_at(song, 2), 2});
    }
    {
        const TestSong song = twins_song(3, 2);
        cases.push_back({"three-pass alternation", song, true, 0, wrap_at(song, 3), 3});
    }
    {
        // A note held across every pass: keyed at the loop's start and held
        // longer than the loop, it is keyed again while still held.
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 1;
        song.loop_end = 5;
        song.tracks[0].notes = {{1, 45, 6, 200, 6}};
        song.tracks[1].notes = {{2, 52, 1, 200, 3}};
        cases.push_back({"a note held across every pass", song, true, 0, wrap_at(song, 3)});
    }
    {
        // Twins that take turns every pass at a key whose released twin is
        // silent again before its turn: the state differs at each wrap,
        // the frames don't.
        const TestSong song = twins_song(50, 4);
        cases.push_back({"a state that differs inaudibly", song, true, 0, wrap_at(song, 2)});
    }
    return cases;
}

// The loop repeats in a render with many more loops, and begins no
// earlier than the song allows.
void expect_exact_loop(const std::vector<uint8_t>& bytes, const FoundLoop& found)
{
    const int64_t frames = static_cast<int64_t>(bytes.size() / bytes_per_frame);
    ASSERT_LE(found.start + 4 * found.length, frames);
    for (int64_t from = found.start; from + 2 * found.length <= frames; from += found.length)
        ASSERT_EQ(first_difference(bytes, from, found.length, found.length), -1)
            << "the loop after frame " << from << " differs from the one before";
    if (found.start > 0) {
        EXPECT_FALSE(same_frame(bytes, found.start - 1, found.start - 1 + found.length))
            << "the loop could start a frame earlier";
    }
    // No loop of fewer passes holds even at the end of the render.
    const int64_t pass_length = found.length / found.passes;
    for (int32_t p = 1; p < found.passes; ++p) {
        const int64_t shift = p * pass_length;
        EXPECT_NE(first_difference(bytes, frames - found.length - shift, found.length, shift), -1)
            << p << " passes would do";
    }
}

}  // namespace

TEST(LoopFinder, FindsTheEarliestExactLoop)
{
    for (const Case& c : loop_cases()) {
        SCOPED_TRACE(c.name);
        auto engine = engine_for(c.song);
        FoundLoop found;
        const Result result = find_loop(*engine, 1 << 24, found);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_TRUE(found.exact);
        EXPECT_EQ(found.proof, LoopProof::proven);
        EXPECT_EQ(found.passes, c.passes);
        EXPECT_EQ(found.length, c.passes * (wrap_at(c.song, 2) - wrap_at(c.song, 1)));
        EXPECT_GE(found.start, c.earliest);
        EXPECT_LE(found.start, c.latest);
        auto fresh = engine_for(c.song);
        const int64_t wraps = 4 + (found.start + 5 * found.length) / (wrap_at(c.song, 2) - wrap_at(c.song, 1));
        expect_exact_loop(render_song(*fresh, static_cast<int32_t>(wraps)).bytes, found);

        // A caller that knows only one-pass loops gets no longer one: the
        // best pass, not exact, where the song needs several.
        FoundLoop one_pass;
        ASSERT_TRUE(find_loop(*engine, 1 << 24, one_pass, 1).ok);
        EXPECT_EQ(one_pass.passes, 1);
        EXPECT_EQ(one_pass.exact, c.passes == 1);
    }
}

TEST(LoopFinder, ASoundThatNeverSettlesGetsThePassWithTheSmallestJump)
{
    // An intro note held 255 steps over a loop of two: its phase moves on
    // every pass, and it is still held when the search gives up.
    TestSong song;
    song.step_ms = step_ms;
    song.loop_start = 1;
    song.loop_end = 3;
    song.tracks[0].notes = {{0, 37, 255, 200, 6}};
    auto engine = engine_for(song);
    FoundLoop found;
    ASSERT_TRUE(find_loop(*engine, wrap_at(song, 8), found).ok);
    EXPECT_FALSE(found.exact);
    EXPECT_EQ(found.proof, LoopProof::none);

    // The start is a wrap; what the search says of the jump back there is
    // what a render shows, and no other pass it compared jumps less.
    auto fresh = engine_for(song);
    const std::vector<uint8_t> bytes = render_song(*fresh, 20).bytes;
    const auto seam = [&](int64_t start) {
        int32_t step = 0;
        for (int c = 0; c < 2; ++c)
            step = std::max(step, std::abs(frame_sample(bytes, start, c) - frame_sample(bytes, start + found.length, c)));
        return step;
    };
    bool at_a_wrap = false;
    for (int k = 1; k <= found.wraps_rendered - 2; ++k) {
        at_a_wrap = at_a_wrap || found.start == wrap_at(song, k);
        EXPECT_GE(seam(wrap_at(song, k)), seam(found.start)) << "wrap " << k;
    }
    EXPECT_TRUE(at_a_wrap) << found.start;
    int64_t differing = 0;
    int32_t largest = 0;
    for (int64_t f = found.start; f < found.start + found.length; ++f)
        for (int c = 0; c < 2; ++c) {
            const int32_t step = std::abs(frame_sample(bytes, f, c) - frame_sample(bytes, f + found.length, c));
            differing += step != 0;
            largest = std::max(largest, step);
        }
    EXPECT_GT(differing, 0);
    EXPECT_EQ(found.differing, differing);
    EXPECT_EQ(found.largest_step, largest);
}

TEST(LoopFinder, LeavesTheEnginesOwnPlaybackAloneAndStartsFromTheStart)
{
    const Case c = loop_cases()[1];
    auto engine = engine_for(c.song);
    auto fresh = engine_for(c.song);
    const std::vector<uint8_t> whole = render_song(*fresh, 3).bytes;

    std::vector<uint8_t> bytes(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    engine->loop_count = 3;
    const ChunkResult first = render_chunk(*engine, bytes.data(), 1000);
    FoundLoop found;
    ASSERT_TRUE(find_loop(*engine, 1 << 24, found).ok);
    const ChunkResult rest = render_chunk(*engine, bytes.data() + first.frames * bytes_per_frame, 3000);
    bytes.resize(static_cast<size_t>(first.frames + rest.frames) * bytes_per_frame);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));

    // And the search starts from the song's start, wherever the engine is.
    FoundLoop from_start;
    ASSERT_TRUE(find_loop(*engine_for(c.song), 1 << 24, from_start).ok);
    EXPECT_EQ(found.start, from_start.start);
    EXPECT_EQ(found.exact, from_start.exact);
}

TEST(LoopFinder, RefusesWhatItCannotCheck)
{
    Engine no_song;
    FoundLoop found;
    EXPECT_EQ(find_loop(no_song, 1 << 24, found).message, "No song is loaded");

    const Case c = loop_cases()[3];
    auto engine = engine_for(c.song);
    // Two wraps fit but the pass that settles is past the budget.
    const int64_t budget = wrap_at(c.song, 2);
    const Result short_budget = find_loop(*engine, budget, found);
    EXPECT_FALSE(short_budget.ok);
    EXPECT_EQ(short_budget.message, "The loop can't be checked within " + std::to_string(budget) + " frames");
    EXPECT_FALSE(find_loop(*engine, budget - 1, found).ok);
}

TEST(LoopFinder, TheExamplesLoopExactly)
{
    for (const char* name : {"demo", "dense", "oneshot", "version1"}) {
        SCOPED_TRACE(name);
        auto engine = engine_with_song(std::string("examples/") + name + ".org");
        FoundLoop found;
        const Result result = find_loop(*engine, int64_t{44100} * 3600, found);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_TRUE(found.exact);
        EXPECT_LE(found.start, wrap_frame(engine->song.step_ms, engine->song.loop_start, engine->song.loop_end, 1));
        auto fresh = engine_with_song(std::string("examples/") + name + ".org");
        const int64_t wraps_needed = 2 + (found.start + 4 * found.length) / found.length;
        expect_exact_loop(render_in_pieces(*fresh, static_cast<int32_t>(wraps_needed), {chunk_frames}), found);
    }
}

// The C interface gives the engine's answer, fills only the fields the
// caller's record has room for, and says why when it has none.
TEST(LoopFinder, TheCInterfaceGivesTheSameAnswer)
{
    zembrol_data* data = nullptr;
    ASSERT_EQ(zembrol_data_load("data", &data), ZEMBROL_OK) << zembrol_data_error(data);
    zembrol_engine* engine = nullptr;
    ASSERT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);

    zembrol_loop loop = {};
    loop.size = sizeof loop;
    EXPECT_EQ(zembrol_find_loop(engine, 1 << 30, &loop), ZEMBROL_ERROR_STATE);
    EXPECT_STREQ(zembrol_engine_error(engine), "No song is loaded");
    EXPECT_EQ(zembrol_find_loop(engine, 1 << 30, nullptr), ZEMBROL_ERROR_ARGUMENT);
    EXPECT_EQ(zembrol_find_loop(nullptr, 1 << 30, &loop), ZEMBROL_ERROR_ARGUMENT);

    ASSERT_EQ(zembrol_load_song_file(engine, "examples/oneshot.org"), ZEMBROL_OK);
    ASSERT_EQ(zembrol_find_loop(engine, 1 << 30, &loop), ZEMBROL_OK) << zembrol_engine_error(engine);
    auto same = engine_with_song("examples/oneshot.org");
    FoundLoop found;
    ASSERT_TRUE(find_loop(*same, 1 << 30, found).ok);
    EXPECT_EQ(loop.loop_start, static_cast<uint64_t>(found.start));
    EXPECT_EQ(loop.loop_length, static_cast<uint64_t>(found.length));
    EXPECT_EQ(loop.exact, 1);
    EXPECT_EQ(loop.differing_samples, 0u);

    // A record from an older header, ending after loop_start: nothing past
    // it is written.
    struct {
        zembrol_loop loop;
        uint32_t guard;
    } shorter;
    std::memset(&shorter, 0xAB, sizeof shorter);
    shorter.loop.size = offsetof(zembrol_loop, loop_length);
    ASSERT_EQ(zembrol_find_loop(engine, 1 << 30, &shorter.loop), ZEMBROL_OK);
    EXPECT_EQ(shorter.loop.loop_start, loop.loop_start);
    EXPECT_EQ(shorter.loop.loop_length, 0xABABABABABABABABu);

    // A loop of two passes: a 1.1 record gets it whole; one of 1.0's size,
    // which has no room to say so, the best single pass, not exact.
    TestSong twins;
    twins.step_ms = 10;
    twins.loop_end = 2;
    twins.tracks[0].wave_index = 0;
    twins.tracks[0].notes = {{0, 0, 2, 200, 6}, {1, 0, 1, 255, 255}};
    const std::vector<uint8_t> twins_bytes = song_bytes(twins);
    ASSERT_EQ(zembrol_load_song_memory(engine, twins_bytes.data(), twins_bytes.size()), ZEMBROL_OK);
    ASSERT_EQ(zembrol_find_loop(engine, 1 << 30, &loop), ZEMBROL_OK);
    EXPECT_EQ(loop.passes, 2);
    EXPECT_EQ(loop.loop_length, 2u * 884);
    EXPECT_EQ(loop.exact, 1);
    EXPECT_EQ(loop.proven, 1);
    EXPECT_GE(loop.searched_frames, loop.loop_start + loop.loop_length);
    zembrol_loop old = {};
    old.size = offsetof(zembrol_loop, largest_step) + sizeof old.largest_step;
    old.size = (old.size + 7) / 8 * 8;  // as 1.0's sizeof rounded it
    ASSERT_EQ(zembrol_find_loop(engine, 1 << 30, &old), ZEMBROL_OK);
    EXPECT_EQ(old.loop_length, 884u);
    EXPECT_EQ(old.exact, 0);

    EXPECT_EQ(zembrol_find_loop(engine, 1000, &loop), ZEMBROL_ERROR_STATE);
    EXPECT_STREQ(zembrol_engine_error(engine), "The loop can't be checked within 1000 frames");
    zembrol_engine_free(engine);
    zembrol_data_free(data);
}


TEST(LoopFinder, TheInaudibleStateDifferenceIsReal)
{
    // Without it the case above would prove nothing new: the twins really
    // stand apart at every wrap.
    const TestSong song = twins_song(50, 4);
    auto engine = engine_for(song);
    LoopState before, after;
    fast_forward(*engine, static_cast<uint64_t>(wrap_at(song, 5)));
    take_loop_state(before, *engine);
    fast_forward(*engine, static_cast<uint64_t>(wrap_at(song, 6)));
    take_loop_state(after, *engine);
    EXPECT_FALSE(same_loop_state(before, after, all_tracks));
    fast_forward(*engine, static_cast<uint64_t>(wrap_at(song, 7)));
    take_loop_state(after, *engine);
    EXPECT_TRUE(same_loop_state(before, after, all_tracks));
}

TEST(LoopFinder, AStateThatNeverRepeatsWithFramesThatDoNotIsNotExact)
{
    // Found by trying keys: this one's twins never line up again.
    TestSong song = twins_song(0, 3);
    song.tracks[0].notes[0].length = 3;
    song.tracks[0].notes[1].length = 2;
    auto engine = engine_for(song);
    FoundLoop found;
    ASSERT_TRUE(find_loop(*engine, wrap_at(song, 40), found).ok);
    EXPECT_FALSE(found.exact);
    EXPECT_EQ(found.proof, LoopProof::none);
    EXPECT_EQ(found.searched, wrap_at(song, loop_unproven_most_wraps));
    // Nothing of up to eight passes repeats over the last frames searched.
    const std::vector<uint8_t> bytes = render_song(*engine_for(song), loop_unproven_most_wraps).bytes;
    const int64_t pass_length = wrap_at(song, 2) - wrap_at(song, 1);
    for (int p = 1; p <= loop_most_passes; ++p)
        EXPECT_NE(first_difference(bytes, found.searched - 2 * p * pass_length, p * pass_length, p * pass_length), -1) << p;
}
