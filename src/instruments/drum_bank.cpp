#include "instruments/drum_bank.h"

#include "engine/voices.h"
#include "instruments/pxt_reader.h"
#include "instruments/pxt_synth.h"

#include <cstdlib>
#include <cstring>

const char* const drum_sound_files[8] = {
    "data/Sound/96.pxt", "data/Sound/97.pxt", "data/Sound/98.pxt", "data/Sound/99.pxt",
    "data/Sound/9A.pxt", "data/Sound/9B.pxt", "data/Sound/96.pxt", "data/Sound/96.pxt",
};

void build_drum_bank()
{
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        DrumVoice& voice = drum_voices[slot];
        std::free(voice.buffer);
        std::free(voice.samples);
        voice = DrumVoice{};
        // A slot whose sound cannot be built keeps no buffer and size 0.
        (void)load_pxt(drum_sound_files[slot], voice.buffer, voice.size);
        build_lane_samples(voice);
    }
}

// An empty sound still gets a buffer of its own: a zero-byte request may
// come back as none, which would read as a failure.
static uint8_t* allocate_samples(uint32_t length)
{
    return static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
}

int32_t load_pxt(const char* path, uint8_t*& buffer, uint32_t& size)
{
    PxtChannel channels[pxt_channel_count];
    if (read_pxt_channels(path, channels) == PxtReadStatus::wrong_line_count)
        return pxt_wrong_line_count;

    uint32_t length = 0;
    for (const PxtChannel& channel : channels) {
        if (channel.sample_count > length) {
            // A length the voice's 32-bit size cannot hold is a sound that
            // cannot be made, never a conversion out of range.
            if (!(channel.sample_count < 4294967296.0))
                return pxt_no_work_memory;
            length = static_cast<uint32_t>(channel.sample_count);
        }
    }

    uint8_t* channel_buffer = allocate_samples(length);
    uint8_t* sum = allocate_samples(length);
    if (channel_buffer == nullptr || sum == nullptr) {
        std::free(channel_buffer);
        std::free(sum);
        return pxt_no_work_memory;
    }
    std::memset(channel_buffer, 128, length);
    std::memset(sum, 128, length);

    // The channel buffer is not refilled between channels: a channel only
    // ever adds the positions it wrote itself.
    for (const PxtChannel& channel : channels) {
        synthesize_channel(channel, channel_buffer, length);
        const double count = channel.sample_count;
        for (uint32_t i = 0; i < length && i < count; ++i)
            sum[i] = add_channel_sample(channel_buffer[i], sum[i]);
    }

    buffer = allocate_samples(length);
    if (buffer == nullptr) {
        std::free(channel_buffer);
        std::free(sum);
        return pxt_no_sound_memory;
    }
    size = length;
    std::memcpy(buffer, sum, length);
    std::free(channel_buffer);
    std::free(sum);
    return pxt_loaded;
}
