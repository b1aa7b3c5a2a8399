// Bytes that are no audio: a MIDI file (-f mid), a playlist, the loop's
// description. They go out in order, gathered into blocks (the MIDI writer
// hands them over an event at a time).
#include "app/render/sinks/sink.h"

#include <memory>

namespace {

constexpr size_t block_bytes = 1 << 16;

std::vector<uint8_t>& pending_of(OutputFile& file)
{
    return *static_cast<std::vector<uint8_t>*>(file.state.get());
}

Result open_bytes(OutputFile& file)
{
    file.state = std::make_shared<std::vector<uint8_t>>();
    return success();
}

bool no_frames(OutputFile&, const SinkFrames&)
{
    return false;
}

bool write_bytes(OutputFile& file, const uint8_t* bytes, size_t count)
{
    std::vector<uint8_t>& pending = pending_of(file);
    pending.insert(pending.end(), bytes, bytes + count);
    return pending.size() < block_bytes || send_bytes(file, pending);
}

bool seal_bytes(OutputFile& file)
{
    return send_bytes(file, pending_of(file));
}

bool keeps_no_tag(const std::string&)
{
    return false;
}

}  // namespace

extern const Sink byte_sink = {
    .lossy = false,
    .keeps_loop = false,
    .keeps_tag = nullptr,
    .open = open_bytes,
    .write = no_frames,
    .seal = seal_bytes,
    .write_bytes = write_bytes,
};

// A MIDI file's title is the song's name; it has no place for tags.
extern const Sink midi_sink = {
    .lossy = false,
    .keeps_loop = false,
    .keeps_tag = keeps_no_tag,
    .open = open_bytes,
    .write = no_frames,
    .seal = seal_bytes,
    .write_bytes = write_bytes,
};
