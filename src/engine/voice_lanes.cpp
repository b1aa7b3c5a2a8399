#include "engine/voice_lanes.h"

#include "engine/mix_voice.h"
#include "base/audio_format.h"

bool mixer_path_supported(MixerPath path)
{
    switch (path) {
    case MixerPath::plain:
        return true;
#if defined(__x86_64__)
    case MixerPath::avx2:
        return __builtin_cpu_supports("avx2");
    case MixerPath::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq");
#else
    // Other processors (and WebAssembly) mix one voice at a time.
    case MixerPath::avx2:
    case MixerPath::avx512:
        return false;
#endif
    }
    return false;
}

MixerPath best_mixer_path()
{
    static const MixerPath best = mixer_path_supported(MixerPath::avx512) ? MixerPath::avx512
                                  : mixer_path_supported(MixerPath::avx2) ? MixerPath::avx2
                                                                          : MixerPath::plain;
    return best;
}

const char* mixer_path_name(MixerPath path)
{
    switch (path) {
    case MixerPath::plain:
        return "plain";
    case MixerPath::avx2:
        return "avx2";
    case MixerPath::avx512:
        return "avx512";
    }
    return "?";
}

// What the lanes rely on. A lane converts its position with a signed 32-bit
// truncation, also the position past the end where a voice stopped, so the
// buffer stays below 2^30 samples and the voice starts inside it (one that
// does not is stopped by the plain loop in its first frame). A looping lane
// wraps with one compare and subtract: that is fmod exactly while the
// advanced position stays below twice the size, which position < size and
// advance <= size / 2 guarantee with room to spare for rounding (every
// melody voice meets this: at most 3 samples a frame on buffers of at
// least 8).
static bool lane_fits(const double* samples, uint32_t size, double position, double advance,
                      bool looping)
{
    if (samples == nullptr || size == 0 || size > 0x3FFFFFFFu)
        return false;
    const double end = size;
    return position >= 0.0 && position < end && (!looping || advance + advance <= end);
}

static bool put_lane(VoiceLanes& lanes, const double* samples, uint32_t size, double position,
                     double advance, bool looping, double volume, double left, double right)
{
    if (!lane_fits(samples, size, position, advance, looping))
        return false;
    const int n = lanes.count++;
    lanes.position[n] = position;
    lanes.advance[n] = advance;
    lanes.end[n] = size;
    lanes.volume[n] = volume;
    lanes.left[n] = left;
    lanes.right[n] = right;
    lanes.samples[n] = samples;
    lanes.looping[n] = looping;
    lanes.ended[n] = 0;
    lanes.melody_voice[n] = nullptr;
    lanes.drum_voice[n] = nullptr;
    return true;
}

bool put_in_lane(VoiceLanes& lanes, MelodyVoice& voice, bool heard)
{
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const bool looping = voice.looping != 0;
    if (voice.samples == nullptr ||
        !put_lane(lanes, melody_lane_table(voice, looping), voice.size, voice.position, advance,
                  looping, heard ? voice.volume : 0.0, voice.left, voice.right))
        return false;
    lanes.melody_voice[lanes.count - 1] = &voice;
    return true;
}

bool put_in_lane(VoiceLanes& lanes, DrumVoice& voice, bool heard)
{
    const double advance = voice.frequency / static_cast<double>(output_rate);
    if (!put_lane(lanes, voice.samples, voice.size, voice.position, advance, false,
                  heard ? voice.volume : 0.0, voice.left, voice.right))
        return false;
    lanes.drum_voice[lanes.count - 1] = &voice;
    return true;
}

static void pad_lanes(VoiceLanes& lanes)
{
    static const double silence[2] = {0.0, 0.0};
    for (int n = lanes.count; n % 8 != 0; ++n) {
        lanes.position[n] = 0.0;
        lanes.advance[n] = 0.0;
        lanes.end[n] = 1.0;
        lanes.volume[n] = lanes.left[n] = lanes.right[n] = 0.0;
        lanes.samples[n] = silence;
        lanes.looping[n] = 0;
        lanes.ended[n] = 1;
    }
}

void mix_lanes(MixerPath path, VoiceLanes& lanes, int32_t* sums, int frames)
{
    if (lanes.count == 0)
        return;
    pad_lanes(lanes);
#if defined(__x86_64__)
    if (path == MixerPath::avx512)
        mix_lanes_avx512(lanes, sums, frames);
    else
        mix_lanes_avx2(lanes, sums, frames);
#else
    (void)path;  // no lane path is ever supported here
    (void)sums;
    (void)frames;
#endif

    // Written back as the plain loop leaves a voice: a melody voice that
    // stopped goes back to position 0, a drum keeps the position it ended at.
    for (int n = 0; n < lanes.count; ++n) {
        if (MelodyVoice* voice = lanes.melody_voice[n]) {
            voice->playing = lanes.ended[n] ? 0 : voice->playing;
            voice->position = lanes.ended[n] ? 0.0 : lanes.position[n];
        } else {
            DrumVoice* drum = lanes.drum_voice[n];
            drum->playing = lanes.ended[n] ? 0 : drum->playing;
            drum->position = lanes.position[n];
        }
    }
}
