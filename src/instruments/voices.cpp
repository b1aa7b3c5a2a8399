#include "instruments/voices.h"

#include <cstdlib>

static double* allocate_lane_samples(double* old, const void* buffer, uint32_t size)
{
    std::free(old);
    if (buffer == nullptr || size == 0)
        return nullptr;
    return static_cast<double*>(std::malloc((static_cast<size_t>(size) + 1) * sizeof(double)));
}

void build_lane_samples(MelodyVoice& voice)
{
    voice.samples = allocate_lane_samples(voice.samples, voice.buffer, voice.size);
    if (voice.samples == nullptr)
        return;
    for (uint32_t i = 0; i < voice.size; ++i)
        voice.samples[i] = melody_sample_value(voice.buffer[i]);
    voice.samples[voice.size] = voice.samples[0];
}

void build_lane_samples(DrumVoice& voice)
{
    voice.samples = allocate_lane_samples(voice.samples, voice.buffer, voice.size);
    if (voice.samples == nullptr)
        return;
    for (uint32_t i = 0; i < voice.size; ++i)
        voice.samples[i] = drum_sample_value(voice.buffer[i]);
    voice.samples[voice.size] = 0.0;
}
