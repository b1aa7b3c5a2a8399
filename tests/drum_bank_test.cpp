#include "engine/engine.h"
#include "instruments/drum_bank.h"
#include "instruments/oscillators.h"
#include "instruments/pxt_reader.h"
#include "instruments/voices.h"

#include "support/files.h"
#include "support/pxt_fixture.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The shipped sounds, as designed for the natural rate of 44100 samples per
// second (drum key 55); docs/drums.md tells what each one is.
const struct {
    const char* path;
    uint32_t length;
} shipped_sounds[] = {
    {"data/Sound/96.pxt", 8820},   // bass drum, 0.2 s
    {"data/Sound/97.pxt", 8820},   // snare drum, 0.2 s
    {"data/Sound/98.pxt", 2205},   // closed hi-hat, 0.05 s
    {"data/Sound/99.pxt", 17640},  // open hi-hat, 0.4 s
    {"data/Sound/9A.pxt", 13230},  // tom, 0.3 s
    {"data/Sound/9B.pxt", 11025},  // hand clap, 0.25 s
};

class DrumBankTest : public testing::Test {
protected:
    void SetUp() override { build_oscillator_tables(tables); }

    OscillatorTables tables;
};

TEST_F(DrumBankTest, ShippedSoundsLoadWithTheirDesignedLengths)
{
    for (const auto& sound : shipped_sounds) {
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(load_pxt(read_drum_file(sound.path), tables, buffer, size).ok) << sound.path;
        EXPECT_EQ(size, sound.length) << sound.path;
        int loudest = 0;
        for (uint32_t i = 0; i < size; ++i)
            loudest = std::max(loudest, std::abs(buffer[i] - 128));
        EXPECT_GE(loudest, 48) << sound.path << " is nearly silent";
        // Every sound dies away before its end, so a hit ends without a click.
        for (uint32_t i = size - size / 64; i < size; ++i)
            ASSERT_LE(std::abs(buffer[i] - 128), 4) << sound.path << " sample " << i;
        std::free(buffer);
    }
}

// Whole numbers or exactly two fraction digits: the only forms the scanner
// reads at their written value.
static bool reads_as_written(const std::string& token)
{
    const size_t point = token.find('.');
    const std::string whole = token.substr(0, point);
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (point == std::string::npos)
        return true;
    const std::string fraction = token.substr(point + 1);
    return fraction.size() == 2 && fraction.find_first_not_of("0123456789") == std::string::npos;
}

TEST(DrumFilesTest, ChannelNumbersReadAsWritten)
{
    for (const auto& sound : shipped_sounds) {
        const std::vector<std::string> lines = read_lines(read_file(sound.path));
        ASSERT_EQ(lines.size(), 92u) << sound.path;
        for (int line = pxt_first_channel_line; line <= 92; ++line) {
            const std::string& text = lines[line - 1];
            size_t start = 0;
            while ((start = text.find_first_of("0123456789.", start)) != std::string::npos) {
                const size_t end = std::min(text.find_first_not_of("0123456789.", start), text.size());
                const std::string token = text.substr(start, end - start);
                EXPECT_TRUE(reads_as_written(token)) << sound.path << " line " << line << ": " << token;
                start = end;
            }
        }
    }
}

