// A render split over engines that seek to its segments, read back in
// order: the frames of one engine's render, whatever the segments, the
// pieces read and the settings.
#include "app/render/split_render.h"

#include <gtest/gtest.h>
#include <zembrol.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Settings {
    const char* song;
    int loops;
    uint64_t fade;
    uint16_t mask;
    double gain;
    int rate;
};

struct Engine {
    zembrol_data* data = nullptr;
    zembrol_engine* engine = nullptr;

    explicit Engine(const Settings& s)
    {
        EXPECT_EQ(zembrol_data_load(ZEMBROL_SOURCE_DIR "/data", &data), ZEMBROL_OK);
        EXPECT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
        EXPECT_EQ(zembrol_load_song_file(engine, s.song), ZEMBROL_OK);
        EXPECT_EQ(zembrol_set_output_rate(engine, s.rate), ZEMBROL_OK);
        EXPECT_EQ(zembrol_set_track_mask(engine, s.mask), ZEMBROL_OK);
        EXPECT_EQ(zembrol_set_loop_count(engine, s.loops), ZEMBROL_OK);
        EXPECT_EQ(zembrol_set_fade(engine, s.fade), ZEMBROL_OK);
        EXPECT_EQ(zembrol_set_master_gain(engine, s.gain), ZEMBROL_OK);
    }
    ~Engine()
    {
        zembrol_engine_free(engine);
        zembrol_data_free(data);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int64_t length() const
    {
        uint64_t frames = 0;
        EXPECT_EQ(zembrol_length(engine, &frames), ZEMBROL_OK);
        return static_cast<int64_t>(frames);
    }
};

// Every byte of a render of frames frames, in pieces of piece frames: the
// mix (16-bit or float), then each wanted track's floats.
struct Rendered {
    std::vector<uint8_t> mix;
    std::vector<float> tracks[ZEMBROL_TRACKS];
    bool ended = false;
};

template <typename Next>
Rendered render_all(SplitKind kind, const bool wanted[ZEMBROL_TRACKS], int64_t frames, int piece, Next next)
{
    Rendered all;
    const size_t frame_bytes = kind == SplitKind::float_mix ? 8 : 4;
    std::vector<uint8_t> mix(frame_bytes * static_cast<size_t>(piece));
    std::vector<float> samples(static_cast<size_t>(ZEMBROL_TRACKS) * 2 * static_cast<size_t>(piece));
    float* tracks[ZEMBROL_TRACKS] = {};
    for (int t = 0; t < ZEMBROL_TRACKS; ++t)
        if (kind == SplitKind::mix_tracks && wanted[t])
            tracks[t] = samples.data() + static_cast<size_t>(t) * 2 * static_cast<size_t>(piece);
    for (int64_t done = 0; done < frames && !all.ended;) {
        int count = 0;
        int ended = 0;
        const int asked = static_cast<int>(std::min<int64_t>(piece, frames - done));
        if (!next(mix.data(), tracks, asked, &count, &ended))
            return all;
        all.mix.insert(all.mix.end(), mix.begin(), mix.begin() + static_cast<ptrdiff_t>(frame_bytes * count));
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            if (tracks[t] != nullptr)
                all.tracks[t].insert(all.tracks[t].end(), tracks[t], tracks[t] + 2 * count);
        all.ended = ended != 0;
        done += count;
    }
    return all;
}

// oneshot.org with its loop section cut to the last 16 steps of the 160:
// an intro of 144 steps, longer than two passes.
std::string long_intro_song()
{
    std::ifstream in(ZEMBROL_SOURCE_DIR "/examples/oneshot.org", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes[14], char(160));  // the loop's end, little-endian at 14
    bytes[10] = char(144);            // its start, at 10
    const std::string path = testing::TempDir() + "/split_render_long_intro.org";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

// Segments cut at frames no chunk or step lines up with, read in pieces
// that straddle them; a window of segments reused many times over (the
// demo at --loops 1 is ten segments of the mix); the tracks apart, the
// float mix, a fade, a mask, a gain and another rate; a loop whose later
// passes one engine copies: left to one engine when the intro is long, and
// not split at all when it is short (the export's engine is faster alone),
// but split where the frames are floats or tracks, which are never copied.
TEST(SplitRender, GivesTheFramesOfOneEngineInOrder)
{
    const char* demo = ZEMBROL_SOURCE_DIR "/examples/demo.org";
    const char* oneshot = ZEMBROL_SOURCE_DIR "/examples/oneshot.org";
    const std::string long_intro_path = long_intro_song();
    const char* long_intro = long_intro_path.c_str();
    const bool some_tracks[ZEMBROL_TRACKS] = {true, false, true, false, false, false, false, false,
                                              true, false, false, false, false, false, false, true};
    struct Case {
        Settings settings;
        SplitKind kind;
        int jobs;
        int piece;
        int64_t extra;       // frames asked for past the song's end
        bool alone = false;  // the engine renders faster on its own: nothing split
    };
    const Case cases[] = {
        {{demo, 1, 0, 0xffff, 1.0, 44100}, SplitKind::mix, 3, 1000, 0},
        {{demo, 0, 200000, 0xffff, 1.0, 44100}, SplitKind::mix, 4, 32768, 0},
        {{oneshot, 2, 0, 0x0f0f, 1.0, 44100}, SplitKind::mix, 2, 777, 0},
        {{oneshot, 1, 50000, 0xffff, 1.7, 44100}, SplitKind::mix_tracks, 3, 4096, 0},
        {{oneshot, 0, 0, 0xffff, 0.5, 44100}, SplitKind::float_mix, 4, 5000, 0},
        {{oneshot, 0, 30000, 0xff7f, 1.0, 48000}, SplitKind::mix, 5, 3001, 0},
        // Past the fourth wrap the tail is one engine's, copying the passes
        // of the loop it proved, where the intro is long (on two jobs the
        // export's engine does it all); with a short intro one engine
        // renders it all.
        {{long_intro, 6, 70000, 0xffff, 1.0, 44100}, SplitKind::mix, 4, 30000, 0},
        {{long_intro, 6, 0, 0xffff, 1.0, 44100}, SplitKind::mix, 2, 30000, 0, true},
        {{oneshot, 6, 70000, 0xffff, 1.0, 44100}, SplitKind::mix, 4, 30000, 0, true},
        {{oneshot, 5, 0, 0xfffe, 0.8, 44100}, SplitKind::float_mix, 3, 32768, 0},
        {{oneshot, 5, 0, 0xfffe, 0.8, 44100}, SplitKind::float_mix, 2, 32768, 0},
        {{oneshot, 5, 0, 0xffff, 1.0, 44100}, SplitKind::mix, 2, 9999, 0, true},
        {{oneshot, 5, 0, 0xffff, 1.0, 44100}, SplitKind::mix_tracks, 2, 9999, 0},
        // Asked for more than the song: the frames stop at its end, ended.
        {{oneshot, 0, 0, 0xffff, 1.0, 44100}, SplitKind::mix, 3, 10000, 123457},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings.song) + " loops " + std::to_string(c.settings.loops) + " jobs " +
                     std::to_string(c.jobs));
        Engine one(c.settings);
        Engine many(c.settings);
        const int64_t length = one.length();
        const int64_t asked = length + c.extra;
        const Rendered expected = render_all(c.kind, some_tracks, asked, c.piece,
                                             [&](void* mix, float* const* tracks, int n, int* count, int* ended) {
                                                 const zembrol_result r =
                                                     c.kind == SplitKind::float_mix
                                                         ? zembrol_render_float(one.engine, static_cast<float*>(mix), n,
                                                                                count, ended)
                                                     : c.kind == SplitKind::mix_tracks
                                                         ? zembrol_render_tracks(one.engine, mix, tracks, n, count, ended)
                                                         : zembrol_render(one.engine, mix, n, count, ended);
                                                 return r == ZEMBROL_OK;
                                             });
        ASSERT_EQ(static_cast<int64_t>(expected.mix.size()), length * (c.kind == SplitKind::float_mix ? 8 : 4));
        Result started;
        auto split = start_split_render(many.data, many.engine, c.settings.song, c.jobs, c.kind, some_tracks, asked,
                                        started);
        ASSERT_TRUE(started.ok) << started.message;
        if (c.alone) {
            EXPECT_FALSE(split);
            continue;
        }
        ASSERT_TRUE(split);
        const Rendered joined = render_all(c.kind, some_tracks, asked, c.piece,
                                           [&](void* mix, float* const* tracks, int n, int* count, int* ended) {
                                               SplitPiece piece;
                                               const Result r = read_split_render(*split, n, piece);
                                               EXPECT_TRUE(r.ok) << r.message;
                                               EXPECT_LE(piece.frames, n);
                                               *count = piece.frames;
                                               *ended = piece.ended ? 1 : 0;
                                               if (piece.frames == 0)
                                                   return r.ok;
                                               if (c.kind == SplitKind::float_mix)
                                                   std::memcpy(mix, piece.floats, 8 * size_t(piece.frames));
                                               else
                                                   std::memcpy(mix, piece.mix, 4 * size_t(piece.frames));
                                               for (int t = 0; t < ZEMBROL_TRACKS; ++t)
                                                   if (tracks[t] != nullptr)
                                                       std::memcpy(tracks[t], piece.tracks[t],
                                                                   8 * size_t(piece.frames));
                                               return r.ok;
                                           });
        EXPECT_TRUE(joined.mix == expected.mix) << "the joined mix differs from one engine's";
        for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
            EXPECT_TRUE(joined.tracks[t] == expected.tracks[t]) << "track " << t;
            if (c.kind == SplitKind::mix_tracks && some_tracks[t]) {
                EXPECT_EQ(static_cast<int64_t>(joined.tracks[t].size()), 2 * length) << "track " << t;
            }
        }
        if (c.extra > 0) {
            EXPECT_TRUE(joined.ended);
        }
        // The export's engine, the scout at 44100, stands where it stood.
        split.reset();
        uint64_t at = 1;
        EXPECT_EQ(zembrol_position(many.engine, &at), ZEMBROL_OK);
        EXPECT_EQ(at, 0u);
    }
}

