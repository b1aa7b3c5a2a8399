/*
 * Takes an output from open through writes to seal and commit, or to discard, with the format's
 * own work left to the Sink that the OutputFile points to. Without replay gain the sink is opened
 * at once and every write goes straight to it. With it, writes only gather mix bytes in scratch
 * and feed the meter; the seal then measures, opens the sink and replays the frames into it. A
 * seal whose writing fails, and a commit that fails, discard the files themselves, whereas a
 * failed write leaves that to the caller.
 */
#include "app/render/output_file.h"

#include "app/render/descriptor_io.h"
#include "app/render/sinks/sink.h"
#include "zembrol.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

Result cannot_open(const OutputFile& file)
{
    return failure("Couldn't open " + file.shown_path, FailureKind::output);
}

Result cannot_write(const OutputFile& file)
{
    return failure("Couldn't write to " + file.shown_path, FailureKind::output);
}

// Empties the buffer whether or not the write succeeded, so the caller can refill it at once but
// can't retry the same bytes.
bool send_bytes(OutputFile& file, std::vector<uint8_t>& bytes)
{
    const bool sent = write_all(file.descriptor, bytes.data(), bytes.size());
    bytes.clear();
    return sent;
}

// The reference is to file.samples, which the next call overwrites. frames.mix must be set and
// hold four bytes a frame.
const std::vector<int16_t>& mix_samples(OutputFile& file, const SinkFrames& frames)
{
    std::vector<int16_t>& samples = file.samples;
    samples.resize(static_cast<size_t>(frames.count) * 2);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples.data(), frames.mix, samples.size() * 2);
    } else {
        // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives 0xFFFF, which the
        // signed cast turns into -1.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(frames.mix[2 * i] | frames.mix[2 * i + 1] << 8));
    }
    return samples;
}

const std::string& stream_name_of(const OutputFile& file)
{
    return file.settings.stream_name.empty() ? file.shown_path : file.settings.stream_name;
}

// Works on a copy, so the settings never gather loop comments however often this is called. A loop
// of length 0 adds none; start 100 and length 400 add LOOPSTART=100 and LOOPLENGTH=400.
std::vector<std::string> comments_with_loop(const OutputSettings& settings)
{
    std::vector<std::string> comments = settings.comments;
    if (settings.loop.length > 0) {
        comments.push_back("LOOPSTART=" + std::to_string(settings.loop.start));
        comments.push_back("LOOPLENGTH=" + std::to_string(settings.loop.length));
    }
    return comments;
}

