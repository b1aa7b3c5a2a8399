// The mixer: how long the export is and how it is cut into chunks, when it
// ends, clipping, interpolation at buffer ends, and voices without buffers.
#include "engine/mix_voice.h"
#include "support/frames.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

TEST(Mixer, ExportLengthFollowsStepsLoopsAndChunks)
{
    Engine engine;
    struct Case {
        uint16_t step_ms;
        int32_t loop_start, loop_end, loop_count;
        uint32_t frames;        // frames in the whole export
    };
    const Case cases[] = {
        // 128 steps of 4411 frames: 17 full chunks and one of 7552.
        {100, 0, 64, 1, 564608},
        {100, 16, 64, 0, 282304},
        {100, 16, 64, 2, 705760},
        {125, 2, 5, 3, 14 * 5513},
        // 65535 ms: 65535 * 44100 is past the signed 32-bit range; the step
        // keeps its true length, 2890093 + 1 frames.
        {65535, -1, 1, 0, 2890094},
        // One frame per step: the end falls exactly after full chunks, and
        // the last full chunk says so.
        {0, 0, 32768, 0, 32768},
        {0, 0, 16384, 1, 32768},
        {0, 100, 32818, 1, 65536},
        // Loops that begin before step 0 or end at it still end.
        {1, -2, 3, 1, 8 * 45},
        {1, -10, -5, 3, 16 * 45},
        // Loops of one step or none: every wrap counts, and the export ends
        // at the first step after the wrap that exceeds the loop count.
        {1, 3, 4, 0, 4 * 45},
        {1, 3, 4, 2, 6 * 45},
        {1, 4, 4, 0, 4 * 45},
        {1, 4, 4, 2, 6 * 45},
        {1, 10, 4, 1, 5 * 45},
        {1, 0, 0, 0, 1 * 45},
        {1, 0, 0, 9, 10 * 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step_ms " << c.step_ms << ", loop " << c.loop_start
                                        << "-" << c.loop_end << ", loop count " << c.loop_count);
        TestSong data;
        data.step_ms = c.step_ms;
        data.loop_start = c.loop_start;
        data.loop_end = c.loop_end;
        load_test_song(engine, data);
        const RenderResult result = render_song(engine, c.loop_count, 100);
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.bytes.size(), 4ull * c.frames);
        EXPECT_EQ(engine.mixer.position, c.frames);
        EXPECT_EQ(song_length(engine), c.frames);  // known before rendering, exactly
        // Every call but the last fills a whole chunk, and the last ends the song.
        ASSERT_EQ(result.call_frames.size(), (c.frames + chunk_frames - 1) / chunk_frames);
        for (size_t call = 0; call + 1 < result.call_frames.size(); ++call)
            EXPECT_EQ(result.call_frames[call], 32768u) << "call " << call;
        EXPECT_EQ(result.call_frames.back(), (c.frames - 1) % chunk_frames + 1);
    }
}

TEST(Mixer, ClipsSumsSymmetricallyTo16Bits)
{
    Engine engine;
    struct Case {
        std::vector<int8_t> bytes;     // one voice per byte, constant sample
        std::vector<double> volumes;
        int16_t expected;
    };
    const Case cases[] = {
        {{127, 127, 117}, {1.0, 1.0, 0.5}, 32767},      // 40000
        {{-127, -127, -117}, {1.0, 1.0, 0.5}, -32767},  // -40000
        {{-128, -128}, {1.0, 1.0}, -32767},             // -32768 is never written
        {{127, 127, 2}, {1.0, 1.0, 0.99609375}, 32767}, // exactly 32767
        {{-127, -127, -2}, {1.0, 1.0, 0.99609375}, -32767},
        {{-127, -127, -2}, {1.0, 1.0, 0.9921875}, -32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.expected);
        TestSong data;
        data.step_ms = 1;
        data.loop_end = 2;
        load_test_song(engine, data);
        for (size_t v = 0; v < c.bytes.size(); ++v) {
            // Frequency 0: the voice stays at position 0 and adds its first
            // sample in every frame.
            MelodyVoice& voice = melody_voice(engine, 0, static_cast<int>(v), 0);
            voice.buffer[0] = c.bytes[v];
            build_lane_samples(voice);
            voice.playing = 1;
            voice.looping = 1;
            voice.volume = c.volumes[v];
        }
        const RenderResult result = render_song(engine, 0);
        ASSERT_EQ(result.bytes.size(), 2u * 45 * 4);
        for (size_t frame = 0; frame < 90; ++frame) {
            ASSERT_EQ(frame_sample(result.bytes, frame, 0), c.expected) << "frame " << frame;
            ASSERT_EQ(frame_sample(result.bytes, frame, 1), c.expected) << "frame " << frame;
        }
    }
}

