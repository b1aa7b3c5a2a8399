// Test fixtures built from bytes: song files assembled in memory, and an
// engine loaded from a song without data files.
#pragma once

#include "base/byte_order.h"
#include "engine/engine.h"
#include "engine/mixer.h"
#include "engine/sequencer.h"
#include "instruments/drum_bank.h"
#include "instruments/instrument_data.h"
#include "instruments/melody_bank.h"
#include "instruments/voices.h"
#include "song/song.h"
#include "support/files.h"
#include "support/song_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Waveform w, sample s: a pattern that differs between waveforms and
// samples and covers the whole signed range (-128 and 127 included).
inline int8_t test_waveform_sample(int w, int s)
{
    return static_cast<int8_t>(static_cast<uint8_t>(w * 37 + s * 11 + (s * s >> 3)));
}

// The test waveforms as a waveform file's bytes.
inline std::vector<uint8_t> test_waveform_bytes()
{
    std::vector<uint8_t> bytes(waveform_count * waveform_length);
    for (int w = 0; w < waveform_count; ++w)
        for (int s = 0; s < waveform_length; ++s)
            bytes[w * waveform_length + s] = static_cast<uint8_t>(test_waveform_sample(w, s));
    return bytes;
}

inline void fill_test_waveforms(InstrumentData& data)
{
    const std::vector<uint8_t> bytes = test_waveform_bytes();
    set_waveforms(data, bytes.data(), bytes.size());
}

// Drum voice d gets a sound of sizes[d] samples (0: none, as a drum that
// could not be built), with every other field cleared.
inline void install_drum_sounds(Engine& engine, const std::vector<uint32_t>& sizes)
{
    release_drum_bank(engine.drum_voices);
    for (int d = 0; d < drum_voice_count; ++d) {
        DrumVoice& voice = engine.drum_voices[d];
        const uint32_t size = d < static_cast<int>(sizes.size()) ? sizes[d] : 0;
        if (size == 0)
            continue;
        voice.buffer = static_cast<uint8_t*>(std::malloc(size));
        voice.size = size;
        for (uint32_t i = 0; i < size; ++i)
            voice.buffer[i] = static_cast<uint8_t>(d * 29 + i * 7 + (i * i >> 4));
        build_lane_samples(voice);
    }
}

// Loads a song file's bytes the way load_song_from_memory does, into an
// engine in any state: the test waveforms instead of data/Wave100.dat, and
// the test's own drum sounds instead of the drum bank, so that the engine
// is checked on its own.
inline void load_test_song_bytes(Engine& engine, const std::vector<uint8_t>& bytes,
                                 const std::vector<uint32_t>& drum_sizes = {})
{
    InstrumentData data;
    fill_test_waveforms(data);
    engine.song_loaded = false;
    engine.playback = {};
    engine.mixer = {};
    engine.pass_copy = PassCopy{};
    const Result read = read_song_file(engine.song, bytes.data(), bytes.size());
    ASSERT_TRUE(read.ok) << read.message;
    const Result built = build_melody_voices(engine.melody_voices, engine.song, data.waveforms);
    ASSERT_TRUE(built.ok) << built.message;
    install_drum_sounds(engine, drum_sizes);
    reset_sequencer(engine);
    engine.song_loaded = true;
}

inline void load_test_song(Engine& engine, const TestSong& song_data,
                           const std::vector<uint32_t>& drum_sizes = {})
{
    load_test_song_bytes(engine, song_bytes(song_data), drum_sizes);
}

inline MelodyVoice& melody_voice(Engine& engine, int track, int octave, int twin)
{
    return engine.melody_voices[melody_voice_index(track, octave, twin)];
}

struct RenderResult {
    std::vector<uint8_t> bytes;        // everything rendered, in order
    std::vector<uint32_t> call_frames; // frames given by each call
    bool ended = false;                // the last call said the song ended
};

// Calls render_chunk for whole chunks until the song ends (or max_calls
// calls have been made), and collects what it gave.
inline RenderResult render_song(Engine& engine, int32_t loop_count, int max_calls = 1000)
{
    RenderResult result;
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    for (int call = 0; call < max_calls && !result.ended; ++call) {
        engine.loop_count = loop_count;
        const ChunkResult given = render_chunk(engine, chunk.data(), chunk_frames);
        result.bytes.insert(result.bytes.end(), chunk.begin(),
                            chunk.begin() + static_cast<size_t>(given.frames) * bytes_per_frame);
        result.call_frames.push_back(static_cast<uint32_t>(given.frames));
        result.ended = given.ended;
    }
    return result;
}

inline int16_t frame_sample(const std::vector<uint8_t>& bytes, size_t frame, int channel)
{
    return static_cast<int16_t>(get_le16(&bytes[frame * bytes_per_frame + channel * 2]));
}
