#include "app/render/sinks/sound_file.h"

#include "app/render/descriptor_io.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// libsndfile gives a float WAV or AIFF file a peak chunk stamped with the
// time it was written, so that the same export made a second later would
// differ; players don't need it, and the same song must give the same bytes.
// The loop goes in WAV's sampler chunk as its one forward loop, repeated for
// ever, its end (exclusive here) as the last frame; the tags in the places
// the format has for them, the rest left out.
bool prepare(SNDFILE* sound, const OutputSettings& settings, const SoundFileFormat& format)
{
    sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (settings.loop.length > 0 && format.loop_chunk) {
        SF_INSTRUMENT instrument = {};
        instrument.basenote = 60;  // the sound as recorded
        instrument.velocity_hi = 127;
        instrument.key_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        instrument.loops[0].start = static_cast<unsigned>(settings.loop.start);
        instrument.loops[0].end = static_cast<unsigned>(settings.loop.start + settings.loop.length);
        instrument.loops[0].count = 0;
        if (sf_command(sound, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) != SF_TRUE)
            return false;
    }
    for (const std::string& comment : settings.comments) {
        const size_t equals = comment.find('=');
        for (size_t i = 0; i < format.string_count; ++i) {
            const SoundString& place = format.strings[i];
            if (comment.compare(0, equals, place.name) == 0 && std::strlen(place.name) == equals &&
                sf_set_string(sound, place.string_type, comment.c_str() + equals + 1) != SF_ERR_NO_ERROR)
                return false;
        }
    }
    return true;
}

SF_INFO sound_info(const OutputSettings& settings, const SoundFileFormat& format)
{
    SF_INFO info = {};
    info.samplerate = settings.rate;
    info.channels = 2;
    info.format = settings.kind == SampleKind::stem ? format.stem_format : format.mix_format;
    return info;
}

// Where libsndfile's writes go: the file itself at their offsets, or a
// stream that has had its header already (see sound_file.h).
struct SoundIo {
    int descriptor = -1;
    bool stream = false;
    sf_count_t position = 0;
    sf_count_t length = 0;
    std::vector<uint8_t> sent_header;  // stream: what went out before the frames
    std::vector<uint8_t> header;       // stream: libsndfile's own writes over it, kept aside
    sf_count_t sent = 0;               // stream: bytes gone out or pending
    bool framing = false;              // stream: the frames have begun; before them, libsndfile's
                                       // drafts of its header may run past where the frames go
    std::vector<uint8_t> pending;      // on their way, gathered: libsndfile writes in small pieces
    sf_count_t pending_at = 0;         // the file: where they go
    bool failed = false;               // a write that couldn't be made, or out of order on a stream
};

sf_count_t io_length(void* data)
{
    return static_cast<SoundIo*>(data)->length;
}

sf_count_t io_seek(sf_count_t offset, int whence, void* data)
{
    SoundIo& io = *static_cast<SoundIo*>(data);
    io.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? io.position + offset : io.length + offset;
    return io.position;
}

sf_count_t io_read(void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t io_tell(void* data)
{
    return static_cast<SoundIo*>(data)->position;
}

constexpr size_t pending_most = size_t{1} << 20;

// Sends what is pending: onto the file where it goes, or down the stream.
bool flush(SoundIo& io)
{
    const bool sent = io.stream ? write_all(io.descriptor, io.pending.data(), io.pending.size())
                                : write_all_at(io.descriptor, io.pending.data(), io.pending.size(), io.pending_at);
    io.pending.clear();
    io.failed = io.failed || !sent;
    return !io.failed;
}

sf_count_t io_write(const void* bytes, sf_count_t count, void* data)
{
    SoundIo& io = *static_cast<SoundIo*>(data);
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    const auto header_size = static_cast<sf_count_t>(io.sent_header.size());
    const auto ends_pending = [&] {
        return io.position == io.pending_at + static_cast<sf_count_t>(io.pending.size());
    };
    if (io.stream && !io.framing) {
        if (io.position < header_size)  // a draft: what it has past the header, the frames will cover
            std::copy(from, from + std::min(count, header_size - io.position), io.header.begin() + io.position);
    } else if (io.stream && io.position + count <= header_size) {
        std::copy(from, from + count, io.header.begin() + io.position);
    } else if (io.stream && io.position != io.sent) {
        io.failed = true;  // back over frames already sent
    } else {
        if (!ends_pending() || io.pending.size() + static_cast<size_t>(count) > pending_most)
            flush(io);
        if (io.pending.empty())
            io.pending_at = io.position;
        io.pending.insert(io.pending.end(), from, from + count);
        io.sent += count;
    }
    io.position += count;
    io.length = std::max(io.length, io.position);
    return count;
}

SF_VIRTUAL_IO sound_io = {io_length, io_seek, io_read, io_write, io_tell};

// A file libsndfile writes into memory, keeping every write but the
// samples: what it puts before them, for a stream that can't go back. The
// samples themselves are counted, not kept.
struct SoundImage {
    std::vector<std::pair<sf_count_t, std::vector<uint8_t>>> writes;  // offset, bytes
    sf_count_t position = 0;
    sf_count_t length = 0;
    bool samples = false;        // the writes now are samples
    sf_count_t samples_at = -1;  // where the first sample went
};

sf_count_t image_write(const void* bytes, sf_count_t count, void* data)
{
    SoundImage& image = *static_cast<SoundImage*>(data);
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    // libsndfile writes the header again just before the first samples: of
    // the writes that come with the samples, the samples are the silence.
    // Once they have begun, a write that only lengthens the file is more of
    // them, and the export's whole length of it needn't be looked at.
    const bool appended = image.samples_at >= 0 && image.position == image.length;
    const bool silence = image.samples && (appended || std::all_of(from, from + count, [](uint8_t b) { return b == 0; }));
    if (silence && image.samples_at < 0)
        image.samples_at = image.position;
    if (!silence)
        image.writes.emplace_back(image.position, std::vector<uint8_t>(from, from + count));
    image.position += count;
    image.length = std::max(image.length, image.position);
    return count;
}

sf_count_t image_length(void* data)
{
    return static_cast<SoundImage*>(data)->length;
}

sf_count_t image_seek(sf_count_t offset, int whence, void* data)
{
    SoundImage& image = *static_cast<SoundImage*>(data);
    image.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? image.position + offset : image.length + offset;
    return image.position;
}

sf_count_t image_tell(void* data)
{
    return static_cast<SoundImage*>(data)->position;
}

// The bytes before the samples of the file of frames frames, as libsndfile
// writes them. False when libsndfile fails.
bool sound_header(const OutputSettings& settings, const SoundFileFormat& format, uint64_t frames,
                  std::vector<uint8_t>& header)
{
    SoundImage image;
    SF_VIRTUAL_IO io = {image_length, image_seek, io_read, image_write, image_tell};
    SF_INFO info = sound_info(settings, format);
    SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &image);
    if (sound == nullptr)
        return false;
    bool made = prepare(sound, settings, format);
    // Silence of the export's length, counted and not kept: zero bytes are
    // silence in every encoding here.
    image.samples = true;
    const sf_count_t frame_bytes = 2 * ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 4 : 2);
    const std::vector<uint8_t> zeros(static_cast<size_t>(frame_bytes) << 13);
    for (uint64_t left = frames; made && left > 0;) {
        const auto part = static_cast<sf_count_t>(std::min<uint64_t>(left, zeros.size() / frame_bytes));
        made = sf_write_raw(sound, zeros.data(), part * frame_bytes) == part * frame_bytes;
        left -= static_cast<uint64_t>(part);
    }
    image.samples = false;
    made = sf_close(sound) == 0 && made;
    if (!made || (frames > 0 && image.samples_at < 0))
        return false;
    const sf_count_t start = frames > 0 ? image.samples_at : image.length;
    header.assign(static_cast<size_t>(start), 0);
    // Later writes over earlier ones, as in the file.
    for (const auto& [offset, bytes] : image.writes)
        for (size_t i = 0; i < bytes.size() && offset + static_cast<sf_count_t>(i) < start; ++i)
            header[static_cast<size_t>(offset) + i] = bytes[i];
    return true;
}

