// FLAC through libFLAC: 16-bit, its comments (tags, loop) in the header
// from the start. A file of our own gets its header completed at the seal
// (the audio's MD5, the frame sizes); a stream can't go back and keeps the
// header it began with, its length as announced.
#include "app/render/sinks/sink.h"
#include "app/render/stream_encoders.h"

#include <cmath>
#include <memory>

namespace {

FlacEncoder& encoder_of(OutputFile& file)
{
    return *static_cast<FlacEncoder*>(file.state.get());
}

Result open_flac(OutputFile& file)
{
    auto encoder = std::make_shared<FlacEncoder>();
    file.state = encoder;
    if (!flac_start(*encoder, file.descriptor, !file.direct, file.settings.frames, comments_with_loop(file.settings),
                    file.settings.rate))
        return flac_write_failed(*encoder) ? cannot_write(file) : cannot_open(file);
    return success();
}

bool write_flac(OutputFile& file, const SinkFrames& frames)
{
    if (frames.mix != nullptr)
        return flac_encode(encoder_of(file), mix_samples(file, frames).data(), frames.count);
    // No float samples in FLAC: a stem is rounded to 16 bits and clipped
    // where a track alone passes full scale (counted, so that the user
    // hears of it).
    std::vector<int16_t>& shorts = file.samples;
    shorts.resize(static_cast<size_t>(frames.count) * 2);
    for (size_t i = 0; i < shorts.size(); ++i) {
        double value = std::nearbyint(static_cast<double>(frames.stem[i]) * 32768.0);
        if (value > 32767.0 || value < -32768.0) {
            ++file.clipped;
            value = value > 0 ? 32767.0 : -32768.0;
        }
        shorts[i] = static_cast<int16_t>(value);
    }
    return flac_encode(encoder_of(file), shorts.data(), frames.count);
}

bool seal_flac(OutputFile& file)
{
    // A header that can't be gone back to keeps the length it began with:
    // a stream that got another number is not what it claims.
    return flac_finish(encoder_of(file)) &&
           (!file.direct || file.settings.frames == 0 || file.frames == file.settings.frames);
}

}  // namespace

extern const Sink flac_sink = {
    .lossy = false,
    .keeps_loop = true,
    .keeps_tag = nullptr,
    .open = open_flac,
    .write = write_flac,
    .seal = seal_flac,
};