// The segments are the song's from its first frame even where the
// export's engine stood further on, and it is put back there.
TEST(SplitRender, StartsAtTheSongsFirstFrameWhereverTheEngineStood)
{
    const Settings settings{ZEMBROL_SOURCE_DIR "/examples/oneshot.org", 0, 0, 0xffff, 1.0, 44100};
    Engine one(settings);
    Engine many(settings);
    const int64_t length = one.length();
    const auto from_one = [&](void* mix, float* const*, int n, int* count, int* ended) {
        return zembrol_render(one.engine, mix, n, count, ended) == ZEMBROL_OK;
    };
    const Rendered expected = render_all(SplitKind::mix, nullptr, length, 4096, from_one);
    constexpr uint64_t stood = 12345;
    ASSERT_EQ(zembrol_seek(many.engine, stood), ZEMBROL_OK);
    Result started;
    auto split = start_split_render(many.data, many.engine, settings.song, 3, SplitKind::mix, nullptr, length, started);
    ASSERT_TRUE(split) << started.message;
    const Rendered joined = render_all(SplitKind::mix, nullptr, length, 4096,
                                       [&](void* mix, float* const*, int n, int* count, int* ended) {
                                           SplitPiece piece;
                                           const Result r = read_split_render(*split, n, piece);
                                           EXPECT_TRUE(r.ok) << r.message;
                                           if (piece.frames > 0)
                                               std::memcpy(mix, piece.mix, 4 * size_t(piece.frames));
                                           *count = piece.frames;
                                           *ended = piece.ended ? 1 : 0;
                                           return r.ok;
                                       });
    EXPECT_TRUE(joined.mix == expected.mix) << "the joined mix differs from one engine's";
    split.reset();
    uint64_t at = 0;
    EXPECT_EQ(zembrol_position(many.engine, &at), ZEMBROL_OK);
    EXPECT_EQ(at, stood);
}

