#include "instruments/voices.h"

#include <cstdlib>

static double* allocate_lane_samples(double* old, const void* buffer, uint32_t size, int tables)
{
    std::free(old);
    if (buffer == nullptr || size == 0)
        return nullptr;
    const size_t doubles = (static_cast<size_t>(size) + 1) * tables * sizeof(double);
    return static_cast<double*>(std::malloc(doubles + (size + lane_bytes_after) * static_cast<size_t>(tables)));
}

// The byte tables after the doubles: the buffer, then lane_bytes_after bytes
// that go on as reading on past the end would (the buffer again where it
// loops, silence where it stops).
static void fill_lane_bytes(int8_t* bytes, const int8_t* values, uint32_t size, bool looping)
{
    for (uint32_t i = 0; i < size + lane_bytes_after; ++i)
        bytes[i] = i < size ? values[i] : looping ? values[i % size] : 0;
}

void build_lane_samples(MelodyVoice& voice)
{
    voice.samples = allocate_lane_samples(voice.samples, voice.buffer, voice.size, 2);
    if (voice.samples == nullptr)
        return;
    double* stopping = voice.samples + voice.size + 1;
    for (uint32_t i = 0; i < voice.size; ++i)
        voice.samples[i] = stopping[i] = melody_sample_value(voice.buffer[i]);
    voice.samples[voice.size] = voice.samples[0];
    stopping[voice.size] = 0.0;
    fill_lane_bytes(melody_lane_bytes(voice, true), voice.buffer, voice.size, true);
    fill_lane_bytes(melody_lane_bytes(voice, false), voice.buffer, voice.size, false);
}

void build_lane_samples(DrumVoice& voice)
{
    voice.samples = allocate_lane_samples(voice.samples, voice.buffer, voice.size, 1);
    if (voice.samples == nullptr)
        return;
    for (uint32_t i = 0; i < voice.size; ++i)
        voice.samples[i] = drum_sample_value(voice.buffer[i]);
    voice.samples[voice.size] = 0.0;
    int8_t* bytes = drum_lane_bytes(voice);
    for (uint32_t i = 0; i < voice.size; ++i)
        bytes[i] = static_cast<int8_t>(voice.buffer[i] ^ 0x80);  // (byte - 128), as a signed byte
    fill_lane_bytes(bytes, bytes, voice.size, false);
}
