#include "app/render/output_file.h"

#include "app/render/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

Result cannot_open(const OutputFile& file)
{
    return failure("Couldn't open " + file.shown_path, FailureKind::output);
}

Result cannot_write(const OutputFile& file)
{
    return failure("Couldn't write to " + file.shown_path, FailureKind::output);
}

// mkstemp on a pattern ending in XXXXXX; puts the name it got into path.
int create_unique_file(std::string& path)
{
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    const int descriptor = mkstemp(buffer.data());
    if (descriptor >= 0)
        path = buffer.data();
    return descriptor;
}

// A nameless file in TMPDIR, gone with the process however it ends.
int open_scratch_file()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") +
                       "/.zembrol-export.XXXXXX";
    const int descriptor = create_unique_file(path);
    if (descriptor >= 0)
        unlink(path.c_str());
    return descriptor;
}

bool uses_sndfile(const OutputSettings& settings)
{
    return settings.format == AudioFormat::wav || settings.format == AudioFormat::aiff ||
           (settings.format == AudioFormat::raw && settings.kind == SampleKind::stem);
}

// WAV's loop: libsndfile writes this as the sampler chunk's one forward
// loop, repeated for ever, its end (exclusive here) as the last frame.
bool mark_loop(SNDFILE* sound, const OutputSettings& settings)
{
    if (settings.loop.length <= 0 || settings.format != AudioFormat::wav)
        return true;
    SF_INSTRUMENT instrument = {};
    instrument.basenote = 60;  // the sound as recorded
    instrument.velocity_hi = 127;
    instrument.key_hi = 127;
    instrument.loop_count = 1;
    instrument.loops[0].mode = SF_LOOP_FORWARD;
    instrument.loops[0].start = static_cast<unsigned>(settings.loop.start);
    instrument.loops[0].end = static_cast<unsigned>(settings.loop.start + settings.loop.length);
    instrument.loops[0].count = 0;
    return sf_command(sound, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE;
}

// The names WAV's LIST/INFO chunk and AIFF's text chunks have a place for
// (AIFF: title, artist, copyright and comment).
struct StringPlace {
    const char* name;
    int string_type;
    bool in_aiff;
};
const StringPlace string_places[] = {
    {"TITLE", SF_STR_TITLE, true},          {"ARTIST", SF_STR_ARTIST, true},
    {"COPYRIGHT", SF_STR_COPYRIGHT, true},  {"COMMENT", SF_STR_COMMENT, true},
    {"ALBUM", SF_STR_ALBUM, false},         {"TRACKNUMBER", SF_STR_TRACKNUMBER, false},
    {"DATE", SF_STR_DATE, false},           {"GENRE", SF_STR_GENRE, false},
};

// Tags in WAV's and AIFF's chunks, through libsndfile: only the names they
// have a place for; the rest stay out of these formats.
bool mark_strings(SNDFILE* sound, const OutputSettings& settings)
{
    if (settings.format != AudioFormat::wav && settings.format != AudioFormat::aiff)
        return true;
    for (const std::string& comment : settings.comments) {
        const size_t equals = comment.find('=');
        for (const StringPlace& place : string_places)
            if (comment.compare(0, equals, place.name) == 0 && std::strlen(place.name) == equals &&
                (place.in_aiff || settings.format == AudioFormat::wav) &&
                sf_set_string(sound, place.string_type, comment.c_str() + equals + 1) != SF_ERR_NO_ERROR)
                return false;
    }
    return true;
}

SF_INFO sound_info(const OutputSettings& settings)
{
    SF_INFO info = {};
    info.samplerate = settings.rate;
    info.channels = 2;
    info.format = sndfile_format(settings.format, settings.kind);
    return info;
}

// libsndfile gives a float WAV or AIFF file a peak chunk stamped with the
// time it was written, so that the same export made a second later would
// differ; players don't need it, and the same song must give the same bytes.
void leave_out_peak_chunk(SNDFILE* sound)
{
    sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

Result open_sound_file(OutputFile& file, int descriptor)
{
    SF_INFO info = sound_info(file.settings);
    file.sound = sf_open_fd(descriptor, SFM_WRITE, &info, SF_FALSE);
    if (file.sound != nullptr)
        leave_out_peak_chunk(file.sound);
    if (file.sound == nullptr || !mark_loop(file.sound, file.settings) || !mark_strings(file.sound, file.settings))
        return cannot_open(file);
    return {};
}

// A file libsndfile writes into memory, keeping every write but the
// samples: what it puts before and after them, for a stream that can't go
// back. The samples themselves are counted, not kept.
struct SoundImage {
    std::vector<std::pair<sf_count_t, std::vector<uint8_t>>> writes;  // offset, bytes
    sf_count_t position = 0;
    sf_count_t length = 0;
    bool samples = false;        // the writes now are samples
    sf_count_t samples_at = -1;  // where the first sample went
};

sf_count_t image_length(void* image)
{
    return static_cast<SoundImage*>(image)->length;
}

sf_count_t image_seek(sf_count_t offset, int whence, void* data)
{
    SoundImage& image = *static_cast<SoundImage*>(data);
    image.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? image.position + offset : image.length + offset;
    return image.position;
}

sf_count_t image_read(void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t image_write(const void* bytes, sf_count_t count, void* data)
{
    SoundImage& image = *static_cast<SoundImage*>(data);
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    // libsndfile writes the header again just before the first samples: of
    // the writes that come with the samples, the samples are the silence.
    const bool silence = image.samples && std::all_of(from, from + count, [](uint8_t b) { return b == 0; });
    if (silence && image.samples_at < 0)
        image.samples_at = image.position;
    if (!silence)
        image.writes.emplace_back(image.position, std::vector<uint8_t>(from, from + count));
    image.position += count;
    image.length = std::max(image.length, image.position);
    return count;
}

sf_count_t image_tell(void* data)
{
    return static_cast<SoundImage*>(data)->position;
}

// The bytes of a 16-bit WAV or AIFF file of frames frames before and after
// its samples, as libsndfile would write them, and whether its samples are
// big-endian. False when libsndfile fails.
bool sound_frame(const OutputSettings& settings, uint64_t frames, std::vector<uint8_t>& header,
                 std::vector<uint8_t>& trailer)
{
    SoundImage image;
    SF_VIRTUAL_IO io = {image_length, image_seek, image_read, image_write, image_tell};
    SF_INFO info = sound_info(settings);
    SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &image);
    if (sound == nullptr)
        return false;
    leave_out_peak_chunk(sound);
    bool made = mark_loop(sound, settings) && mark_strings(sound, settings);
    // Silence of the export's length, counted and not kept.
    image.samples = true;
    const std::vector<uint8_t> zeros(1 << 16);
    for (uint64_t left = frames * 4; made && left > 0;) {
        const sf_count_t part = static_cast<sf_count_t>(std::min<uint64_t>(left, zeros.size()));
        made = sf_write_raw(sound, zeros.data(), part) == part;
        left -= static_cast<uint64_t>(part);
    }
    image.samples = false;
    made = sf_close(sound) == 0 && made;
    if (!made || (frames > 0 && image.samples_at < 0))
        return false;
    const sf_count_t start = frames > 0 ? image.samples_at : image.length;
    const sf_count_t end = start + static_cast<sf_count_t>(frames * 4);
    header.assign(static_cast<size_t>(start), 0);
    trailer.assign(static_cast<size_t>(std::max<sf_count_t>(image.length - end, 0)), 0);
    // Later writes over earlier ones, as in the file.
    for (const auto& [offset, bytes] : image.writes)
        for (size_t i = 0; i < bytes.size(); ++i) {
            const sf_count_t at = offset + static_cast<sf_count_t>(i);
            if (at < start)
                header[static_cast<size_t>(at)] = bytes[i];
            else if (at >= end && at < image.length)
                trailer[static_cast<size_t>(at - end)] = bytes[i];
            else if (at >= start && at < end)
                return false;  // something other than samples among them
        }
    return true;
}

// Starts the stream encoders; their headers go out at once.
Result open_encoder(OutputFile& file)
{
    const OutputSettings& settings = file.settings;
    bool started = true;
    if (settings.format == AudioFormat::mp3) {
        started = mp3_start(file.mp3, settings.quality, !file.direct, settings.comments, file.encoded, settings.rate);
    } else {
        std::vector<std::string> comments = settings.comments;
        if (settings.loop.length > 0) {
            comments.push_back("LOOPSTART=" + std::to_string(settings.loop.start));
            comments.push_back("LOOPLENGTH=" + std::to_string(settings.loop.length));
        }
        const std::string& name = settings.stream_name.empty() ? file.shown_path : settings.stream_name;
        // A file of our own can be gone back to for FLAC's header; a
        // descriptor written where it stands can't.
        started = settings.format == AudioFormat::flac
                      ? flac_start(file.flac, file.descriptor, !file.direct, settings.frames, comments, settings.rate)
                      : vorbis_start(file.vorbis, settings.quality, ogg_serial_of(name), comments, file.encoded,
                                     settings.rate);
    }
    if (!started)
        return flac_write_failed(file.flac) ? cannot_write(file) : cannot_open(file);
    return {};
}

// Sends what an encoder has made on to the file.
bool send_encoded(OutputFile& file)
{
    const bool sent = write_all(file.descriptor, file.encoded.data(), file.encoded.size());
    file.encoded.clear();
    return sent;
}

// Sends 16-bit frames through the file's encoder (FLAC, Ogg or MP3).
bool encode_frames(OutputFile& file, const int16_t* samples, int frames)
{
    switch (file.settings.format) {
    case AudioFormat::flac:
        return flac_encode(file.flac, samples, frames);
    case AudioFormat::mp3:
        return mp3_encode(file.mp3, samples, frames, file.encoded) && send_encoded(file);
    default:
        return vorbis_encode(file.vorbis, samples, frames, file.encoded) && send_encoded(file);
    }
}

// ReplayGain 2.0's track tags for what the meter heard.
std::vector<std::string> replay_gain_comments(const LoudnessMeter& meter)
{
    return replay_gain_tags(read_loudness(meter), "TRACK");
}

// Reads the frames kept in scratch from its start, a render chunk at a
// time, handing each to take; false when a read fails.
template <typename Take>
bool read_scratch(OutputFile& file, Take&& take)
{
    if (lseek(file.scratch, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(32768) * 4);
    std::vector<int16_t> samples;
    for (;;) {
        ssize_t got;
        do
            got = read(file.scratch, bytes.data(), bytes.size());
        while (got < 0 && errno == EINTR);
        if (got < 0 || got % 4 != 0)  // the scratch file's own writes are whole frames
            return false;
        const int frames = static_cast<int>(got / 4);
        if (frames == 0)
            return lseek(file.scratch, 0, SEEK_SET) == 0;
        samples.resize(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        if (!take(samples.data(), frames))
            return false;
    }
}

}  // namespace

bool measure_decoded_peak(OutputFile& file)
{
    if (!file.deferred || file.peak_measured || !format_is_lossy(file.settings.format))
        return true;
    // The same encoding in the same chunks as the file's, its bytes kept
    // (Ogg) or decoded on the way by LAME (MP3), for the peak a player
    // meets: a song at full scale rings past it once encoded.
    const OutputSettings& settings = file.settings;
    std::vector<uint8_t> stream;
    double peak = -1.0;
    if (settings.format == AudioFormat::mp3) {
        Mp3Encoder dry;
        if (!mp3_start(dry, settings.quality, false, {}, stream, settings.rate, true) ||
            !read_scratch(file, [&](const int16_t* samples, int frames) {
                stream.clear();
                return mp3_encode(dry, samples, frames, stream);
            }) ||
            !mp3_flush(dry, stream))
            return false;
        peak = mp3_decoded_peak(dry);
    } else {
        VorbisEncoder dry;
        const std::string& name = settings.stream_name.empty() ? file.shown_path : settings.stream_name;
        if (!vorbis_start(dry, settings.quality, ogg_serial_of(name), {}, stream, settings.rate) ||
            !read_scratch(file, [&](const int16_t* samples, int frames) {
                return vorbis_encode(dry, samples, frames, stream);
            }) ||
            !vorbis_finish(dry, stream))
            return false;
        peak = vorbis_decoded_peak(stream);
    }
    if (peak < 0.0)
        return false;
    file.meter.decoded_peak = peak;
    file.peak_measured = true;
    return true;
}

namespace {

// Encodes the frames kept in scratch (FLAC, Ogg or MP3 with ReplayGain),
// now that their gain is known, behind a header that holds it.
bool encode_deferred(OutputFile& file)
{
    if (!measure_decoded_peak(file))
        return false;
    for (const std::string& comment : replay_gain_comments(file.meter))
        file.settings.comments.push_back(comment);
    if (!open_encoder(file).ok || !send_encoded(file) || lseek(file.scratch, 0, SEEK_SET) != 0)
        return false;
    // In the render loop's chunks: libvorbis blocks by what it is given, and
    // so the frames come out as those of the same export without the gain.
    std::vector<uint8_t> bytes(static_cast<size_t>(32768) * 4);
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
        std::vector<int16_t>& samples = file.samples;
        samples.resize(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        if (!encode_frames(file, samples.data(), frames))
            return false;
    }
}

void close_descriptors(OutputFile& file)
{
    // The encoder goes first: it must not write to a descriptor once closed.
    file.flac = {};
    if (file.sound != nullptr)
        sf_close(file.sound);
    file.sound = nullptr;
    if (file.raw != nullptr)
        std::fclose(file.raw);  // closes descriptor too
    else if (file.descriptor >= 0)
        close(file.descriptor);
    file.raw = nullptr;
    file.descriptor = -1;
    if (file.scratch >= 0)
        close(file.scratch);
    file.scratch = -1;
    file.mp3 = {};
    file.vorbis = {};
    close_loudness_meter(file.meter);
}

}  // namespace

bool format_keeps_loop(AudioFormat format)
{
    return format == AudioFormat::wav || format == AudioFormat::flac || format == AudioFormat::ogg;
}

Result open_output_device(OutputFile& file, const std::string& name, const OutputDevice& device)
{
    file = {};
    file.shown_path = name;
    file.direct = true;
    file.device = device;
    return {};
}

Result open_output_file(OutputFile& file, const std::string& path, const OutputSettings& settings)
{
    file = {};
    file.shown_path = path;
    file.settings = settings;

    if (const Result opened = open_transaction_file(file.target, path, file.descriptor); !opened.ok)
        return opened;
    file.direct = file.target.in_place;

    Result opened;
    if (settings.format == AudioFormat::raw && settings.kind == SampleKind::mix16) {
        file.raw = fdopen(file.descriptor, "wb");
        if (file.raw == nullptr)
            opened = cannot_open(file);
    } else if (file.direct && settings.frames > 0 && settings.kind == SampleKind::mix16 &&
               (settings.format == AudioFormat::wav || settings.format == AudioFormat::aiff)) {
        std::vector<uint8_t> header;
        file.streamed = true;
        if (!sound_frame(settings, settings.frames, header, file.trailer))
            opened = cannot_open(file);
        else if (!write_all(file.descriptor, header.data(), header.size()))
            opened = cannot_write(file);
    } else if (!uses_sndfile(settings) && settings.replay_gain) {
        file.deferred = true;
        file.scratch = open_scratch_file();
        if (file.scratch < 0)
            opened = cannot_open(file);
    } else if (!uses_sndfile(settings)) {
        opened = open_encoder(file);
        if (opened.ok && !send_encoded(file))
            opened = cannot_write(file);
    } else if (file.direct) {
        file.scratch = open_scratch_file();
        opened = file.scratch < 0 ? cannot_open(file) : open_sound_file(file, file.scratch);
    } else {
        opened = open_sound_file(file, file.descriptor);
    }
    if (opened.ok && settings.replay_gain && !open_loudness_meter(file.meter, false, settings.rate))
        opened = failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
    if (!opened.ok)
        discard_output_file(file);
    return opened;
}

Result open_byte_output(OutputFile& file, const std::string& path)
{
    // The raw mix is plain bytes through a stream of their own.
    return open_output_file(file, path, OutputSettings{});
}

Result write_output_bytes(OutputFile& file, const uint8_t* bytes, size_t count)
{
    if (file.raw == nullptr || std::fwrite(bytes, 1, count, file.raw) != count)
        return cannot_write(file);
    return {};
}

Result write_mix_frames(OutputFile& file, const uint8_t* s16le, int frames)
{
    if (frames <= 0)
        return {};
    const size_t bytes = static_cast<size_t>(frames) * 4;
    add_loudness_frames(file.meter, s16le, frames);
    if (file.deferred) {
        if (!write_all(file.scratch, s16le, bytes))
            return cannot_write(file);
    } else if (file.device.play != nullptr) {
        if (!file.device.play(file.device.context, s16le, frames))
            return failure("Couldn't play on " + file.shown_path, FailureKind::output);
    } else if (file.raw != nullptr) {
        // A partial write is a failure too: a truncated file must never
        // pass for a finished export.
        if (std::fwrite(s16le, 1, bytes, file.raw) != bytes)
            return cannot_write(file);
    } else if (file.streamed) {
        // AIFF's samples are big-endian, WAV's as they come.
        file.encoded.assign(s16le, s16le + bytes);
        if (file.settings.format == AudioFormat::aiff)
            for (size_t i = 0; i < bytes; i += 2)
                std::swap(file.encoded[i], file.encoded[i + 1]);
        if (!send_encoded(file))
            return cannot_write(file);
    } else {
        std::vector<int16_t>& samples = file.samples;
        samples.resize(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(s16le[2 * i] | s16le[2 * i + 1] << 8));
        const bool written = file.sound != nullptr ? sf_writef_short(file.sound, samples.data(), frames) == frames
                                                   : encode_frames(file, samples.data(), frames);
        if (!written)
            return cannot_write(file);
    }
    file.frames += static_cast<uint64_t>(frames);
    return {};
}

Result write_stem_frames(OutputFile& file, const float* samples, int frames)
{
    if (frames <= 0)
        return {};
    bool written;
    if (file.settings.format == AudioFormat::flac) {
        // No float samples in FLAC: 16-bit, clipped where a track alone
        // passes full scale (counted, so that the user hears of it).
        std::vector<int16_t>& shorts = file.samples;
        shorts.resize(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < shorts.size(); ++i) {
            double value = std::nearbyint(static_cast<double>(samples[i]) * 32768.0);
            if (value > 32767.0 || value < -32768.0) {
                ++file.clipped;
                value = value > 0 ? 32767.0 : -32768.0;
            }
            shorts[i] = static_cast<int16_t>(value);
        }
        written = flac_encode(file.flac, shorts.data(), frames);
    } else if (file.sound != nullptr) {
        written = sf_writef_float(file.sound, samples, frames) == frames;
    } else if (file.settings.format == AudioFormat::mp3) {
        written = mp3_encode(file.mp3, samples, frames, file.encoded) && send_encoded(file);
    } else {
        written = vorbis_encode(file.vorbis, samples, frames, file.encoded) && send_encoded(file);
    }
    if (!written)
        return cannot_write(file);
    file.frames += static_cast<uint64_t>(frames);
    return {};
}

Result seal_output_file(OutputFile& file)
{
    if (file.device.play != nullptr) {
        const bool played = file.device.finish == nullptr || file.device.finish(file.device.context);
        file.device = {};
        if (!played)
            return failure("Couldn't play on " + file.shown_path, FailureKind::output);
        file.sealed = true;
        return {};
    }
    bool written = true;
    if (file.sound != nullptr) {
        written = sf_error(file.sound) == SF_ERR_NO_ERROR;
        written = sf_close(file.sound) == 0 && written;
        file.sound = nullptr;
    }
    if (written && file.deferred)
        written = encode_deferred(file);
    if (file.mp3.state != nullptr) {
        written = written && mp3_flush(file.mp3, file.encoded) && send_encoded(file);
        // The LAME header goes over the first frame, which held its place.
        if (written && !file.direct) {
            const std::vector<uint8_t> header = mp3_header_frame(file.mp3);
            const off_t at = static_cast<off_t>(mp3_tag_bytes(file.mp3));
            written = !header.empty() && pwrite(file.descriptor, header.data(), header.size(), at) ==
                                             static_cast<ssize_t>(header.size());
        }
    }
    if (file.vorbis.state != nullptr)
        written = written && vorbis_finish(file.vorbis, file.encoded) && send_encoded(file);
    if (file.flac.state != nullptr) {
        written = written && flac_finish(file.flac);
        // A header that can't be gone back to keeps the length it began
        // with: a stream that got another number is not what it claims.
        if (file.direct && file.settings.frames > 0)
            written = written && file.frames == file.settings.frames;
    }
    // The header said how many frames: a stream that got another number is
    // not the file it claims to be.
    if (file.streamed)
        written = file.frames == file.settings.frames &&
                  write_all(file.descriptor, file.trailer.data(), file.trailer.size());
    if (written && file.scratch >= 0 && !file.deferred)
        written = copy_file_contents(file.scratch, file.descriptor);
    if (written && file.raw != nullptr)
        written = std::fflush(file.raw) == 0;
    if (written && !file.direct)
        written = seal_transaction_file(file.target, file.descriptor).ok;
    if (file.raw != nullptr) {
        written = std::fclose(file.raw) == 0 && written;
        file.raw = nullptr;
        file.descriptor = -1;
    } else if (file.descriptor >= 0) {
        written = close(file.descriptor) == 0 && written;
        file.descriptor = -1;
    }
    if (!written) {
        discard_output_file(file);
        return cannot_write(file);
    }
    close_descriptors(file);
    file.sealed = true;
    return {};
}

Result commit_output_files(const std::vector<OutputFile*>& files)
{
    std::vector<TransactionFile*> targets;
    for (OutputFile* file : files)
        targets.push_back(&file->target);
    if (const Result committed = commit_transaction_files(targets); !committed.ok) {
        for (OutputFile* file : files)
            discard_output_file(*file);
        return committed;
    }
    return {};
}

Result finish_output_file(OutputFile& file)
{
    if (Result sealed = seal_output_file(file); !sealed.ok)
        return sealed;
    return commit_output_files({&file});
}

void discard_output_file(OutputFile& file)
{
    if (file.device.play != nullptr && file.device.stop != nullptr)
        file.device.stop(file.device.context);
    file.device = {};
    close_descriptors(file);
    discard_transaction_file(file.target);
}

std::vector<std::string> tags_without_place(AudioFormat format, const std::vector<std::string>& tags)
{
    std::vector<std::string> left_out;
    for (const std::string& tag : tags) {
        const std::string name = tag.substr(0, tag.find('='));
        bool kept = format == AudioFormat::flac || format == AudioFormat::ogg || format == AudioFormat::mp3;
        if (format == AudioFormat::wav || format == AudioFormat::aiff)
            for (const StringPlace& place : string_places)
                kept = kept || (name == place.name && (place.in_aiff || format == AudioFormat::wav));
        if (!kept && std::find(left_out.begin(), left_out.end(), name) == left_out.end())
            left_out.push_back(name);
    }
    return left_out;
}