// An engine that can't load the song fails the read with the engine's
// message before the song's end, and the others stop: nothing waits for
// ever (the export's own engine, which holds the song, may have given the
// first segment). The export's engine is put back where it stood.
TEST(SplitRender, AnEngineThatFailsFailsTheRead)
{
    Engine engine({ZEMBROL_SOURCE_DIR "/examples/oneshot.org", 0, 0, 0xffff, 1.0, 44100});
    Result started;
    auto split = start_split_render(engine.data, engine.engine, "/nonexistent/song.org", 3, SplitKind::mix, nullptr,
                                    engine.length(), started);
    ASSERT_TRUE(split) << started.message;
    SplitPiece piece;
    Result read;
    int64_t frames = 0;
    while (read.ok && !piece.ended) {
        read = read_split_render(*split, 1000, piece);
        frames += piece.frames;
    }
    EXPECT_FALSE(read.ok);
    EXPECT_NE(read.message.find("/nonexistent/song.org"), std::string::npos) << read.message;
    EXPECT_LT(frames, engine.length());
    split.reset();
    uint64_t at = 1;
    EXPECT_EQ(zembrol_position(engine.engine, &at), ZEMBROL_OK);
    EXPECT_EQ(at, 0u);
}

// A batch of fewer songs than engines: the long songs take the engines
// left, the short ones keep one each.
TEST(SplitRender, ABatchGivesTheLongSongsTheEnginesLeft)
{
    const struct Case {
        std::vector<uint64_t> lengths;
        int engines;
        std::vector<int> counts;
    } cases[] = {
        {{1000}, 4, {4}},
        {{100, 4000000, 200}, 4, {1, 2, 1}},           // the long song last but one
        {{100, 4000000, 200}, 8, {1, 6, 1}},
        {{4000000, 4000000}, 5, {3, 2}},               // a tie: the earlier song first
        {{3000000, 1000000}, 4, {3, 1}},               // 1.5 million an engine, not 1 million
        {{3000000, 2000000}, 5, {3, 2}},
        {{0, 0, 500}, 6, {1, 1, 4}},                   // songs that didn't load count as none
        {{10, 20, 30}, 3, {1, 1, 1}},                  // nothing left over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lengths.size() << " songs on " << c.engines);
        EXPECT_EQ(share_engines(c.lengths, c.engines), c.counts);
    }
}
