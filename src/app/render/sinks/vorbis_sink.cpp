// Ogg Vorbis through libvorbis: encoded as the frames come, so it streams;
// its comments (tags, loop) in the header. The stream's serial number is a
// hash of its name, so that the same export gives the same bytes and stems
// made together have streams of their own.
#include "app/render/sinks/sink.h"
#include "app/render/stream_encoders.h"

#include <memory>

namespace {

struct VorbisSink {
    VorbisEncoder encoder;
    std::vector<uint8_t> encoded;  // on its way to the descriptor
};

VorbisSink& state_of(OutputFile& file)
{
    return *static_cast<VorbisSink*>(file.state.get());
}

Result open_vorbis(OutputFile& file)
{
    auto state = std::make_shared<VorbisSink>();
    file.state = state;
    if (!vorbis_start(state->encoder, file.settings.quality, ogg_serial_of(stream_name_of(file)),
                      comments_with_loop(file.settings), state->encoded, file.settings.rate))
        return cannot_open(file);
    return send_bytes(file, state->encoded) ? success() : cannot_write(file);
}

bool write_vorbis(OutputFile& file, const SinkFrames& frames)
{
    VorbisSink& state = state_of(file);
    const bool encoded = frames.mix != nullptr
                             ? vorbis_encode(state.encoder, mix_samples(file, frames).data(), frames.count, state.encoded)
                             : vorbis_encode(state.encoder, frames.stem, frames.count, state.encoded);
    return encoded && send_bytes(file, state.encoded);
}

bool seal_vorbis(OutputFile& file)
{
    VorbisSink& state = state_of(file);
    return vorbis_finish(state.encoder, state.encoded) && send_bytes(file, state.encoded);
}

// The same encoding of the held frames as the file's, its bytes kept and
// decoded: a song at full scale rings past it once encoded.
bool vorbis_peak(OutputFile& file, double& peak)
{
    VorbisEncoder dry;
    std::vector<uint8_t> stream;
    if (!vorbis_start(dry, file.settings.quality, ogg_serial_of(stream_name_of(file)), {}, stream,
                      file.settings.rate) ||
        !read_held_frames(file, [&](const SinkFrames& frames) {
            return vorbis_encode(dry, mix_samples(file, frames).data(), frames.count, stream);
        }) ||
        !vorbis_finish(dry, stream))
        return false;
    peak = vorbis_decoded_peak(stream);
    return peak >= 0.0;
}

}  // namespace

extern const Sink vorbis_sink = {
    .lossy = true,
    .keeps_loop = true,
    .keeps_tag = nullptr,
    .open = open_vorbis,
    .write = write_vorbis,
    .seal = seal_vorbis,
    .decoded_peak = vorbis_peak,
};
