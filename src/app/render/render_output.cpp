#include "app/render/render_output.h"

#include "app/core/fatal.h"
#include "app/render/aiff_writer.h"
#include "app/render/flac_writer.h"
#include "base/byte_order.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

static struct {
    std::string final_path;       // where the finished file is moved to
    std::string shown_path;       // the path as the user gave it, for messages
    std::string temporary_path;   // empty once moved into place, or when direct
    OutputFormat format = OutputFormat::raw;
    bool direct = false;          // written in place: a device, pipe or socket
    FILE* destination = nullptr;  // AIFF or FLAC: the file being made, while
                                  // the frames go to a scratch file first
} render_output;

static void remove_unfinished_output()
{
    if (!render_output.temporary_path.empty())
        std::remove(render_output.temporary_path.c_str());
}

void write_wav_header(uint8_t header[44], uint32_t frames)
{
    const uint32_t data_bytes = frames * 4u;
    std::memcpy(header, "RIFF", 4);
    set_le32(header + 4, 36u + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    set_le32(header + 16, 16);         // format chunk size
    set_le16(header + 20, 1);          // integer PCM
    set_le16(header + 22, 2);          // stereo
    set_le32(header + 24, 44100);      // frames per second
    set_le32(header + 28, 44100 * 4);  // bytes per second
    set_le16(header + 32, 4);          // bytes per frame
    set_le16(header + 34, 16);         // bits per sample
    std::memcpy(header + 36, "data", 4);
    set_le32(header + 40, data_bytes);
}

[[noreturn]] static void cannot_open(const std::string& path)
{
    const std::string message = "Couldn't open " + path;
    fatal_error(message.c_str());
}

// A device, pipe or socket (/dev/null, /dev/stdout, a FIFO) is written in
// place: moving a file over it would replace it, not write to it.
static bool is_special_file(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

static FILE* open_direct_output(const std::string& path)
{
    render_output.direct = true;
    FILE* output = std::fopen(path.c_str(), "wb");
    if (output == nullptr)
        cannot_open(path);
    return output;
}

// The file that will be replaced: the target of a symbolic link rather than
// the link itself, so that the link still leads to the new export.
static std::string replaced_path(const std::string& path)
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

// mkstemp makes the file private; give it the permissions of the file it
// replaces, or those a plain fopen would give a new one.
static void give_permissions(int descriptor, const std::string& replaced)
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

// The folder part of path, with its final slash ("" for a bare name).
static std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Creates a new file from a mkstemp pattern; returns its descriptor and
// puts the name it got into path, or ends the process naming shown.
static int create_unique_file(std::string& path, const std::string& shown)
{
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    const int descriptor = mkstemp(buffer.data());
    if (descriptor < 0)
        cannot_open(shown);
    path = buffer.data();
    return descriptor;
}

static FILE* open_temporary_output(const std::string& path)
{
    const std::string folder = folder_of(path);
    std::string temporary = folder + "." + path.substr(folder.size()) + ".XXXXXX";
    const int descriptor = create_unique_file(temporary, render_output.shown_path);
    render_output.temporary_path = temporary;
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        std::atexit(remove_unfinished_output);
        cleanup_registered = true;
    }
    give_permissions(descriptor, path);

    FILE* output = fdopen(descriptor, "wb");
    if (output == nullptr)
        cannot_open(render_output.shown_path);
    return output;
}

// A nameless file for frames on their way into another format: beside the
// export, where there is room for it, or in TMPDIR for a pipe or device.
// It is unlinked at once, so it goes away with the process, however that
// ends.
static FILE* open_scratch_file()
{
    std::string folder = folder_of(render_output.final_path);
    if (render_output.direct) {
        const char* temporary = std::getenv("TMPDIR");
        folder = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
        folder += '/';
    }
    std::string path = folder + ".zembrol-frames.XXXXXX";
    const int descriptor = create_unique_file(path, path);
    unlink(path.c_str());
    FILE* scratch = fdopen(descriptor, "w+b");
    if (scratch == nullptr)
        cannot_open(path);
    return scratch;
}

FILE* open_render_output(const std::string& path, OutputFormat format)
{
    render_output.shown_path = path;
    render_output.final_path = replaced_path(path);
    render_output.format = format;
    render_output.direct = false;

    FILE* output = is_special_file(path) ? open_direct_output(path)
                                         : open_temporary_output(render_output.final_path);
    if (format == OutputFormat::wav) {
        // Until the end is known the sizes say "as long as the stream": a
        // pipe, whose header cannot be rewritten, keeps them.
        uint8_t header[44];
        write_wav_header(header, 0);
        set_le32(header + 4, 0xFFFFFFFFu);
        set_le32(header + 40, 0xFFFFFFFFu);
        if (std::fwrite(header, 1, sizeof header, output) != sizeof header)
            cannot_open(path);
    }
    if (format == OutputFormat::aiff || format == OutputFormat::flac) {
        render_output.destination = output;
        return open_scratch_file();
    }
    return output;
}

static bool copy_to_end(FILE* from, FILE* to)
{
    std::vector<uint8_t> buffer(65536);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0)
        if (std::fwrite(buffer.data(), 1, got, to) != got)
            return false;
    return std::ferror(from) == 0;
}

