#include "app/render/output_file.h"

#include "app/render/loop_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Temporary files not yet moved into place, for a signal or an early exit
// to remove. Several exports may be open at once (stems, batch jobs).
struct {
    std::mutex lock;
    std::vector<std::string> paths;
} unfinished;

void remember_unfinished(const std::string& path)
{
    std::lock_guard<std::mutex> hold(unfinished.lock);
    unfinished.paths.push_back(path);
}

void forget_unfinished(const std::string& path)
{
    std::lock_guard<std::mutex> hold(unfinished.lock);
    auto& paths = unfinished.paths;
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

OutputResult cannot_open(const OutputFile& file)
{
    return {false, "Couldn't open " + file.shown_path};
}

OutputResult cannot_write(const OutputFile& file)
{
    return {false, "Couldn't write to " + file.shown_path};
}

// The file that will be replaced: the target of a symbolic link rather than
// the link itself, so that the link still leads to the new export.
std::string replaced_path(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char* target = realpath(path.c_str(), nullptr);
    if (target == nullptr)
        return path;
    const std::string resolved = target;
    std::free(target);
    return resolved;
}

// The folder part of path, with its final slash ("" for a bare name).
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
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

// mkstemp makes the file private; give it the permissions of the file it
// replaces, or those a plain fopen would give a new one.
void give_permissions(int descriptor, const std::string& replaced)
{
    struct stat info;
    if (stat(replaced.c_str(), &info) == 0) {
        fchmod(descriptor, info.st_mode & 07777);
        return;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
}

// What a finished export must not replace: a folder, or a file that may
// not be written. The rename would replace a read-only file regardless, but
// read-only says "keep this" -- even to root, who may write anything.
bool refuses_replacement(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) || (info.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0;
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

OutputResult open_sound_file(OutputFile& file, int descriptor)
{
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = sndfile_format(file.settings.format, file.settings.kind);
    file.sound = sf_open_fd(descriptor, SFM_WRITE, &info, SF_FALSE);
    if (file.sound == nullptr)
        return cannot_open(file);
    if (file.settings.quality >= 0.0 && format_is_lossy(file.settings.format)) {
        double level = compression_level(file.settings.quality);
        sf_command(file.sound, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    if (file.settings.loop.length > 0 && file.settings.format == AudioFormat::wav) {
        // libsndfile writes this as the sampler chunk's one forward loop,
        // repeated for ever, its end (exclusive here) as the last frame.
        SF_INSTRUMENT instrument = {};
        instrument.basenote = 60;  // the sound as recorded
        instrument.velocity_hi = 127;
        instrument.key_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        instrument.loops[0].start = static_cast<unsigned>(file.settings.loop.start);
        instrument.loops[0].end = static_cast<unsigned>(file.settings.loop.start + file.settings.loop.length);
        instrument.loops[0].count = 0;
        if (sf_command(file.sound, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) != SF_TRUE)
            return cannot_open(file);
    }
    return {};
}

// FLAC and Ogg Vorbis get their loop comments once libsndfile has finished
// the file, as they are copied out of the scratch file.
bool takes_loop_comments(const OutputSettings& settings)
{
    return settings.loop.length > 0 &&
           (settings.format == AudioFormat::flac || settings.format == AudioFormat::ogg);
}

void close_descriptors(OutputFile& file)
{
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
}

}  // namespace

bool format_keeps_loop(AudioFormat format)
{
    return format == AudioFormat::wav || format == AudioFormat::flac || format == AudioFormat::ogg;
}

OutputResult open_output_file(OutputFile& file, const std::string& path, const OutputSettings& settings)
{
    file = {};
    file.shown_path = path;
    file.settings = settings;
    file.final_path = replaced_path(path);

    struct stat info;
    file.direct = stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    if (file.direct) {
        file.descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.descriptor < 0)
            return cannot_open(file);
    } else {
        if (refuses_replacement(file.final_path))
            return cannot_open(file);
        const std::string folder = folder_of(file.final_path);
        std::string temporary = folder + "." + file.final_path.substr(folder.size()) + ".XXXXXX";
        file.descriptor = create_unique_file(temporary);
        if (file.descriptor < 0)
            return cannot_open(file);
        remember_unfinished(temporary);
        file.temporary_path = temporary;
        give_permissions(file.descriptor, file.final_path);
    }

    OutputResult opened;
    if (settings.format == AudioFormat::raw && settings.kind == SampleKind::mix16) {
        file.raw = fdopen(file.descriptor, "wb");
        if (file.raw == nullptr)
            opened = cannot_open(file);
    } else if (file.direct || takes_loop_comments(settings)) {
        file.scratch = open_scratch_file();
        opened = file.scratch < 0 ? cannot_open(file) : open_sound_file(file, file.scratch);
    } else {
        opened = open_sound_file(file, file.descriptor);
    }
    if (!opened.ok)
        discard_output_file(file);
    return opened;
}

OutputResult write_mix_frames(OutputFile& file, const uint8_t* s16le, int frames)
{
    if (frames <= 0)
        return {};
    if (file.raw != nullptr) {
        // A partial write is a failure too: a truncated file must never
        // pass for a finished export.
        const size_t bytes = static_cast<size_t>(frames) * 4;
        if (std::fwrite(s16le, 1, bytes, file.raw) != bytes)
            return cannot_write(file);
    } else {
        std::vector<short> samples(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<short>(static_cast<uint16_t>(s16le[2 * i] | s16le[2 * i + 1] << 8));
        if (sf_writef_short(file.sound, samples.data(), frames) != frames)
            return cannot_write(file);
    }
    file.frames += static_cast<uint64_t>(frames);
    return {};
}

OutputResult write_stem_frames(OutputFile& file, const float* samples, int frames)
{
    if (frames <= 0)
        return {};
    sf_count_t written;
    if (file.settings.format == AudioFormat::flac) {
        // No float samples in FLAC: 16-bit, clipped where a track alone
        // passes full scale (counted, so that the user hears of it).
        std::vector<short> shorts(static_cast<size_t>(frames) * 2);
        for (size_t i = 0; i < shorts.size(); ++i) {
            double value = std::nearbyint(static_cast<double>(samples[i]) * 32768.0);
            if (value > 32767.0 || value < -32768.0) {
                ++file.clipped;
                value = value > 0 ? 32767.0 : -32768.0;
            }
            shorts[i] = static_cast<short>(value);
        }
        written = sf_writef_short(file.sound, shorts.data(), frames);
    } else {
        written = sf_writef_float(file.sound, samples, frames);
    }
    if (written != frames)
        return cannot_write(file);
    file.frames += static_cast<uint64_t>(frames);
    return {};
}

OutputResult finish_output_file(OutputFile& file)
{
    bool written = true;
    if (file.sound != nullptr) {
        written = sf_error(file.sound) == SF_ERR_NO_ERROR;
        written = sf_close(file.sound) == 0 && written;
        file.sound = nullptr;
    }
    if (written && file.scratch >= 0) {
        const LoopTags loop = {file.settings.loop.start, file.settings.loop.length};
        if (!takes_loop_comments(file.settings))
            written = copy_file_contents(file.scratch, file.descriptor);
        else if (file.settings.format == AudioFormat::flac)
            written = copy_flac_with_loop_tags(file.scratch, file.descriptor, loop);
        else
            written = copy_vorbis_with_loop_tags(file.scratch, file.descriptor, loop);
    }
    if (written && file.raw != nullptr)
        written = std::fflush(file.raw) == 0;
    // The data must be on the disk before the new name points at it.
    if (written && !file.direct)
        written = fsync(file.descriptor) == 0;
    if (file.raw != nullptr) {
        written = std::fclose(file.raw) == 0 && written;
        file.raw = nullptr;
        file.descriptor = -1;
    } else if (file.descriptor >= 0) {
        written = close(file.descriptor) == 0 && written;
        file.descriptor = -1;
    }
    if (written && !file.direct)
        written = std::rename(file.temporary_path.c_str(), file.final_path.c_str()) == 0;
    if (!written) {
        discard_output_file(file);
        return cannot_write(file);
    }
    close_descriptors(file);
    forget_unfinished(file.temporary_path);
    file.temporary_path.clear();
    return {};
}

void discard_output_file(OutputFile& file)
{
    close_descriptors(file);
    if (!file.temporary_path.empty()) {
        std::remove(file.temporary_path.c_str());
        forget_unfinished(file.temporary_path);
        file.temporary_path.clear();
    }
}

void remove_unfinished_outputs()
{
    std::lock_guard<std::mutex> hold(unfinished.lock);
    for (const std::string& path : unfinished.paths)
        unlink(path.c_str());
    unfinished.paths.clear();
}