TEST_F(DrumBankTest, BuildsEverySlotAfresh)
{
    Engine engine;
    DrumVoice* const voices = engine.drum_voices;
    DrumFile files[drum_voice_count];
    read_shipped_drum_files(files);
    // A voice left playing from before is cleared whole.
    voices[3].playing = 1;
    voices[3].volume = 0.5;
    voices[3].frequency = 44100;
    ASSERT_TRUE(build_drum_bank(voices, tables, files).ok);
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        const DrumVoice& voice = voices[slot];
        ASSERT_NE(voice.buffer, nullptr) << "slot " << slot;
        EXPECT_EQ(voice.size, shipped_sounds[slot % 6].length) << "slot " << slot;
        EXPECT_EQ(voice.frequency, 0u);
        EXPECT_EQ(voice.playing, 0);
        EXPECT_EQ(voice.volume, 0.0);
        EXPECT_EQ(voice.left, 0.0);
        EXPECT_EQ(voice.right, 0.0);
    }
    // Slots 6 and 7 play slot 0's file, each from a copy of its own.
    const std::vector<uint8_t> first(voices[0].buffer, voices[0].buffer + voices[0].size);
    for (int slot : {6, 7}) {
        const DrumVoice& voice = voices[slot];
        EXPECT_NE(voice.buffer, voices[0].buffer);
        EXPECT_EQ(std::vector<uint8_t>(voice.buffer, voice.buffer + voice.size), first) << "slot " << slot;
    }
    // Building again releases the old sounds and makes the same ones.
    ASSERT_TRUE(build_drum_bank(voices, tables, files).ok);
    EXPECT_EQ(std::vector<uint8_t>(voices[0].buffer, voices[0].buffer + voices[0].size), first);
}

TEST(DrumFilesTest, AMissingFileFailsTheSongLoadWithItsPath)
{
    // Format characters and a length beyond any fixed buffer, taken as text.
    const std::string folders[] = {
        "tests/missing %s %n %d/",
        "tests/" + std::string(5000, 'x') + "%s/",
    };
    const std::vector<uint8_t> song = song_bytes(TestSong{});
    for (const std::string& folder : folders) {
        InstrumentData data;
        data.data_folder = folder;
        Engine engine;
        const Result result = load_song_from_memory(engine, data, song.data(), song.size());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message,
                  "Attempted to load .pxt which doesn't exist:\n" + folder + "Sound/96.pxt");
        EXPECT_FALSE(engine.song_loaded);
    }
}

// The data's load makes its drum sounds once and each song load copies
// them; but each load still reads the files, so that a file changed,
// removed or mended after the data was loaded is what the song gets.
TEST(DrumFilesTest, ASongLoadGetsTheFilesAsTheyAreNow)
{
    ScratchDir scratch;
    std::filesystem::copy("data", scratch.path, std::filesystem::copy_options::recursive);
    const std::string folder = scratch.path.string() + "/";
    const std::vector<uint8_t> song = song_bytes(TestSong{});
    const auto sounds_of = [&](const InstrumentData& data) {
        Engine engine;
        EXPECT_TRUE(load_song_from_memory(engine, data, song.data(), song.size()).ok);
        std::vector<std::vector<uint8_t>> sounds;
        for (const DrumVoice& voice : engine.drum_voices)
            sounds.emplace_back(voice.buffer, voice.buffer + voice.size);
        return sounds;
    };
    // What each slot sounds like made afresh from the files there now.
    const auto sounds_of_fresh_data = [&] {
        InstrumentData fresh;
        EXPECT_TRUE(load_instrument_data(fresh, folder).ok);
        for (MadeDrumSound& sound : fresh.made_drums)
            sound = MadeDrumSound{};  // nothing made: every slot synthesised
        return sounds_of(fresh);
    };
    InstrumentData data;
    ASSERT_TRUE(load_instrument_data(data, folder).ok);
    for (const MadeDrumSound& sound : data.made_drums)
        EXPECT_TRUE(sound.made);
    EXPECT_EQ(sounds_of(data), sounds_of_fresh_data());

    // The snare's file now holds the closed hi-hat, and the bass drum's
    // (slots 0, 6 and 7) the tom.
    std::filesystem::copy_file(folder + "Sound/98.pxt", folder + "Sound/97.pxt",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(folder + "Sound/9A.pxt", folder + "Sound/96.pxt",
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<std::vector<uint8_t>> changed = sounds_of(data);
    EXPECT_EQ(changed, sounds_of_fresh_data());
    EXPECT_EQ(changed[1], changed[2]);
    EXPECT_EQ(changed[0], changed[4]);

    std::filesystem::remove(folder + "Sound/99.pxt");
    Engine engine;
    const Result missing = load_song_from_memory(engine, data, song.data(), song.size());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "Attempted to load .pxt which doesn't exist:\n" + folder + "Sound/99.pxt");
}

}  // namespace
