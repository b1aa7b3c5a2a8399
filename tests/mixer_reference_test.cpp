// The mixer against a reference written plainly from the export's
// definition: one frame at a time, every voice in bank order, fmod and floor
// as defined, the end test as defined. render_chunk mixes a step's frames
// voice by voice with cheaper exact forms; the bytes must not differ.
#include "bench/literal_mixer.h"
#include "support/frames.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The whole export of the engine's song, from a fresh sequencer state, by
// the benchmark's literal mixer.
std::vector<uint8_t> render_reference(Engine& engine, int32_t loop_count, size_t max_frames)
{
    std::vector<uint8_t> bytes(4 * max_frames);
    literal::State state;
    const int frames =
        literal::render(engine, state, loop_count, bytes.data(), static_cast<int>(max_frames));
    bytes.resize(4 * static_cast<size_t>(frames));
    return bytes;
}

void expect_render_matches_reference(const TestSong& data, const std::vector<uint32_t>& drum_sizes,
                                     int32_t loop_count, size_t expected_frames)
{
    const auto reference_engine = std::make_unique<Engine>();
    load_test_song(*reference_engine, data, drum_sizes);
    const std::vector<uint8_t> expected =
        render_reference(*reference_engine, loop_count, expected_frames + 1);
    ASSERT_EQ(expected.size(), 4 * expected_frames);
    // Every way of mixing this processor has, each from a fresh load. They
    // also leave every voice as the plain loop does (a drum that ended keeps
    // the position it ended at, which the bytes never show).
    std::vector<std::pair<double, int>> plain_voices;
    for (MixerPath path : mixer_paths()) {
        SCOPED_TRACE(testing::Message() << "mixer path " << mixer_path_name(path));
        const auto engine = std::make_unique<Engine>();
        load_test_song(*engine, data, drum_sizes);
        engine->mixer_path = path;
        const RenderResult actual = render_song(*engine, loop_count);
        ASSERT_TRUE(actual.ended);
        EXPECT_EQ(first_frame_difference(expected, actual.bytes), "") << "reference against render_chunk";
        std::vector<std::pair<double, int>> voices;
        for (const MelodyVoice& voice : engine->melody_voices)
            voices.emplace_back(voice.position, voice.playing);
        for (const DrumVoice& voice : engine->drum_voices)
            voices.emplace_back(voice.position, voice.playing);
        if (path == MixerPath::plain)
            plain_voices = voices;
        else
            EXPECT_EQ(voices, plain_voices);
    }
    // A silent render would match a silent reference: make sure it sounds.
    size_t loud = 0;
    for (size_t frame = 0; frame < expected_frames; ++frame)
        loud += frame_sample(expected, frame, 0) != 0;
    EXPECT_GT(loud, expected_frames / 4);
}

// Deterministic pseudo-random numbers (xorshift32) for the generated songs.
uint32_t next_random(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Every track busy with notes of every kind: keys across all octaves and
// beyond, held and short notes, volumes and pans (also out of range), both
// track kinds, silent tracks, extreme fine tunes.
TestSong generated_song(uint32_t seed)
{
    uint32_t r = seed;
    TestSong data;
    data.step_ms = 37;  // 1632 frames a step: steps and chunks never align
    data.loop_start = 8;
    data.loop_end = 40;
    const uint16_t fine_tunes[] = {1000, 0, 65535, 990, 1013, 1000, 2000, 1000};
    for (int t = 0; t < track_count; ++t) {
        TestTrack& track = data.tracks[t];
        track.fine_tune = fine_tunes[t % 8];
        track.wave_index = static_cast<uint8_t>(t == 5 ? 100 : next_random(r) % 100);
        track.one_shot = static_cast<uint8_t>(t == 2 || t == 6);
        for (int32_t position = -2; position < 44; position += 1 + next_random(r) % 3) {
            TestNote note;
            note.position = position;
            const uint32_t kind = next_random(r) % 16;
            note.key = kind == 0 ? 255 : kind == 1 ? static_cast<uint8_t>(96 + next_random(r) % 159)
                                               : static_cast<uint8_t>(next_random(r) % 96);
            note.length = static_cast<uint8_t>(next_random(r) % 12);
            const uint32_t volume = next_random(r) % 300;
            note.volume = static_cast<uint8_t>(volume > 255 ? 255 : volume);
            const uint32_t pan = next_random(r) % 20;
            note.pan = static_cast<uint8_t>(pan < 13 ? pan : pan < 18 ? 255 : 13 + next_random(r) % 242);
            track.notes.push_back(note);
        }
    }
    return data;
}

}  // namespace

