// MP3 through LAME, encoded as the frames come, its tags as ID3v2 in front.
// A file of our own gets the LAME header (encoder delay and padding, for
// players to trim) over its first frame at the seal; a stream goes without.
// MP3 pads its start, so no frame number of a loop would hold.
#include "app/render/sinks/sink.h"
#include "app/render/descriptor_io.h"
#include "app/render/stream_encoders.h"

#include <memory>

namespace {

struct Mp3Sink {
    Mp3Encoder encoder;
    std::vector<uint8_t> encoded;  // on its way to the descriptor
};

Mp3Sink& state_of(OutputFile& file)
{
    return *static_cast<Mp3Sink*>(file.state.get());
}

Result open_mp3(OutputFile& file)
{
    auto state = std::make_shared<Mp3Sink>();
    file.state = state;
    if (!mp3_start(state->encoder, file.settings.quality, !file.direct, file.settings.comments, state->encoded,
                   file.settings.rate))
        return cannot_open(file);
    return send_bytes(file, state->encoded) ? success() : cannot_write(file);
}

bool write_mp3(OutputFile& file, const SinkFrames& frames)
{
    Mp3Sink& state = state_of(file);
    const bool encoded = frames.mix != nullptr
                             ? mp3_encode(state.encoder, mix_samples(file, frames).data(), frames.count, state.encoded)
                             : mp3_encode(state.encoder, frames.stem, frames.count, state.encoded);
    return encoded && send_bytes(file, state.encoded);
}

bool seal_mp3(OutputFile& file)
{
    Mp3Sink& state = state_of(file);
    if (!mp3_flush(state.encoder, state.encoded) || !send_bytes(file, state.encoded))
        return false;
    if (file.direct)
        return true;
    // The LAME header goes over the first frame, which held its place.
    const std::vector<uint8_t> header = mp3_header_frame(state.encoder);
    return !header.empty() &&
           write_all_at(file.descriptor, header.data(), header.size(), static_cast<int64_t>(mp3_tag_bytes(state.encoder)));
}

// The held frames through LAME in the file's chunks, decoded on the way by
// LAME itself, for the peak a player meets.
bool mp3_peak(OutputFile& file, double& peak)
{
    Mp3Encoder dry;
    std::vector<uint8_t> stream;
    if (!mp3_start(dry, file.settings.quality, false, {}, stream, file.settings.rate, true) ||
        !read_held_frames(file, [&](const SinkFrames& frames) {
            stream.clear();
            return mp3_encode(dry, mix_samples(file, frames).data(), frames.count, stream);
        }) ||
        !mp3_flush(dry, stream))
        return false;
    peak = mp3_decoded_peak(dry);
    return peak >= 0.0;
}

}  // namespace

extern const Sink mp3_sink = {
    .lossy = true,
    .keeps_loop = false,
    .keeps_tag = nullptr,
    .open = open_mp3,
    .write = write_mp3,
    .seal = seal_mp3,
    .decoded_peak = mp3_peak,
};