// Rewinds scratch first, so the held frames can be gone through more than once: for the decoded
// peak, then for the real encoding. The bytes given to take are overwritten by the next read, and
// a false from take ends the pass as a failure.
bool read_held_frames(OutputFile& file, const std::function<bool(const SinkFrames& frames)>& take)
{
    if (lseek(file.scratch, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(ZEMBROL_MAX_CHUNK_FRAMES) * 4);
    for (;;) {
        ssize_t got;
        do
            got = read(file.scratch, bytes.data(), bytes.size());
        while (got < 0 && errno == EINTR);
        if (got < 0 || got % 4 != 0)  // the scratch file's own writes are whole frames
            return false;
        const int frames = static_cast<int>(got / 4);
        if (frames == 0)
            return true;
        if (!take({bytes.data(), nullptr, frames}))
            return false;
    }
}

namespace {

// The sink's state goes first: an encoder must not write to a descriptor
// once closed.
void close_output(OutputFile& file)
{
    file.state.reset();
    if (file.descriptor >= 0)
        close(file.descriptor);
    // With -1 in place a second call closes nothing, which matters because the number may by then
    // belong to another open file.
    file.descriptor = -1;
    if (file.scratch >= 0)
        close(file.scratch);
    file.scratch = -1;
    close_loudness_meter(file.meter);
}

// The held frames, now that their gain is known: the sink is opened behind
// a header that holds it and takes them as the render loop gave them.
bool write_held_frames(OutputFile& file)
{
    // Must come before read_loudness, since it puts the decoded peak into the meter that the tags
    // are made from.
    if (!measure_decoded_peak(file))
        return false;
    for (const std::string& comment : replay_gain_tags(read_loudness(file.meter), "TRACK"))
        file.settings.comments.push_back(comment);
    return file.sink->open(file).ok &&
           read_held_frames(file, [&](const SinkFrames& frames) { return file.sink->write(file, frames); });
}

Result write_failed(const OutputFile& file)
{
    return failure(file.sink->failure_words + file.shown_path, FailureKind::output);
}

Result open_output(OutputFile& file, const std::string& path, const OutputSettings& settings, const Sink& sink)
{
    // Plain assignment closes no descriptor, so a reused OutputFile must have been sealed or
    // discarded beforehand.
    file = {};
    file.shown_path = path;
    file.settings = settings;
    file.sink = &sink;
    if (Result opened = open_transaction_file(file.target, path, file.descriptor); !opened.ok)
        return opened;
    file.direct = file.target.in_place;
    Result opened;
    if (settings.replay_gain) {
        file.held = true;
        file.scratch = open_scratch_file();
        if (file.scratch < 0)
            opened = cannot_open(file);
    } else {
        opened = sink.open(file);
    }
    if (opened.ok && settings.replay_gain && !open_loudness_meter(file.meter, false, settings.rate))
        opened = failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
    if (!opened.ok)
        discard_output_file(file);
    return opened;
}

Result write_frames(OutputFile& file, const SinkFrames& frames)
{
    if (frames.count <= 0)
        return success();
    if (file.sink == nullptr)
        return cannot_write(file);
    bool written;
    // Held frames are stored from frames.mix alone, four bytes each, so a file with replay_gain
    // takes mix frames and not stem floats.
    if (file.held)
        written = write_all(file.scratch, frames.mix, static_cast<size_t>(frames.count) * 4);
    else
        written = file.sink->write(file, frames);
    if (!written)
        return write_failed(file);
    // Counted only after the write succeeds, so a sink sees the total before the frames it is
    // being given. The replay at the seal calls the sink directly and so doesn't count the frames
    // twice.
    file.frames += static_cast<uint64_t>(frames.count);
    return success();
}

}  // namespace

bool measure_decoded_peak(OutputFile& file)
{
    // Nothing to measure counts as success: the file isn't held, was measured by an earlier call,
    // or has a sink without a decoded peak.
    if (!file.held || file.peak_measured || file.sink->decoded_peak == nullptr)
        return true;
    double peak = -1.0;
    if (!file.sink->decoded_peak(file, peak))
        return false;
    file.meter.decoded_peak = peak;
    file.peak_measured = true;
    return true;
}

bool format_keeps_loop(AudioFormat format)
{
    return sink_for(format).keeps_loop;
}

Result open_output_device(OutputFile& file, const std::string& name, const OutputDevice& device)
{
    file = {};
    file.shown_path = name;
    // Makes the seal skip the transaction step, as no transaction file was opened for a device.
    file.direct = true;
    file.sink = &device_sink;
    // The sink's state is a copy of the device's calls, but context is copied as a pointer and
    // must outlive the output.
    file.state = std::make_shared<OutputDevice>(device);
    return device_sink.open(file);
}

Result open_output_file(OutputFile& file, const std::string& path, const OutputSettings& settings)
{
    return open_output(file, path, settings, sink_for(settings.format));
}

Result open_byte_output(OutputFile& file, const std::string& path)
{
    return open_output(file, path, OutputSettings{}, byte_sink);
}

Result write_output_bytes(OutputFile& file, const uint8_t* bytes, size_t count)
{
    if (file.sink == nullptr || file.sink->write_bytes == nullptr || !file.sink->write_bytes(file, bytes, count))
        return cannot_write(file);
    return success();
}

// The meter gets the frames before the write, so it has counted them even if the write then fails.
Result write_mix_frames(OutputFile& file, const uint8_t* s16le, int frames)
{
    if (frames > 0)
        add_loudness_frames(file.meter, s16le, frames);
    return write_frames(file, {s16le, nullptr, frames});
}

Result write_stem_frames(OutputFile& file, const float* samples, int frames)
{
    return write_frames(file, {nullptr, samples, frames});
}

Result seal_output_file(OutputFile& file)
{
    if (file.sink == nullptr)
        return cannot_write(file);
    // A held file's sink is first opened inside write_held_frames, so its seal can only follow
    // that. Any false skips the steps after it.
    bool written = (!file.held || write_held_frames(file)) && file.sink->seal(file);
    if (written && !file.direct)
        written = seal_transaction_file(file.target, file.descriptor).ok;
    file.state.reset();
    if (file.descriptor >= 0) {
        // close stands first so that it runs even after an earlier failure; its own error also
        // fails the seal, since a late write error can surface there.
        written = close(file.descriptor) == 0 && written;
        file.descriptor = -1;
    }
    if (!written) {
        discard_output_file(file);
        return write_failed(file);
    }
    // The descriptor is already closed and set to -1, so this is left with the scratch file and
    // the meter.
    close_output(file);
    file.sealed = true;
    return success();
}

// The pointers must stay valid throughout, and each file should have been sealed: the sealed flag
// isn't checked here. One failure discards every file in the group.
Result commit_output_files(const std::vector<OutputFile*>& files)
{
    std::vector<TransactionFile*> targets;
    for (OutputFile* file : files)
        targets.push_back(&file->target);
    if (Result committed = commit_transaction_files(targets); !committed.ok) {
        for (OutputFile* file : files)
            discard_output_file(*file);
        return committed;
    }
    return success();
}

Result finish_output_file(OutputFile& file)
{
    if (Result sealed = seal_output_file(file); !sealed.ok)
        return sealed;
    return commit_output_files({&file});
}

void discard_output_file(OutputFile& file)
{
    // The sink's discard comes before close_output, while its state and the descriptor still
    // exist. A null state means the sink was never opened or has already let go, so there is
    // nothing for it to drop.
    if (file.sink != nullptr && file.sink->discard != nullptr && file.state != nullptr)
        file.sink->discard(file);
    close_output(file);
    discard_transaction_file(file.target);
}

std::vector<std::string> tags_without_place(AudioFormat format, const std::vector<std::string>& tags)
{
    const Sink& sink = sink_for(format);
    std::vector<std::string> left_out;
    for (const std::string& tag : tags) {
        // A tag without '=' is taken whole as its name, because find then gives npos. Where MOOD
        // has no place, "MOOD=a" and "MOOD=b" yield a single MOOD.
        const std::string name = tag.substr(0, tag.find('='));
        const bool kept = sink.keeps_tag == nullptr || sink.keeps_tag(name);
        if (!kept && std::find(left_out.begin(), left_out.end(), name) == left_out.end())
            left_out.push_back(name);
    }
    return left_out;
}