TEST(MixerReference, HeldNotesTwinsVolumesAndPansMatchFrameByFrame)
{
    TestSong data;
    data.step_ms = 20;  // 883 frames a step
    data.loop_start = 4;
    data.loop_end = 24;
    TestTrack* t = data.tracks;
    t[0].wave_index = 3;
    t[0].notes = {{0, 36, 6, 200, 3}, {2, 36, 6}, {5, 50, 4}, {6, 255, 0, 50, 9},
                  {10, 71, 0}, {12, 80, 3, 254, 12}, {16, 95, 20, 0, 0}};
    t[1].wave_index = 10;
    t[1].one_shot = 1;
    t[1].fine_tune = 980;
    t[1].notes = {{0, 24, 1}, {2, 24, 9, 128, 6}, {4, 61, 0}, {8, 12, 3}, {9, 90, 3},
                  {14, 0, 2, 30, 11}, {20, 47, 30}};
    t[2].wave_index = 99;
    t[2].fine_tune = 1100;
    for (int i = 0; i < 13; ++i)
        t[2].notes.push_back({i + 4, static_cast<uint8_t>(30 + i), 1, static_cast<uint8_t>(i * 19),
                              static_cast<uint8_t>(i)});
    t[3].wave_index = 150;  // no buffers
    t[3].notes = {{0, 40, 30}, {9, 41, 30}};
    t[7].wave_index = 64;
    t[7].fine_tune = 65535;
    t[7].notes = {{1, 94, 50, 254, 6}};
    t[8].notes = {{0, 0, 0, 254, 6}, {3, 254}, {5, 100, 0, 10, 0}};
    t[9].notes = {{0, 60, 0, 200, 12}, {1, 60}, {2, 61}, {3, 62}};
    t[12].notes = {{7, 70, 0, 180, 4}};
    t[14].notes = {{2, 30, 0, 255, 255}};  // a drum slot without a sound
    t[15].notes = {{4, 33, 0, 140, 8}, {20, 200}};
    // 24 steps, then 20 more: 44 steps of 883 frames, over two chunks.
    expect_render_matches_reference(data, {2, 1, 37, 500, 3000, 20000, 0, 800}, 1, 44 * 883);
}

