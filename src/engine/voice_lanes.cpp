#include "engine/voice_lanes.h"

#include "engine/mix_voice.h"
#include "base/audio_format.h"

const double lane_table_base[2] = {0.0, 0.0};
alignas(64) const int8_t lane_bytes_silence[256] = {};

int64_t lane_table_index(const double* table)
{
    // Addresses as numbers, so that the distance between two objects is
    // plain arithmetic; both are doubles, 8-byte aligned.
    const int64_t distance = (static_cast<int64_t>(reinterpret_cast<uintptr_t>(table)) -
                              static_cast<int64_t>(reinterpret_cast<uintptr_t>(lane_table_base))) /
                             static_cast<int64_t>(sizeof(double));
    const uint64_t bias = 0x4330000000000000u;  // the bits of 2^52
    return static_cast<int64_t>(static_cast<uint64_t>(distance) - bias);
}

// What the lanes rely on. A lane reads the samples at the whole part of its
// position, which it takes from the bits of position + 2^52, and whose
// integer sums it keeps in doubles: the buffer stays below 2^30 samples and
// the voice starts inside it (one that does not is stopped by the plain
// loop in its first frame). A looping lane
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

static bool put_lane(VoiceLanes& lanes, const double* samples, const int8_t* bytes, uint32_t size,
                     double position, double advance, bool looping, double volume, double left,
                     double right)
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
    lanes.wrap[n] = looping ? lanes.end[n] : 0.0;
    lanes.table[n] = lane_table_index(samples);
    lanes.samples[n] = samples;
    lanes.bytes[n] = bytes;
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
        !put_lane(lanes, melody_lane_table(voice, looping), melody_lane_bytes(voice, looping),
                  voice.size, voice.position, advance, looping, heard ? voice.volume : 0.0,
                  voice.left, voice.right))
        return false;
    lanes.melody_voice[lanes.count - 1] = &voice;
    return true;
}

bool put_in_lane(VoiceLanes& lanes, DrumVoice& voice, bool heard)
{
    const double advance = voice.frequency / static_cast<double>(output_rate);
    if (voice.samples == nullptr ||
        !put_lane(lanes, voice.samples, drum_lane_bytes(voice), voice.size, voice.position, advance,
                  false, heard ? voice.volume : 0.0, voice.left, voice.right))
        return false;
    lanes.drum_voice[lanes.count - 1] = &voice;
    return true;
}

static void pad_lanes(VoiceLanes& lanes)
{
    for (int n = lanes.count; n % 8 != 0; ++n) {
        lanes.position[n] = lanes.advance[n] = lanes.wrap[n] = 0.0;
        lanes.end[n] = 1.0;
        lanes.volume[n] = lanes.left[n] = lanes.right[n] = 0.0;
        lanes.table[n] = lane_table_index(lane_table_base);
        lanes.samples[n] = lane_table_base;
        lanes.bytes[n] = lane_bytes_silence;
    }
}

void mix_lanes(MixerPath path, VoiceLanes& lanes, int32_t* sums, int frames)
{
    if (lanes.count == 0)
        return;
    pad_lanes(lanes);
    mix_lanes_kernel(path, lanes, sums, frames);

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
