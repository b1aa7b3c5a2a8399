#include "engine/voice_lanes.h"

#include "engine/mix_voice.h"
#include "engine/mixer.h"

bool mixer_path_supported(MixerPath path)
{
    switch (path) {
    case MixerPath::plain:
        return true;
    case MixerPath::avx2:
        return __builtin_cpu_supports("avx2");
    case MixerPath::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq");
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
// buffer stays below 2^30 samples. A looping lane wraps
// with one compare and subtract: that is fmod exactly while the advanced
// position stays below twice the size, which position < size and advance
// <= size / 2 guarantee with room to spare for rounding (every melody voice
// meets this: at most 3 samples a frame on buffers of at least 8).
static bool lane_fits(const double* samples, uint32_t size, double position, double advance,
                      bool looping)
{
    if (samples == nullptr || size == 0 || size > 0x3FFFFFFFu || !(position >= 0.0))
        return false;
    const double end = size;
    return !looping || (position < end && advance + advance <= end);
}

static void put_lane(VoiceLanes& lanes, const double* samples, uint32_t size, double position,
                     double advance, bool looping, bool melody, double volume, double left,
                     double right)
{
    const int n = lanes.count++;
    lanes.position[n] = position;
    lanes.advance[n] = advance;
    lanes.end[n] = size;
    lanes.volume[n] = volume;
    lanes.left[n] = left;
    lanes.right[n] = right;
    lanes.samples[n] = samples;
    // A melody voice that does not loop reads silence after its last
    // sample, not the wrap value its table holds; a drum's table holds 0.
    lanes.silent_after[n] = melody && !looping ? static_cast<int64_t>(size) - 1 : -1;
    lanes.looping[n] = looping;
    lanes.ended[n] = 0;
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
        lanes.silent_after[n] = -1;
        lanes.looping[n] = 0;
        lanes.ended[n] = 1;
    }
}

static VoiceLanes lanes;

void mix_playing_voices(MixerPath path, MelodyVoice* melody, int melody_count, DrumVoice* drums,
                        int drum_count, int32_t* sums, int frames)
{
    if (path == MixerPath::plain) {
        for (int v = 0; v < melody_count; ++v)
            if (melody[v].playing)
                mix_melody_voice(melody[v], sums, frames);
        for (int v = 0; v < drum_count; ++v)
            if (drums[v].playing)
                mix_drum_voice(drums[v], sums, frames);
        return;
    }

    // Which lane holds which voice: melody voices first, then drums.
    int melody_lane[melody_voice_count];
    int drum_lane[drum_voice_count];
    lanes.count = 0;
    for (int v = 0; v < melody_count; ++v) {
        MelodyVoice& voice = melody[v];
        melody_lane[v] = -1;
        if (!voice.playing)
            continue;
        const double advance = voice.frequency / static_cast<double>(output_rate);
        if (!lane_fits(voice.samples, voice.size, voice.position, advance, voice.looping)) {
            mix_melody_voice(voice, sums, frames);
            continue;
        }
        melody_lane[v] = lanes.count;
        put_lane(lanes, voice.samples, voice.size, voice.position, advance, voice.looping, true,
                 voice.volume, voice.left, voice.right);
    }
    for (int v = 0; v < drum_count; ++v) {
        DrumVoice& voice = drums[v];
        drum_lane[v] = -1;
        if (!voice.playing)
            continue;
        const double advance = voice.frequency / static_cast<double>(output_rate);
        if (!lane_fits(voice.samples, voice.size, voice.position, advance, false)) {
            mix_drum_voice(voice, sums, frames);
            continue;
        }
        drum_lane[v] = lanes.count;
        put_lane(lanes, voice.samples, voice.size, voice.position, advance, false, false,
                 voice.volume, voice.left, voice.right);
    }
    if (lanes.count == 0)
        return;
    pad_lanes(lanes);

    if (path == MixerPath::avx512)
        mix_lanes_avx512(lanes, sums, frames);
    else
        mix_lanes_avx2(lanes, sums, frames);

    // Written back as the plain loop leaves a voice: a melody voice that
    // stopped goes back to position 0, a drum keeps the position it ended at.
    for (int v = 0; v < melody_count; ++v) {
        const int n = melody_lane[v];
        if (n < 0)
            continue;
        if (lanes.ended[n]) {
            melody[v].playing = 0;
            melody[v].position = 0.0;
        } else {
            melody[v].position = lanes.position[n];
        }
    }
    for (int v = 0; v < drum_count; ++v) {
        const int n = drum_lane[v];
        if (n < 0)
            continue;
        if (lanes.ended[n])
            drums[v].playing = 0;
        drums[v].position = lanes.position[n];
    }
}