TEST(Mixer, TruncatesTheInterpolatedValueBeforeVolumeAndPan)
{
    Engine engine;
    TestSong data;
    data.step_ms = 1;
    data.loop_end = 1;
    load_test_song(engine, data);
    MelodyVoice& voice = melody_voice(engine, 2, 0, 1);
    voice.buffer[0] = -1;
    voice.buffer[1] = 0;
    build_lane_samples(voice);
    voice.frequency = 9406;  // first frame reads at 0.21328...: -100.699...
    voice.playing = 1;
    voice.looping = 1;
    voice.volume = 0.9968784313725491;
    voice.right = 0.5;
    const RenderResult result = render_song(engine, 0);
    ASSERT_GE(result.bytes.size(), 4u);
    // -100 (toward zero, not -101) times the volume is -99.68..., then -99;
    // the right gain halves -99.68... to -49.8..., then -49.
    EXPECT_EQ(frame_sample(result.bytes, 0, 0), -99);
    EXPECT_EQ(frame_sample(result.bytes, 0, 1), -49);
}

TEST(Mixer, SkippedVoicesLandWhereMixingLeavesThem)
{
    // Seeks move all melody voices at once, short looping buffers side by
    // side and the rest alone; every voice must end bit for bit where mixing
    // the same frames leaves it, whatever its neighbours. Eleven voices: a
    // full group of eight and a partial one, among them wraps every few
    // frames, a position just below the end, a buffer too long for the
    // group, one that stops, one without a buffer, one not playing.
    struct Shape {
        uint32_t frequency, size;
        uint8_t playing, looping;
        double position;
    };
    const Shape shapes[] = {
        {44913, 64, 1, 1, 0.0},    {33487, 128, 1, 1, 5.25},  {56321, 8, 1, 1, 7.9},
        {130000, 8, 1, 1, 0.5},    {29011, 256, 1, 1, 255.99}, {44100, 64, 1, 1, 63.0},
        {50177, 2048, 1, 1, 1000.0}, {41000, 128, 1, 0, 2.0}, {39999, 0, 1, 1, 0.0},
        {47777, 64, 0, 1, 3.0},    {22050, 16, 1, 1, 15.75},
    };
    constexpr int count = sizeof shapes / sizeof shapes[0];
    std::vector<std::vector<int8_t>> buffers;
    MelodyVoice skipped[count], mixed[count];
    for (int v = 0; v < count; ++v) {
        buffers.emplace_back(std::max<uint32_t>(shapes[v].size, 1), int8_t{7});
        const Shape& s = shapes[v];
        skipped[v] = MelodyVoice{buffers.back().data(), s.frequency, s.size, s.playing, s.looping, s.position,
                                 1.0, 1.0, 1.0};
        mixed[v] = skipped[v];
    }
    std::vector<int32_t> sums;
    for (const int run : {1, 7, 4410, 100003}) {
        skip_melody_voices(skipped, count, run);
        sums.assign(2 * static_cast<size_t>(run), 0);
        for (MelodyVoice& voice : mixed)
            if (voice.playing)
                mix_melody_voice(voice, sums.data(), run);
        for (int v = 0; v < count; ++v) {
            SCOPED_TRACE(testing::Message() << "voice " << v << " after a run of " << run);
            EXPECT_EQ(std::memcmp(&skipped[v].position, &mixed[v].position, sizeof(double)), 0)
                << skipped[v].position << " against " << mixed[v].position;
            EXPECT_EQ(skipped[v].playing, mixed[v].playing);
        }
    }
}