// Turns the raw frames in scratch into the AIFF or FLAC file and closes
// scratch.
static void encode_scratch_file(FILE* scratch, const std::string& failure)
{
    const long end = std::ftell(scratch);
    if (end < 0 || std::fflush(scratch) != 0 || std::fseek(scratch, 0, SEEK_SET) != 0)
        fatal_error(failure.c_str());
    const uint64_t frames = static_cast<uint64_t>(end) / 4;
    FILE* out = render_output.destination;
    bool written;
    if (render_output.format == OutputFormat::aiff) {
        if (frames > aiff_max_frames)
            fatal_error("The export is too long for an AIFF file; use --format raw or flac");
        written = write_aiff_file(scratch, static_cast<uint32_t>(frames), out);
    } else if (!render_output.direct) {
        written = write_flac_file(scratch, out) == static_cast<int64_t>(frames);
    } else {
        // A pipe cannot go back to complete the header: the whole file is
        // made in a second scratch file, then copied.
        FILE* encoded = open_scratch_file();
        written = write_flac_file(scratch, encoded) == static_cast<int64_t>(frames) &&
                  std::fseek(encoded, 0, SEEK_SET) == 0 && copy_to_end(encoded, out);
        std::fclose(encoded);
    }
    std::fclose(scratch);
    if (!written)
        fatal_error(failure.c_str());
}

static void close_and_move_into_place(FILE* output, const std::string& failure)
{
    // The last buffered bytes are written here: a failure now still means
    // an incomplete file.
    if (std::fflush(output) != 0 || (!render_output.direct && fsync(fileno(output)) != 0)) {
        std::fclose(output);
        fatal_error(failure.c_str());
    }
    if (std::fclose(output) != 0)
        fatal_error(failure.c_str());
    if (!render_output.direct &&
        std::rename(render_output.temporary_path.c_str(), render_output.final_path.c_str()) != 0)
        fatal_error(failure.c_str());
    render_output.temporary_path.clear();
}

// Writes the real sizes into the WAV header. A pipe cannot go back: its
// header keeps the sizes that mean "as long as the stream".
static void complete_wav_header(FILE* output, const std::string& failure)
{
    const long end = std::ftell(output);
    if (end < 0) {
        if (!render_output.direct)
            fatal_error(failure.c_str());
        return;
    }
    const uint64_t data_bytes = static_cast<uint64_t>(end) - 44;
    if (data_bytes > 0xFFFFFFFFull - 36)
        fatal_error("The export is too long for a WAV file; use --format raw");
    uint8_t header[44];
    write_wav_header(header, static_cast<uint32_t>(data_bytes / 4));
    if (std::fseek(output, 0, SEEK_SET) != 0 ||
        std::fwrite(header, 1, sizeof header, output) != sizeof header)
        fatal_error(failure.c_str());
}

void finish_render_output(FILE* output)
{
    const std::string failure = "Couldn't write to " + render_output.shown_path;
    if (render_output.format == OutputFormat::aiff || render_output.format == OutputFormat::flac) {
        encode_scratch_file(output, failure);
        output = render_output.destination;
        render_output.destination = nullptr;
    } else if (render_output.format == OutputFormat::wav) {
        complete_wav_header(output, failure);
    }
    close_and_move_into_place(output, failure);
}
