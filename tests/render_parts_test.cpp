// zembrol-render's parts as functions: the engine's fade, its wraps, option
// reading and track names.
#include "app/render/export_length.h"
#include "engine/mixer.h"
#include "support/frames.h"
#include "app/render/render_options.h"
#include "app/render/track_names.h"
#include "song/song_timing.h"
#include "support/render.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

TEST(Fade, FallsFromFullToSilenceAndNeverRises)
{
    for (const uint64_t length : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{44100}, uint64_t{441000}}) {
        SCOPED_TRACE(length);
        EXPECT_LT(fade_gain(0, length), 1.0);
        EXPECT_EQ(fade_gain(length - 1, length), 0.0);
        for (uint64_t i = 1; i < length; ++i)
            ASSERT_LE(fade_gain(i, length), fade_gain(i - 1, length)) << i;
    }
    // The documented points of the curve.
    EXPECT_NEAR(fade_gain(49999, 100000), 0.25, 1e-4);   // -12 dB half-way
    EXPECT_NEAR(fade_gain(74999, 100000), 0.0625, 1e-4); // -24 dB at three quarters
    EXPECT_GT(fade_gain(44099, 44100 * 10), 0.8);        // a tenth in: still near full
}

// The engine's fade: the song plays on past its plain end, each sample of
// the fade is the unfaded sample times its frame's gain truncated toward
// zero, and the song ends with the fade, whatever the piece sizes.
TEST(Fade, ScalesEachSampleOfThePlayedOnSongTowardZero)
{
    const auto plain_engine = engine_with_song("examples/demo.org");
    const std::vector<uint8_t> played_on = render_in_pieces(*plain_engine, 2, {chunk_frames});
    const uint64_t end = static_cast<uint64_t>(wrap_frame(plain_engine->song.step_ms, plain_engine->song.loop_start,
                                                          plain_engine->song.loop_end, 2));
    const uint64_t fade = 3 * 44100 + 17;
    ASSERT_GE(played_on.size() / bytes_per_frame, end + fade);

    const auto engine = engine_with_song("examples/demo.org");
    engine->fade_frames = fade;
    const std::vector<uint8_t> faded = render_in_pieces(*engine, 1, {4410, 1, 32768});
    ASSERT_EQ(faded.size(), (end + fade) * bytes_per_frame);
    EXPECT_EQ(first_frame_difference(std::vector<uint8_t>(played_on.begin(), played_on.begin() + end * bytes_per_frame),
                                     std::vector<uint8_t>(faded.begin(), faded.begin() + end * bytes_per_frame)),
              "");
    int changed = 0;
    for (uint64_t f = 0; f < fade; ++f)
        for (int channel = 0; channel < 2; ++channel) {
            const int16_t before = frame_sample(played_on, end + f, channel);
            const int16_t after = frame_sample(faded, end + f, channel);
            ASSERT_EQ(after, static_cast<int16_t>(before * fade_gain(f, fade))) << f;
            changed += after != before;
        }
    EXPECT_GT(changed, 0);
    EXPECT_EQ(frame_sample(faded, end + fade - 1, 0), 0);
}

// An engine holding a song of one note on the first track, with the given
// step time and loop; null (with a test failure) if it doesn't load.
static std::unique_ptr<Engine> one_note_song(uint16_t step_ms, int32_t loop_start, int32_t loop_end)
{
    TestSong data;
    data.step_ms = step_ms;
    data.loop_start = loop_start;
    data.loop_end = loop_end;
    data.tracks[0].notes = {{0, 40, 3}};
    const std::vector<uint8_t> bytes = song_bytes(data);
    auto engine = std::make_unique<Engine>();
    const Result loaded = load_song_from_memory(*engine, shipped_instruments(), bytes.data(), bytes.size());
    EXPECT_TRUE(loaded.ok) << loaded.message;
    return loaded.ok ? std::move(engine) : nullptr;
}

