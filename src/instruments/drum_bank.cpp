#include "instruments/drum_bank.h"

#include "instruments/pxt_reader.h"
#include "instruments/pxt_synth.h"

#include <cstdlib>
#include <cstring>

const char* const drum_sound_files[drum_voice_count] = {
    "Sound/96.pxt", "Sound/97.pxt", "Sound/98.pxt", "Sound/99.pxt",
    "Sound/9A.pxt", "Sound/9B.pxt", "Sound/96.pxt", "Sound/96.pxt",
};

void release_drum_bank(DrumVoice voices[drum_voice_count])
{
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        std::free(voices[slot].buffer);
        std::free(voices[slot].samples);
        voices[slot] = DrumVoice{};
    }
}

// An empty sound still gets a buffer of its own: a zero-byte request may
// come back as none, which would read as a failure.
static uint8_t* allocate_samples(uint32_t length)
{
    return static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
}

Result build_drum_bank(DrumVoice voices[drum_voice_count], const OscillatorTables& tables,
                       const DrumFile files[drum_voice_count], const MadeDrumSound* const made[drum_voice_count])
{
    release_drum_bank(voices);
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        DrumVoice& voice = voices[slot];
        const MadeDrumSound* earlier = made != nullptr ? made[slot] : nullptr;
        if (earlier != nullptr && earlier->made && files[slot].found && files[slot].bytes == earlier->bytes) {
            // No memory for the copy: the slot is silent, as for a sound
            // synthesised without memory for it.
            const uint32_t length = static_cast<uint32_t>(earlier->samples.size());
            voice.buffer = allocate_samples(length);
            if (voice.buffer != nullptr) {
                voice.size = length;
                std::memcpy(voice.buffer, earlier->samples.data(), length);
            }
        } else {
            // A slot whose sound cannot be built keeps no buffer and size 0.
            const Result loaded = load_pxt(files[slot], tables, voice.buffer, voice.size);
            if (loaded.kind == FailureKind::data)
                return loaded;
        }
        build_lane_samples(voice);
    }
    return success();
}

Result load_pxt(const DrumFile& file, const OscillatorTables& tables, uint8_t*& buffer, uint32_t& size)
{
    if (!file.found) {
        // The path is data, never a format: any length, any characters.
        return failure("Attempted to load .pxt which doesn't exist:\n" + file.path, FailureKind::data);
    }
    PxtChannel channels[pxt_channel_count];
    if (Result read = read_pxt_channels(file.bytes, file.path, channels); !read.ok)
        return read;
    const auto no_work_memory = [&] {
        return failure("Couldn't allocate memory to make the sound of " + file.path, FailureKind::memory);
    };

    uint32_t length = 0;
    for (const PxtChannel& channel : channels) {
        if (channel.sample_count > length) {
            // A length beyond the bound is a sound that cannot be made,
            // never a conversion out of range nor an allocation tried.
            if (!(channel.sample_count <= static_cast<double>(pxt_most_samples)))
                return no_work_memory();
            length = static_cast<uint32_t>(channel.sample_count);
        }
    }

    uint8_t* channel_buffer = allocate_samples(length);
    uint8_t* sum = allocate_samples(length);
    if (channel_buffer == nullptr || sum == nullptr) {
        std::free(channel_buffer);
        std::free(sum);
        return no_work_memory();
    }
    std::memset(channel_buffer, 128, length);
    std::memset(sum, 128, length);

    // The channel buffer is not refilled between channels: a channel only
    // ever adds the positions it wrote itself.
    for (const PxtChannel& channel : channels) {
        synthesize_channel(channel, tables, channel_buffer, length);
        const double count = channel.sample_count;
        for (uint32_t i = 0; i < length && i < count; ++i)
            sum[i] = add_channel_sample(channel_buffer[i], sum[i]);
    }

    uint8_t* const sound = allocate_samples(length);
    if (sound != nullptr)
        std::memcpy(sound, sum, length);
    std::free(channel_buffer);
    std::free(sum);
    if (sound == nullptr)
        return failure("Couldn't allocate memory for the sound of " + file.path, FailureKind::memory);
    buffer = sound;
    size = length;
    return success();
}