TEST(Mixer, BufferEndsLoopStopOrKeepThePosition)
{
    // Four samples read at half-sample steps (22050 per second), left gain
    // 1.0 and right 0.5. Looping reads wrap toward the first sample; a
    // non-looping melody voice and a drum interpolate toward 0 and stop
    // at the end, adding nothing in that frame.
    const int8_t melody_bytes[4] = {10, 20, 30, 40};
    const uint8_t drum_bytes[4] = {138, 148, 158, 168};
    struct Case {
        const char* name;
        int kind;  // 0 looping melody, 1 non-looping melody, 2 drum
        std::vector<int32_t> left;
        double end_position;
        uint8_t end_playing;
    };
    const Case cases[] = {
        {"looping", 0, {1920, 2560, 3200, 3840, 4480, 5120, 3200, 1280, 1920, 2560}, 1.0, 1},
        {"non-looping", 1, {1920, 2560, 3200, 3840, 4480, 5120, 2560, 0, 0, 0}, 0.0, 0},
        {"drum", 2, {1920, 2560, 3200, 3840, 4480, 5120, 2560, 0, 0, 0}, 4.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int8_t melody_buffer[4];
        uint8_t drum_buffer[4];
        std::memcpy(melody_buffer, melody_bytes, 4);
        std::memcpy(drum_buffer, drum_bytes, 4);
        MelodyVoice melody{melody_buffer, 22050, 4, 1, static_cast<uint8_t>(c.kind == 0), 0.0, 1.0, 1.0, 0.5};
        DrumVoice drum{drum_buffer, 4, 22050, 1, 0.0, 1.0, 1.0, 0.5};
        std::vector<int32_t> sums(2 * c.left.size(), 0);
        if (c.kind == 2)
            mix_drum_voice(drum, sums.data(), static_cast<int>(c.left.size()));
        else
            mix_melody_voice(melody, sums.data(), static_cast<int>(c.left.size()));
        for (size_t f = 0; f < c.left.size(); ++f) {
            EXPECT_EQ(sums[2 * f], c.left[f]) << "frame " << f;
            EXPECT_EQ(sums[2 * f + 1], c.left[f] / 2) << "frame " << f;
        }
        EXPECT_EQ(c.kind == 2 ? drum.position : melody.position, c.end_position);
        EXPECT_EQ(c.kind == 2 ? drum.playing : melody.playing, c.end_playing);
    }
}

TEST(Mixer, VoicesWithoutBuffersAddNothingAndKeepANumberPosition)
{
    Engine engine;
    // Tracks 0 and 1 have no buffers; their notes start, repeat, are
    // released and start again, looping and one-shot. The drum slots have no
    // sounds either. A read of a missing buffer would crash.
    TestSong data;
    data.step_ms = 5;
    data.loop_start = 2;
    data.loop_end = 12;
    data.tracks[0].wave_index = 100;
    data.tracks[1].wave_index = 255;
    data.tracks[1].one_shot = 1;
    for (int t = 0; t < 2; ++t)
        data.tracks[t].notes = {{0, 40, 3, 200, 2}, {1, 40, 3}, {3, 90, 1, 255, 10}, {6, 5, 2}, {9, 40, 9}};
    data.tracks[8].notes = {{0, 50}, {3, 60, 0, 100, 4}};
    load_test_song(engine, data);
    const RenderResult result = render_song(engine, 2);
    ASSERT_TRUE(result.ended);
    ASSERT_EQ(result.bytes.size(), 32u * 221 * 4);
    for (size_t i = 0; i < result.bytes.size(); ++i)
        ASSERT_EQ(result.bytes[i], 0) << "byte " << i;
    for (int t = 0; t < 2; ++t) {
        for (int octave = 0; octave < octave_count; ++octave) {
            for (int twin = 0; twin < 2; ++twin) {
                const double position = melody_voice(engine, t, octave, twin).position;
                EXPECT_FALSE(std::isnan(position)) << "track " << t << " octave " << octave;
                EXPECT_EQ(position, 0.0) << "track " << t << " octave " << octave;
            }
        }
    }
    // The last pass ends holding key 40 (octave 3) from step 9.
    EXPECT_EQ(melody_voice(engine, 0, 3, engine.playback.twin[0]).playing, 1)
        << "a looping voice stays playing";
    EXPECT_EQ(melody_voice(engine, 1, 3, engine.playback.twin[1]).playing, 0)
        << "a one-shot voice stops at once";
    EXPECT_EQ(engine.drum_voices[0].playing, 0);
}

TEST(Mixer, VoicesOutsideTheLanesRangeMixAsOnThePlainPath)
{
    // Voices no song makes, set by hand: a looping voice that moves more
    // than its whole buffer a frame (the wrap needs fmod), one that starts
    // past its end, and a drum that starts past its end, beside an ordinary
    // looping voice. Every path must treat them as the plain loop does.
    struct Setup {
        int octave;
        uint32_t frequency;
        double position;
        uint8_t looping;
    };
    const Setup setups[] = {{7, 1000000, 3.5, 1}, {6, 30000, 40.0, 0}, {3, 20000, 5.25, 1},
                            {5, 90000, 0.0, 1}};
    std::vector<uint8_t> plain_bytes;
    std::vector<double> plain_positions;
    for (MixerPath path : mixer_paths()) {
        SCOPED_TRACE(mixer_path_name(path));
        Engine engine;
        TestSong data;
        data.step_ms = 5;
        data.loop_end = 4;
        load_test_song(engine, data, {300});
        engine.mixer_path = path;
        for (const Setup& setup : setups) {
            MelodyVoice& voice = melody_voice(engine, 0, setup.octave, 0);
            voice.frequency = setup.frequency;
            voice.position = setup.position;
            voice.looping = setup.looping;
            voice.playing = 1;
        }
        DrumVoice& drum = engine.drum_voices[0];
        drum.frequency = 8000;
        drum.position = 301.0;
        drum.volume = drum.left = drum.right = 1.0;
        drum.playing = 1;
        const RenderResult result = render_song(engine, 0);
        ASSERT_TRUE(result.ended);
        std::vector<double> positions;
        for (const Setup& setup : setups)
            positions.push_back(melody_voice(engine, 0, setup.octave, 0).position);
        positions.push_back(drum.position);
        if (path == MixerPath::plain) {
            plain_bytes = result.bytes;
            plain_positions = positions;
            size_t loud = 0;
            for (size_t frame = 0; frame < result.bytes.size() / 4; ++frame)
                loud += frame_sample(result.bytes, frame, 0) != 0;
            EXPECT_GT(loud, result.bytes.size() / 8) << "the voices should sound";
        } else {
            EXPECT_EQ(first_frame_difference(plain_bytes, result.bytes), "");
            EXPECT_EQ(positions, plain_positions);
        }
    }
}

TEST(Mixer, VoicesFasterThanAnySongsMixAsOnThePlainPath)
{
    // Set by hand, faster than any note makes them: drums whose 16 frames
    // span 80 to 960 samples and looping and one-shot melody voices that
    // move 0.4 of their buffer or 8.5 samples a frame, beside voices of
    // ordinary speed, at pans of 1.0 and below. The lane kernels fetch
    // these from the widest windows or one sample at a time; some stop
    // within a block.
    struct Setup {
        double advance;  // samples a frame; 0.0: 0.4 of the buffer
        double position;
        uint8_t looping;
    };
    const Setup melody_setups[] = {{0.0, 1.5, 1}, {8.5, 0.25, 0}, {2.9, 3.0, 0}, {0.3, 7.75, 1}};
    const int octaves[] = {0, 1, 4, 7};
    const double drum_advances[] = {5.0, 9.0, 60.0, 0.7, 7.4};
    const double pans[][2] = {{1.0, 1.0}, {0.5, 1.0}, {1.0, 0.25}, {0.75, 0.5}, {1.0, 1.0}};
    std::vector<uint8_t> plain_bytes;
    std::vector<double> plain_positions;
    for (MixerPath path : mixer_paths()) {
        SCOPED_TRACE(mixer_path_name(path));
        Engine engine;
        TestSong data;
        data.step_ms = 23;  // 1014 frames a step: blocks and steps never align
        data.loop_end = 3;
        data.tracks[0].wave_index = 17;
        load_test_song(engine, data, {20000, 20000, 20000, 3000, 20000});
        engine.mixer_path = path;
        std::vector<double> positions;
        for (int n = 0; n < 4; ++n) {
            MelodyVoice& voice = melody_voice(engine, 0, octaves[n], 0);
            const Setup& setup = melody_setups[n];
            ASSERT_GE(voice.size, 8u);
            const double advance = setup.advance == 0.0 ? 0.4 * voice.size : setup.advance;
            voice.frequency = static_cast<uint32_t>(advance * output_rate);
            voice.position = setup.position;
            voice.looping = setup.looping;
            voice.volume = 1.0 - 0.125 * n;
            voice.left = pans[n][0];
            voice.right = pans[n][1];
            voice.playing = 1;
        }
        for (int n = 0; n < 5; ++n) {
            DrumVoice& drum = engine.drum_voices[n];
            drum.frequency = static_cast<uint32_t>(drum_advances[n] * output_rate);
            drum.position = 0.5 * n;
            drum.volume = 0.9;
            drum.left = pans[n][1];
            drum.right = pans[n][0];
            drum.playing = 1;
        }
        const RenderResult result = render_song(engine, 0);
        ASSERT_TRUE(result.ended);
        for (int n = 0; n < 4; ++n)
            positions.push_back(melody_voice(engine, 0, octaves[n], 0).position);
        for (int n = 0; n < 5; ++n)
            positions.push_back(engine.drum_voices[n].position);
        if (path == MixerPath::plain) {
            plain_bytes = result.bytes;
            plain_positions = positions;
            size_t loud = 0;
            for (size_t frame = 0; frame < result.bytes.size() / 4; ++frame)
                loud += frame_sample(result.bytes, frame, 1) != 0;
            EXPECT_GT(loud, result.bytes.size() / 8) << "the voices should sound";
        } else {
            EXPECT_EQ(first_frame_difference(plain_bytes, result.bytes), "");
            EXPECT_EQ(positions, plain_positions);
        }
    }
}