// wrap_frame must be where the engine's counters say the wrap happened:
// after exactly that many frames a step is due, and it is loop_start's.
// (The length an export plans with is zembrol_length's, checked against
// the frames rendered by the C contract test.)
TEST(WrapFrame, IsWhereTheEngineWraps)
{
    struct Case {
        uint16_t step_ms;
        int32_t loop_start, loop_end;
    };
    const Case cases[] = {
        {1, 0, 4},  {10, 2, 9}, {0, 0, 5},   // a step of one frame
        {3, 3, 3},                           // a loop of no steps
        {2, 6, 4},                           // a loop starting past its end
        {2, -3, 2},                          // a loop starting before the song
        {2, 0, 0},  {1000, 0, 2},            // steps longer than a chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step_ms << " ms, loop " << c.loop_start << "-" << c.loop_end);
        const std::unique_ptr<Engine> engine = one_note_song(c.step_ms, c.loop_start, c.loop_end);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(wrap_frame(c.step_ms, c.loop_start, c.loop_end, 0), 0);
        std::vector<uint8_t> piece(static_cast<size_t>(chunk_frames) * bytes_per_frame);
        int64_t done = 0;
        for (int32_t wraps = 1; wraps <= 3; ++wraps) {
            const int64_t at = wrap_frame(c.step_ms, c.loop_start, c.loop_end, wraps);
            while (done < at) {
                const int asked = static_cast<int>(std::min<int64_t>(chunk_frames, at - done));
                engine->loop_count = 99;
                const ChunkResult rendered = render_chunk(*engine, piece.data(), asked);
                ASSERT_EQ(rendered.frames, asked);
                done += rendered.frames;
            }
            EXPECT_EQ(engine->mixer.step_countdown, 0);
            EXPECT_EQ(engine->playback.current_step, c.loop_start);
        }
    }
}

// The timeline's formulas agree with one another: each pass's loop_start
// begins at its wrap, step_at_frame names the step step_frame placed at
// every frame of it, and nothing is placed where no pass plays it.
TEST(SongTiming, StepsWrapsAndFramesAreOneTimeline)
{
    struct Case {
        uint16_t step_ms;
        int32_t loop_start, loop_end;
        double tempo;
    };
    const Case cases[] = {
        {10, 2, 9, 1.0}, {10, 2, 9, 1.5}, {0, 0, 5, 1.0},  // a step of one frame
        {3, 3, 3, 1.0},                                   // a loop of no steps
        {2, 6, 4, 0.5},                                   // a loop starting past its end
        {2, 0, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step_ms << " ms, loop " << c.loop_start << "-" << c.loop_end
                                        << ", tempo " << c.tempo);
        const SongTiming timing = song_timing(c.step_ms, c.loop_start, c.loop_end, c.tempo);
        EXPECT_EQ(timing.step_frames, step_frames_at(c.step_ms, c.tempo));
        for (int64_t pass = 0; pass <= 3; ++pass) {
            const int32_t first = pass == 0 ? 0 : c.loop_start;
            if (pass > 0) {
                EXPECT_EQ(step_frame(timing, first, pass), wrap_frame(timing, pass));
                uint64_t within = 0;
                ASSERT_TRUE(wrap_frame_within(timing, static_cast<uint64_t>(pass), within));
                EXPECT_EQ(within, static_cast<uint64_t>(wrap_frame(timing, pass)));
                EXPECT_EQ(next_wrap(timing, within - 1), within);
                EXPECT_EQ(next_wrap(timing, within), within + static_cast<uint64_t>(pass_frames(timing)));
            }
            const int64_t end = wrap_frame(timing, pass + 1);
            int32_t step = first;
            for (int64_t frame = wrap_frame(timing, pass); frame < end; frame += timing.step_frames, ++step) {
                ASSERT_EQ(step_frame(timing, step, pass), frame) << "step " << step << " of pass " << pass;
                ASSERT_EQ(step_at_frame(timing, static_cast<uint64_t>(frame + timing.step_frames - 1)), step);
            }
            EXPECT_EQ(step_frame(timing, step, pass), -1) << "one step past pass " << pass;
            EXPECT_EQ(step_frame(timing, first - 1, pass), -1);
        }
        uint64_t beyond = 0;
        EXPECT_FALSE(wrap_frame_within(timing, uint64_t{1} << 62, beyond));
    }
}

TEST(SplitLoop, NamesThePartsBeforeTheExtension)
{
    struct Case {
        const char* path;
        const char* intro;
    };
    const Case cases[] = {
        {"song.ogg", "song-intro.ogg"},
        {"out/a.b.flac", "out/a.b-intro.flac"},
        {"bare", "bare-intro"},
        {"dir.x/bare", "dir.x/bare-intro"},   // a dot in a folder is no extension
        {".hidden", ".hidden-intro"},         // nor is a leading dot
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_loop_path(c.path, "intro"), c.intro) << c.path;
    EXPECT_EQ(split_loop_path("song.wav", "loop"), "song-loop.wav");
}

