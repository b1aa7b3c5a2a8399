#include "engine/mix_voice.h"

#include "base/audio_format.h"

#include <cmath>

// Interpolates between two sample values and applies volume and pan; every
// conversion truncates toward zero.
static inline void add_frame(int32_t* frame, double fraction, int32_t a, int32_t b,
                             double volume, double left, double right)
{
    const int32_t value = static_cast<int32_t>(fraction * static_cast<double>(b - a) + a);
    const double gain = value * volume;
    frame[0] += static_cast<int32_t>(left * gain);
    frame[1] += static_cast<int32_t>(right * gain);
}

void mix_melody_voice(MelodyVoice& voice, int32_t* sums, int frames)
{
    const uint32_t size = voice.size;
    if (size == 0) {
        // No buffer: a looping voice reads nothing and adds nothing; a
        // non-looping one stops in its first frame, as it would at its end.
        if (!voice.looping) {
            voice.playing = 0;
            voice.position = 0.0;
        }
        return;
    }
    const int8_t* buffer = voice.buffer;
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = size;
    const double volume = voice.volume, left = voice.left, right = voice.right;
    double position = voice.position;

    if (voice.looping) {
        for (int f = 0; f < frames; ++f) {
            position += advance;
            // Exact stand-in for fmod(position, size): one step is under 3
            // samples and a buffer at least 8, so position < 2 * size, where
            // the subtraction is exact.
            if (position >= end)
                position = position < 2 * end ? position - end : std::fmod(position, end);
            const uint32_t i = static_cast<uint32_t>(position);
            const uint32_t next = i + 1 < size ? i + 1 : 0;
            // position - i is fmod(position, 1.0) exactly, position being >= 0.
            add_frame(sums + 2 * f, position - i, buffer[i] * 128, buffer[next] * 128,
                      volume, left, right);
        }
    } else {
        for (int f = 0; f < frames; ++f) {
            position += advance;
            if (position >= end) {
                voice.playing = 0;
                position = 0.0;
                break;
            }
            const uint32_t i = static_cast<uint32_t>(position);
            const int32_t b = i < size - 1 ? buffer[i + 1] * 128 : 0;
            add_frame(sums + 2 * f, position - i, buffer[i] * 128, b, volume, left, right);
        }
    }
    voice.position = position;
}

void mix_drum_voice(DrumVoice& voice, int32_t* sums, int frames)
{
    const uint32_t size = voice.size;
    const uint8_t* buffer = voice.buffer;
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = size;
    const double volume = voice.volume, left = voice.left, right = voice.right;
    double position = voice.position;
    for (int f = 0; f < frames; ++f) {
        position += advance;
        if (position >= end) {
            voice.playing = 0;  // the position stays; the next hit resets it
            break;
        }
        const uint32_t i = static_cast<uint32_t>(position);
        const int32_t b = i < size - 1 ? drum_sample_value(buffer[i + 1]) : 0;
        add_frame(sums + 2 * f, position - i, drum_sample_value(buffer[i]), b,
                  volume, left, right);
    }
    voice.position = position;
}

// Moving a voice without hearing it must leave it exactly where mixing would:
// the same additions and the same wraps, frame by frame; only the samples and
// the sums are left out.
void skip_melody_voice(MelodyVoice& voice, int64_t frames)
{
    const uint32_t size = voice.size;
    if (size == 0) {
        if (!voice.looping) {
            voice.playing = 0;
            voice.position = 0.0;
        }
        return;
    }
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = size;
    double position = voice.position;
    if (voice.looping) {
        for (int64_t f = 0; f < frames; ++f) {
            position += advance;
            if (position >= end)
                position = position < 2 * end ? position - end : std::fmod(position, end);
        }
    } else {
        for (int64_t f = 0; f < frames; ++f) {
            position += advance;
            if (position >= end) {
                voice.playing = 0;
                position = 0.0;
                break;
            }
        }
    }
    voice.position = position;
}

void skip_drum_voice(DrumVoice& voice, int64_t frames)
{
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = voice.size;
    double position = voice.position;
    for (int64_t f = 0; f < frames; ++f) {
        position += advance;
        if (position >= end) {
            voice.playing = 0;
            break;
        }
    }
    voice.position = position;
}
