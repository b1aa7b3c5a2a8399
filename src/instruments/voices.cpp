#include "instruments/voices.h"

#include <cstdlib>

static double* allocate_lane_samples(double* old, const void* buffer, uint32_t size, int tables)
{
    std::free(old);
    if (buffer == nullptr || size == 0)
        return nullptr;
    return static_cast<double*>(std::malloc((static_cast<size_t>(size) + 1) * tables * sizeof(double)));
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
}

void build_lane_samples(DrumVoice& voice)
{
    voice.samples = allocate_lane_samples(voice.samples, voice.buffer, voice.size, 1);
    if (voice.samples == nullptr)
        return;
    for (uint32_t i = 0; i < voice.size; ++i)
        voice.samples[i] = drum_sample_value(voice.buffer[i]);
    voice.samples[voice.size] = 0.0;
}
