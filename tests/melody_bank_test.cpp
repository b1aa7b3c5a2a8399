// The melody voice bank: the waveform file, per-octave buffers, frequencies.
#include "engine/engine.h"
#include "support/files.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Checks how melody voices get their sound: waveform bytes are read from Wave100.dat into
// InstrumentData, loading a song cuts each track's waveform into buffers per octave and twin, and
// set_melody_frequency then replaces the zero frequency those voices start with. The voice tests
// load a song first, then read voices back by track, octave and twin, comparing samples with
// test_waveform_sample. Each test builds its own data or engine, so they share no state.
TEST(MelodyBank, LoadsTheWaveformFileAndZeroesWhatAShortFileLacks)
{
    ScratchDir dir;
    const std::string folder = dir.path.string() + "/";
    std::vector<uint8_t> bytes(waveform_count * waveform_length);
    // 13 is odd, so the 256 bytes of a waveform all differ, and i >> 8 shifts each waveform by one
    // more: waveform 0 starts at 0, waveform 1 at 3328 + 1, which is 1 as a byte. A load at the
    // wrong offset can't match.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    write_file(dir.file("Wave100.dat"), bytes);
    InstrumentData data;
    std::memset(data.waveforms, 0x55, sizeof data.waveforms);
    ASSERT_TRUE(load_instrument_data(data, folder).ok);
    EXPECT_EQ(std::memcmp(data.waveforms, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(data.data_folder, folder);

    // 300 bytes: waveform 0 and part of 1, then zeros, never what was there.
    bytes.resize(300);
    write_file(dir.file("Wave100.dat"), bytes);
    // Filled again because the first load left a full set of waveforms behind; a tail that isn't
    // cleared now shows up as nonzero.
    std::memset(data.waveforms, 0x55, sizeof data.waveforms);
    ASSERT_TRUE(load_instrument_data(data, folder).ok);
    EXPECT_EQ(std::memcmp(data.waveforms, bytes.data(), bytes.size()), 0);
    for (size_t i = bytes.size(); i < sizeof data.waveforms; ++i)
        ASSERT_EQ(data.waveforms[i], 0) << "byte " << i;
}

TEST(MelodyBank, AMissingWaveformFileIsRefusedWithItsPath)
{
    ScratchDir dir;
    // The relative folder below resolves inside the empty scratch directory, so the file is sure
    // to be missing and the message has a fixed path. Declared after dir, so it is destroyed
    // first.
    WorkingDirectory inside(dir.path);
    InstrumentData data;
    const Result result = load_instrument_data(data, "data/");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Couldn't open data/Wave100.dat");
}

TEST(MelodyBank, BuildsOnePeriodPerOctaveOrOneShotRepeats)
{
    Engine engine;
    // One period is 256 / step samples: 256 / 2 = 128 at octave 2, 256 / 32 = 8 at octave 7.
    const uint32_t looping_sizes[8] = {256, 256, 128, 128, 64, 32, 16, 8};
    // The looping size times 4 * (octave + 1) periods: 4 * 256 = 1024 at octave 0, 20 * 64 = 1280
    // at octave 4, 32 * 8 = 256 at octave 7.
    const uint32_t one_shot_sizes[8] = {1024, 2048, 1536, 2048, 1280, 768, 448, 256};
    const int steps[8] = {1, 1, 2, 2, 4, 8, 16, 32};
    TestSong data;
    data.tracks[0].wave_index = 0;
    data.tracks[1].wave_index = 99;  // the last 256 bytes of the store
    data.tracks[1].one_shot = 1;
    data.tracks[2].wave_index = 17;
    data.tracks[2].one_shot = 200;   // any nonzero byte means one-shot
    data.tracks[3].wave_index = 100; // no buffers
    data.tracks[4].wave_index = 255;
    data.tracks[5].wave_index = 42;
    data.tracks[6].wave_index = 1;
    data.tracks[7].wave_index = 5;
    load_test_song(engine, data);

    for (int t = 0; t < melody_track_count; ++t) {
        const TestTrack& track = data.tracks[t];
        const bool silent = track.wave_index >= 100;
        for (int octave = 0; octave < 8; ++octave) {
            for (int twin = 0; twin < 2; ++twin) {
                SCOPED_TRACE(testing::Message() << "track " << t << " octave " << octave << " twin " << twin);
                const MelodyVoice& voice = melody_voice(engine, t, octave, twin);
                EXPECT_EQ(voice.frequency, 0u);
                EXPECT_EQ(voice.playing, 0);
                EXPECT_EQ(voice.looping, 0);
                EXPECT_EQ(voice.position, 0.0);
                if (silent) {
                    EXPECT_EQ(voice.buffer, nullptr);
                    EXPECT_EQ(voice.size, 0u);
                    // A silent voice has no buffer, so the sample loop below would read through
                    // null.
                    continue;
                }
                EXPECT_EQ(voice.volume, 1.0);
                EXPECT_EQ(voice.left, 1.0);
                EXPECT_EQ(voice.right, 1.0);
                const uint32_t expected_size =
                    track.one_shot ? one_shot_sizes[octave] : looping_sizes[octave];
                // Size and buffer are asserted, not just expected, because the loop below indexes
                // the buffer up to that size.
                ASSERT_EQ(voice.size, expected_size);
                ASSERT_NE(voice.buffer, nullptr);
                // Every step-th source sample from sample 0, period after period.
                for (uint32_t i = 0; i < voice.size; ++i)
                    ASSERT_EQ(voice.buffer[i],
                              test_waveform_sample(track.wave_index, (i * steps[octave]) % 256))
                        << "sample " << i;
            }
            // Silent twins are both null and would compare equal.
            if (!silent) {
                EXPECT_NE(melody_voice(engine, t, octave, 0).buffer, melody_voice(engine, t, octave, 1).buffer)
                    << "each twin owns a copy";
            }
        }
    }
    // Spot checks of the decimation in plain numbers.
    EXPECT_EQ(melody_voice(engine, 0, 1, 0).buffer[255], test_waveform_sample(0, 255));
    EXPECT_EQ(melody_voice(engine, 0, 2, 1).buffer[127], test_waveform_sample(0, 254));
    EXPECT_EQ(melody_voice(engine, 1, 7, 0).buffer[7], test_waveform_sample(99, 224));
    // The second period starts here: 8 * 32 = 256 wraps to sample 0, after 7 * 32 = 224 ended the
    // first.
    EXPECT_EQ(melody_voice(engine, 1, 7, 0).buffer[8], test_waveform_sample(99, 0));
    EXPECT_EQ(melody_voice(engine, 1, 7, 0).buffer[255], test_waveform_sample(99, 224));
}

TEST(MelodyBank, AVersionOneSongBuildsLoopingSizes)
{
    Engine engine;
    TestSong data;
    // With this magic the one_shot bytes set below have no effect; honoured, they would give 1024
    // and 256 samples at octaves 0 and 7.
    data.magic = "Org-01";
    for (int t = 0; t < melody_track_count; ++t)
        data.tracks[t].one_shot = 1;
    load_test_song(engine, data);
    for (int t = 0; t < melody_track_count; ++t) {
        EXPECT_EQ(melody_voice(engine, t, 0, 0).size, 256u);
        EXPECT_EQ(melody_voice(engine, t, 7, 1).size, 8u);
    }
}

TEST(MelodyBank, SetsTheSameFrequencyOnBothTwinsOfEveryOctave)
{
    Engine engine;
    struct Case {
        uint8_t note;
        // Shifts the frequency by fine_tune - 1000 after the octave is applied, so the shift is
        // the same at every octave: 0 turns 8372 into 7372 and 33488 into 32488.
        int32_t fine_tune;
        uint32_t expected[8];  // octaves 0-7
    };
    // Truncation comes after the octave's multiplication: note 11 gives 63217 at octave 3, where
    // four times the truncated 15804 would be 63216.
    const Case cases[] = {
        // 8372.018... truncated, not rounded; octaves 1-2 and 3-7 share a value.
        {0, 1000, {8372, 16744, 16744, 33488, 33488, 33488, 33488, 33488}},
        {9, 1000, {14080, 28160, 28160, 56320, 56320, 56320, 56320, 56320}},
        {11, 1000, {15804, 31608, 31608, 63217, 63217, 63217, 63217, 63217}},
        {0, 0, {7372, 15744, 15744, 32488, 32488, 32488, 32488, 32488}},
        {11, 65535, {80339, 96143, 96143, 127752, 127752, 127752, 127752, 127752}},
    };
    load_test_song(engine, TestSong{});
    // The cases reuse one loaded song; neighbouring cases differ at every octave, so a value left
    // from the case before can't pass.
    for (const Case& c : cases) {
        for (int track : {0, 7}) {
            set_melody_frequency(engine.melody_voices, c.note, track, c.fine_tune);
            for (int octave = 0; octave < 8; ++octave) {
                SCOPED_TRACE(testing::Message() << "note " << int(c.note) << " fine_tune " << c.fine_tune
                                                << " track " << track << " octave " << octave);
                EXPECT_EQ(melody_voice(engine, track, octave, 0).frequency, c.expected[octave]);
                EXPECT_EQ(melody_voice(engine, track, octave, 1).frequency, c.expected[octave]);
            }
        }
    }
    // Only the named track is retuned.
    EXPECT_EQ(melody_voice(engine, 3, 3, 0).frequency, 0u);
}
