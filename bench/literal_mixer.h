// The export mixed literally, the yardstick the benchmark measures the mixer
// against: frame by frame, every one of the 136 voice slots visited in every
// frame, the position wrapped with fmod and split with floor and fmod as
// the export defines it, no work shared between frames or voices.
#pragma once

#include "engine/engine.h"

#include <cmath>
#include <cstdint>

namespace literal {

inline void mix_melody(MelodyVoice& v, int32_t& left, int32_t& right)
{
    if (v.looping && v.size == 0)
        return;  // no buffer: nothing to read, and no fmod by 0
    v.position = v.position + v.frequency / 44100.0;
    if (v.looping) {
        v.position = std::fmod(v.position, v.size);
    } else if (v.position >= v.size) {
        v.playing = 0;
        v.position = 0.0;
        return;
    }
    const uint32_t i = static_cast<uint32_t>(std::floor(v.position));
    const int32_t a = v.buffer[i] * 128;
    int32_t b = 0;
    if (v.looping || i < v.size - 1)
        b = v.buffer[(i + 1) % v.size] * 128;
    const double f = std::fmod(v.position, 1.0);
    const int32_t value = static_cast<int32_t>(f * static_cast<double>(b - a) + a);
    const double g = value * v.volume;
    left += static_cast<int32_t>(v.left * g);
    right += static_cast<int32_t>(v.right * g);
}

inline void mix_drum(DrumVoice& v, int32_t& left, int32_t& right)
{
    v.position = v.position + v.frequency / 44100.0;
    if (v.position >= v.size) {
        v.playing = 0;
        return;
    }
    const uint32_t i = static_cast<uint32_t>(std::floor(v.position));
    const int32_t a = (v.buffer[i] - 128) * 128;
    int32_t b = 0;
    if (i < v.size - 1)
        b = (v.buffer[i + 1] - 128) * 128;
    const double f = std::fmod(v.position, 1.0);
    const int32_t value = static_cast<int32_t>(f * static_cast<double>(b - a) + a);
    const double g = value * v.volume;
    left += static_cast<int32_t>(v.left * g);
    right += static_cast<int32_t>(v.right * g);
}

inline void put_sample(uint8_t* out, int32_t sum)
{
    if (sum > 32767)
        sum = 32767;
    if (sum < -32767)
        sum = -32767;
    out[0] = static_cast<uint8_t>(sum & 0xFF);
    out[1] = static_cast<uint8_t>((sum >> 8) & 0xFF);
}

struct State {
    int32_t step_countdown = 0;
    int32_t loops_done = 0;
    bool ended = false;
};

// Renders up to max_frames frames of the engine's song into out (4 bytes a
// frame) and returns how many; fewer means the export has ended.
inline int render(Engine& engine, State& state, int32_t loop_count, uint8_t* out, int max_frames)
{
    const Song& song = engine.song;
    const PlaybackState& playback = engine.playback;
    const int32_t samples_per_step = static_cast<int32_t>(int64_t{song.step_ms} * 44100 / 1000);
    int n = 0;
    for (; n < max_frames && !state.ended; ++n) {
        const int32_t c = state.step_countdown;
        state.step_countdown = c - 1;
        if (c == 0) {
            const int32_t before = playback.current_step;
            advance_step(engine);
            if (playback.current_step < before)
                ++state.loops_done;
            state.step_countdown = samples_per_step;
        }
        if (state.loops_done > loop_count && playback.current_step > song.loop_start) {
            state.ended = true;
            break;
        }
        int32_t left = 0, right = 0;
        for (MelodyVoice& voice : engine.melody_voices)
            if (voice.playing)
                mix_melody(voice, left, right);
        for (DrumVoice& voice : engine.drum_voices)
            if (voice.playing)
                mix_drum(voice, left, right);
        put_sample(out + 4 * n, left);
        put_sample(out + 4 * n + 2, right);
    }
    return n;
}

}  // namespace literal
