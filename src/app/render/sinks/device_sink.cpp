// A device the mix is played on (--play's sound card), plugged in by the
// program that has one as an OutputDevice: its frames are queued as they
// come, the seal plays out what is queued, a discard drops it.
#include "app/render/sinks/sink.h"

namespace {

OutputDevice& device_of(OutputFile& file)
{
    return *static_cast<OutputDevice*>(file.state.get());
}

Result open_device(OutputFile& file)
{
    return file.state != nullptr ? success() : failure("Couldn't play on " + file.shown_path, FailureKind::output);
}

bool play(OutputFile& file, const SinkFrames& frames)
{
    OutputDevice& device = device_of(file);
    return frames.mix != nullptr && device.play(device.context, frames.mix, frames.count);
}

bool play_out(OutputFile& file)
{
    OutputDevice& device = device_of(file);
    return device.finish == nullptr || device.finish(device.context);
}

void stop(OutputFile& file)
{
    OutputDevice& device = device_of(file);
    if (device.stop != nullptr)
        device.stop(device.context);
}

}  // namespace

extern const Sink device_sink = {
    .lossy = false,
    .keeps_loop = false,
    .keeps_tag = nullptr,
    .failure_words = "Couldn't play on ",
    .open = open_device,
    .write = play,
    .seal = play_out,
    .discard = stop,
};