TEST(TrackNames, NameAndParseEveryTrack)
{
    for (int t = 0; t < 16; ++t) {
        uint16_t mask = 0;
        EXPECT_TRUE(add_tracks(track_name(t), mask).ok);
        EXPECT_EQ(mask, 1u << t) << track_name(t);
    }
    struct Case {
        const char* list;
        uint16_t mask;  // 0: refused
    };
    const Case cases[] = {
        {"m1,d1", 0x0101},  {"M2-m4", 0x000E}, {"d1-d8", 0xFF00}, {" m8 , d8 ", 0x8080},
        {"m0", 0},          {"d9", 0},         {"x1", 0},         {"m3-d2", 0},  // ranges stay in one kind
        {"m4-m2", 0},       {"", 0},           {"m1,", 0},        {"1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        uint16_t mask = 0;
        const Result read = add_tracks(c.list, mask);
        if (c.mask == 0) {
            EXPECT_FALSE(read.ok);
            EXPECT_NE(read.message, "");
            EXPECT_EQ(read.kind, FailureKind::argument);
            EXPECT_EQ(mask, 0u) << "a refused list adds nothing";
        } else {
            EXPECT_TRUE(read.ok) << read.message;
            EXPECT_EQ(mask, c.mask);
        }
    }
}

namespace {

OptionsOutcome parse(std::vector<const char*> words, RenderOptions& options)
{
    words.insert(words.begin(), "zembrol-render");
    return parse_render_options(static_cast<int>(words.size()), words.data(), options);
}

}  // namespace

TEST(RenderOptions, ReadWhatTheUserMeant)
{
    RenderOptions options;
    ASSERT_TRUE(parse({"a.org"}, options).proceed);
    EXPECT_EQ(options.loop_count, 1);
    EXPECT_EQ(options.format, AudioFormat::raw);
    EXPECT_EQ(options.track_mask, 0xFFFF);
    EXPECT_EQ(output_paths(options), std::vector<std::string>{"export.raw"});

    options = {};
    ASSERT_TRUE(parse({"--loops=3", "--fade", "2.5", "-o", "x/{name}-{loops}.{ext}", "-f", "FLAC", "dir/a.b.org",
                       "--solo", "m1-m3,d2", "--mute=m2", "b.org"},
                      options)
                    .proceed);
    EXPECT_EQ(options.loop_count, 3);
    EXPECT_EQ(options.fade_seconds, 2.5);
    EXPECT_EQ(options.format, AudioFormat::flac);
    EXPECT_EQ(options.track_mask, 0x0205);
    EXPECT_EQ(output_paths(options), (std::vector<std::string>{"x/a.b-3.flac", "x/b-3.flac"}));

    options = {};
    ASSERT_TRUE(parse({"--output-dir", "out", "a.org", "b.org", "-f", "ogg", "-q", "4"}, options).proceed);
    EXPECT_EQ(options.quality, 4.0);
    EXPECT_EQ(output_paths(options), (std::vector<std::string>{"out/a.ogg", "out/b.ogg"}));

    options = {};
    ASSERT_TRUE(parse({"-o", "song.MP3", "a.org"}, options).proceed);
    EXPECT_EQ(options.format, AudioFormat::mp3);

    options = {};
    ASSERT_TRUE(parse({"a.org", "--loop-points", "--split-loop", "-o", "a.flac"}, options).proceed);
    EXPECT_TRUE(options.loop_points);
    EXPECT_TRUE(options.split_loop);
    options = {};
    ASSERT_TRUE(parse({"--info", "--json"}, options).proceed);  // no song: the data places
    EXPECT_TRUE(options.info && options.json);

    const OptionsOutcome help = parse({"--help"}, options);
    EXPECT_FALSE(help.proceed);
    EXPECT_EQ(help.exit_status, 0);
    const OptionsOutcome wrong = parse({"a.org", "--jobs", "0"}, options);
    EXPECT_FALSE(wrong.proceed);
    EXPECT_EQ(wrong.exit_status, 2);
    EXPECT_NE(wrong.err_text.find("--jobs"), std::string::npos) << wrong.err_text;
}