TEST(MixerReference, GeneratedSongsMatchFrameByFrame)
{
    const std::vector<uint32_t> drum_sizes = {1, 2, 300, 1001, 4096, 9000, 65000, 0};
    for (uint32_t seed : {1u, 0xC0FFEEu, 20240611u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // 40 steps, then the loop of 32 steps twice more: 104 steps.
        expect_render_matches_reference(generated_song(seed), drum_sizes, 2, 104 * 1632);
    }
}

TEST(MixerReference, AStepEveryFrameMatches)
{
    TestSong data = generated_song(7);
    data.step_ms = 0;
    data.loop_start = 3;
    data.loop_end = 41;
    expect_render_matches_reference(data, {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}, 1, 41 + 38);
}

TEST(MixerReference, LoudSongsClipTheSame)
{
    TestSong data;
    data.step_ms = 50;
    data.loop_end = 16;
    for (int t = 0; t < 8; ++t) {
        data.tracks[t].wave_index = static_cast<uint8_t>(t * 7);
        data.tracks[t].notes = {{0, static_cast<uint8_t>(30 + t), 16, 254, 6},
                                {8, static_cast<uint8_t>(50 + t), 8, 254, static_cast<uint8_t>(t)}};
        data.tracks[8 + t].notes = {{0, 40, 0, 254, 6}, {4, 90, 0, 254, 6}};
    }
    expect_render_matches_reference(data, {40000, 40000, 40000, 40000, 40000, 40000, 40000, 40000},
                                    0, 16 * 2206);
}

TEST(MixerReference, MoreVoicesThanThreeGroupsOfLanesMatch)
{
    // Every melody track one-shot with a note on every step, walking
    // through the octaves: each note restarts one of the track's sixteen
    // voices while the others play their buffers out, so that most of the
    // 136 voices sound at once, in lanes of several groups.
    TestSong data;
    data.step_ms = 10;  // 442 frames a step
    data.loop_end = 48;
    for (int t = 0; t < melody_track_count; ++t) {
        TestTrack& track = data.tracks[t];
        track.wave_index = static_cast<uint8_t>(t * 13);
        track.one_shot = 1;
        track.fine_tune = static_cast<uint16_t>(980 + 5 * t);
        for (int32_t step = 0; step < 48; ++step)
            track.notes.push_back({step, static_cast<uint8_t>((step * 12 + t * 5 + step % 12) % 96), 1,
                                   static_cast<uint8_t>(60 + 4 * step), static_cast<uint8_t>(step % 13)});
    }
    for (int t = melody_track_count; t < track_count; ++t)
        for (int32_t step = t % 3; step < 48; step += 3)
            data.tracks[t].notes.push_back({step, static_cast<uint8_t>(20 + 7 * step), 0, 120, 6});
    const std::vector<uint32_t> drum_sizes = {30000, 20000, 25000, 40000, 30000, 20000, 35000, 30000};

    if (best_mixer_path() != MixerPath::plain) {
        const auto engine = std::make_unique<Engine>();
        load_test_song(*engine, data, drum_sizes);
        int most_lanes = 0;
        std::vector<uint8_t> piece(442 * bytes_per_frame);
        engine->loop_count = 0;
        for (bool ended = false; !ended;) {
            ended = render_chunk(*engine, piece.data(), 442).ended;
            most_lanes = std::max(most_lanes, engine->lanes.count);
        }
        // Over 40 lanes: the kernels take them in more than one block.
        EXPECT_GT(most_lanes, 40) << "the song should keep many voices sounding at once";
    }
    expect_render_matches_reference(data, drum_sizes, 0, 48 * 442);
}

TEST(MixerReference, TheLanesAreAmongThePathsTested)
{
    // Every x86-64 and arm64 processor has vectors of two doubles at least
    // (SSE4 is fifteen years old), and the page is built for SIMD128: a
    // list of paths without one would leave the lane kernel untested here
    // while every test above passed.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__wasm_simd128__)
    const std::vector<MixerPath> paths = mixer_paths();
    ASSERT_GT(paths.size(), 1u);
    EXPECT_EQ(paths.front(), MixerPath::plain);
#else
    GTEST_SKIP() << "no vector path is expected on this processor";
#endif
}

// The path the processor's own list of features says is its fastest, read
// from the kernel's list of them (not from the compiler's test the engine
// uses): a feature named wrong there would leave a processor on a slower
// path, with every byte still right.
std::string expected_best_path()
{
#if defined(__x86_64__) && defined(__linux__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string word; words >> word;)
                flags.insert(word);
            break;
        }
    const auto all = [&](std::initializer_list<const char*> names) {
        return std::all_of(names.begin(), names.end(), [&](const char* name) { return flags.count(name) != 0; });
    };
    const bool sse4 = all({"ssse3", "sse4_1", "sse4_2", "pclmulqdq", "aes"});
    const bool avx2 = sse4 && all({"avx", "avx2", "bmi1", "bmi2", "fma", "f16c"});
    const bool avx3 = avx2 && all({"avx512f", "avx512vl", "avx512dq", "avx512bw"});
    const bool avx3_dl = avx3 && all({"vpclmulqdq", "avx512vbmi", "avx512_vbmi2", "vaes", "avx512_vnni",
                                      "avx512_bitalg", "avx512_vpopcntdq"});
    return avx3_dl ? "avx3_dl" : avx3 ? "avx3" : avx2 ? "avx2" : sse4 ? "sse4" : "plain";
#elif defined(__aarch64__)
    return "neon";
#elif defined(__wasm_simd128__)
    return "wasm";
#else
    return "";
#endif
}

TEST(MixerReference, ANewEngineTakesTheProcessorsFastestPath)
{
    if (std::getenv("ZEMBROL_MIXER") != nullptr)
        GTEST_SKIP() << "ZEMBROL_MIXER chooses the path";
    const std::string expected = expected_best_path();
    if (expected.empty())
        GTEST_SKIP() << "no list of this processor's features";
    EXPECT_EQ(mixer_path_name(best_mixer_path()), expected);
    EXPECT_EQ(mixer_path_name(mixer_paths().back()), expected);
    EXPECT_EQ(std::make_unique<Engine>()->mixer_path, best_mixer_path());
}