struct SoundState {
    const SoundFileFormat* format = nullptr;
    SoundIo io;
    SNDFILE* sound = nullptr;
    int scratch = -1;  // a WAV or AIFF of unknown length for a stream: made here, copied out at the seal

    ~SoundState()
    {
        if (sound != nullptr)
            sf_close(sound);
        if (scratch >= 0)
            close(scratch);
    }
};

SoundState& state_of(OutputFile& file)
{
    return *static_cast<SoundState*>(file.state.get());
}

}  // namespace

bool sound_file_keeps_tag(const SoundFileFormat& format, const std::string& name)
{
    for (size_t i = 0; i < format.string_count; ++i)
        if (name == format.strings[i].name)
            return true;
    return false;
}

Result open_sound_file(OutputFile& file, const SoundFileFormat& format)
{
    auto state = std::make_shared<SoundState>();
    file.state = state;
    state->format = &format;
    SoundIo& io = state->io;
    io.descriptor = file.descriptor;
    if (file.direct) {
        std::vector<uint8_t> header;
        if (!sound_header(file.settings, format, file.settings.frames, header))
            return cannot_open(file);
        if (header.empty() || file.settings.frames > 0) {
            io.stream = true;
            io.sent_header = header;
            io.header.assign(header.size(), 0);
            io.sent = static_cast<sf_count_t>(header.size());
            if (!write_all(file.descriptor, header.data(), header.size()))
                return cannot_write(file);
        } else {
            state->scratch = open_scratch_file();
            if (state->scratch < 0)
                return cannot_open(file);
            io.descriptor = state->scratch;
        }
    }
    SF_INFO info = sound_info(file.settings, format);
    state->sound = sf_open_virtual(&sound_io, SFM_WRITE, &info, &io);
    if (state->sound == nullptr || !prepare(state->sound, file.settings, format))
        return cannot_open(file);
    return success();
}

bool write_sound_file(OutputFile& file, const SinkFrames& frames)
{
    SoundState& state = state_of(file);
    state.io.framing = true;
    const SoundFileFormat& format = *state.format;
    bool written;
    if (frames.stem != nullptr)
        written = sf_writef_float(state.sound, frames.stem, frames.count) == frames.count;
    else if (format.mix_as_given)
        written = sf_write_raw(state.sound, frames.mix, sf_count_t{frames.count} * 4) == sf_count_t{frames.count} * 4;
    else
        written = sf_writef_short(state.sound, mix_samples(file, frames).data(), frames.count) == frames.count;
    return written && flush(state.io);
}

bool seal_sound_file(OutputFile& file)
{
    SoundState& state = state_of(file);
    bool written = sf_error(state.sound) == SF_ERR_NO_ERROR;
    written = sf_close(state.sound) == 0 && written;
    state.sound = nullptr;
    written = flush(state.io) && written;
    // The header said how many frames: a stream that got another number is
    // not the file it claims to be.
    if (state.io.stream)
        written = written && state.io.header == state.io.sent_header;
    if (state.scratch >= 0)
        written = written && copy_file_contents(state.scratch, file.descriptor);
    return written;
}
