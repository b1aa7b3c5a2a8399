// Test fixtures built from bytes: song files assembled in memory, scratch
// folders per test, and the engine loaded from a song without data files.
#pragma once

#include "engine/mixer.h"
#include "engine/sequencer.h"
#include "engine/voices.h"
#include "instruments/melody_bank.h"
#include "song/song.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

struct TestNote {
    int32_t position = 0;
    uint8_t key = 255;
    uint8_t length = 0;
    uint8_t volume = 255;
    uint8_t pan = 255;
};

struct TestTrack {
    uint16_t fine_tune = 1000;
    uint8_t wave_index = 0;
    uint8_t one_shot = 0;
    std::vector<TestNote> notes;
};

struct TestSong {
    std::string magic = "Org-02";
    uint16_t step_ms = 100;
    int32_t loop_start = 0;
    int32_t loop_end = 64;
    TestTrack tracks[track_count];
};

inline void put_le(std::vector<uint8_t>& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The song file exactly as the reader expects it: header, track table, then
// each track's five note columns.
inline std::vector<uint8_t> song_bytes(const TestSong& song_data)
{
    std::vector<uint8_t> bytes(song_data.magic.begin(), song_data.magic.end());
    put_le(bytes, song_data.step_ms, 2);
    bytes.push_back(0xAB);  // two unused header bytes, deliberately not zero
    bytes.push_back(0xCD);
    put_le(bytes, static_cast<uint32_t>(song_data.loop_start), 4);
    put_le(bytes, static_cast<uint32_t>(song_data.loop_end), 4);
    for (const TestTrack& track : song_data.tracks) {
        put_le(bytes, track.fine_tune, 2);
        bytes.push_back(track.wave_index);
        bytes.push_back(track.one_shot);
        put_le(bytes, static_cast<uint32_t>(track.notes.size()), 2);
    }
    for (const TestTrack& track : song_data.tracks) {
        for (const TestNote& note : track.notes)
            put_le(bytes, static_cast<uint32_t>(note.position), 4);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.key);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.length);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.volume);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.pan);
    }
    return bytes;
}

// A folder of its own for the running test, emptied when the test ends. Its
// name depends only on the build and the test, so that a death test's
// re-executed child writes the same files as its parent.
struct ScratchDir {
    std::filesystem::path path;

    ScratchDir()
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const size_t build = std::hash<std::string>{}(ZEMBROL_BIN_DIR);
        path = std::filesystem::path(testing::TempDir()) /
               ("zembrol-" + std::to_string(build)) /
               (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Waveform w, sample s: a pattern that differs between waveforms and
// samples and covers the whole signed range (-128 and 127 included).
inline int8_t test_waveform_sample(int w, int s)
{
    return static_cast<int8_t>(static_cast<uint8_t>(w * 37 + s * 11 + (s * s >> 3)));
}

inline void fill_test_waveforms()
{
    for (int w = 0; w < waveform_count; ++w)
        for (int s = 0; s < waveform_length; ++s)
            waveforms[w * waveform_length + s] = test_waveform_sample(w, s);
}

// Drum voice d gets a sound of sizes[d] samples (0: none, as a drum that
// could not be built), with every other field cleared.
inline void install_drum_sounds(const std::vector<uint32_t>& sizes)
{
    for (int d = 0; d < drum_voice_count; ++d) {
        DrumVoice& voice = drum_voices[d];
        std::free(voice.buffer);
        voice = DrumVoice{};
        const uint32_t size = d < static_cast<int>(sizes.size()) ? sizes[d] : 0;
        if (size == 0)
            continue;
        voice.buffer = static_cast<uint8_t*>(std::malloc(size));
        voice.size = size;
        for (uint32_t i = 0; i < size; ++i)
            voice.buffer[i] = static_cast<uint8_t>(d * 29 + i * 7 + (i * i >> 4));
    }
}

// Loads a song the way load_song does, from a fresh process state: the
// test's waveforms instead of data/Wave100.dat, and the test's own drum
// sounds instead of the drum bank, so the engine is checked on its own.
inline void load_test_song(const TestSong& song_data, const std::vector<uint32_t>& drum_sizes = {})
{
    std::string path = testing::TempDir() + "zembrol-song-XXXXXX";
    const int descriptor = mkstemp(path.data());
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    write_file(path, song_bytes(song_data));
    fill_test_waveforms();
    playback = {};
    mixer = {};
    read_song_file(path.c_str());
    std::remove(path.c_str());
    build_melody_voices();
    install_drum_sounds(drum_sizes);
    reset_sequencer();
}

inline MelodyVoice& melody_voice(int track, int octave, int twin)
{
    return melody_voices[melody_voice_index(track, octave, twin)];
}

struct RenderResult {
    std::vector<uint8_t> bytes;        // everything written, in order
    std::vector<uint32_t> call_frames; // frames written by each call
    bool ended = false;                // the last call returned true
};

// Calls render_chunk until it returns true (or max_calls calls have been
// made) into a temporary file, and reads back what it wrote.
inline RenderResult render_song(int32_t loop_count, int max_calls = 1000)
{
    RenderResult result;
    FILE* output = std::tmpfile();
    EXPECT_NE(output, nullptr);
    if (output == nullptr)
        return result;
    long written = 0;
    for (int call = 0; call < max_calls && !result.ended; ++call) {
        result.ended = render_chunk(output, loop_count);
        std::fflush(output);
        const long now = std::ftell(output);
        result.call_frames.push_back(static_cast<uint32_t>((now - written) / 4));
        written = now;
    }
    result.bytes.resize(static_cast<size_t>(written));
    std::rewind(output);
    EXPECT_EQ(std::fread(result.bytes.data(), 1, result.bytes.size(), output), result.bytes.size());
    std::fclose(output);
    return result;
}

inline int16_t frame_sample(const std::vector<uint8_t>& bytes, size_t frame, int channel)
{
    const size_t at = frame * 4 + channel * 2;
    return static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
}
