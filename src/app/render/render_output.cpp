#include "app/render/render_output.h"

#include "app/core/fatal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

static struct {
    std::string final_path;
    std::string temporary_path;   // empty once moved into place
    OutputFormat format = OutputFormat::raw;
} render_output;

static void remove_unfinished_output()
{
    if (!render_output.temporary_path.empty())
        std::remove(render_output.temporary_path.c_str());
}

static void put_le32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

static void put_le16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

void write_wav_header(uint8_t header[44], uint32_t frames)
{
    const uint32_t data_bytes = frames * 4u;
    std::memcpy(header, "RIFF", 4);
    put_le32(header + 4, 36u + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_le32(header + 16, 16);         // format chunk size
    put_le16(header + 20, 1);          // integer PCM
    put_le16(header + 22, 2);          // stereo
    put_le32(header + 24, 44100);      // frames per second
    put_le32(header + 28, 44100 * 4);  // bytes per second
    put_le16(header + 32, 4);          // bytes per frame
    put_le16(header + 34, 16);         // bits per sample
    std::memcpy(header + 36, "data", 4);
    put_le32(header + 40, data_bytes);
}

[[noreturn]] static void cannot_open(const std::string& path)
{
    const std::string message = "Couldn't open " + path;
    fatal_error(message.c_str());
}

FILE* open_render_output(const std::string& path, OutputFormat format)
{
    render_output.final_path = path;
    render_output.format = format;

    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int descriptor = mkstemp(buffer.data());
    if (descriptor < 0)
        cannot_open(path);
    render_output.temporary_path = buffer.data();
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        std::atexit(remove_unfinished_output);
        cleanup_registered = true;
    }
    // mkstemp makes the file private; give it the permissions a plain
    // fopen would have.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);

    FILE* output = fdopen(descriptor, "wb");
    if (output == nullptr)
        cannot_open(path);
    if (format == OutputFormat::wav) {
        uint8_t header[44];
        write_wav_header(header, 0);
        if (std::fwrite(header, 1, sizeof header, output) != sizeof header)
            cannot_open(path);
    }
    return output;
}

uint32_t finish_render_output(FILE* output)
{
    const std::string failure = "Couldn't write to " + render_output.final_path;
    const long end = std::ftell(output);
    if (end < 0)
        fatal_error(failure.c_str());
    const uint64_t header_bytes = render_output.format == OutputFormat::wav ? 44 : 0;
    const uint64_t data_bytes = static_cast<uint64_t>(end) - header_bytes;
    if (render_output.format == OutputFormat::wav) {
        if (data_bytes > 0xFFFFFFFFull - 36)
            fatal_error("The export is too long for a WAV file; use --format raw");
        uint8_t header[44];
        write_wav_header(header, static_cast<uint32_t>(data_bytes / 4));
        if (std::fseek(output, 0, SEEK_SET) != 0 ||
            std::fwrite(header, 1, sizeof header, output) != sizeof header)
            fatal_error(failure.c_str());
    }
    // The last buffered bytes are written here: a failure now still means
    // an incomplete file.
    if (std::fflush(output) != 0 || fsync(fileno(output)) != 0) {
        std::fclose(output);
        fatal_error(failure.c_str());
    }
    if (std::fclose(output) != 0)
        fatal_error(failure.c_str());
    if (std::rename(render_output.temporary_path.c_str(), render_output.final_path.c_str()) != 0)
        fatal_error(failure.c_str());
    render_output.temporary_path.clear();
    return static_cast<uint32_t>(data_bytes / 4);
}

double progress_fraction(uint32_t frames_rendered, uint32_t frames_total, bool done)
{
    if (done)
        return 1.0;
    if (frames_total == 0)
        return 0.0;
    const double fraction = static_cast<double>(frames_rendered) / frames_total;
    return fraction > 1.0 ? 1.0 : fraction;
}
