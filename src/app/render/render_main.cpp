// zembrol-render: the export without a window, for terminals and scripts.
// Same start-up data, same song loading and the same render_chunk loop as
// the window program, so the bytes are the same for the same loop count.
#include "app/core/data_folder.h"
#include "app/core/fatal.h"
#include "app/core/start_up_data.h"
#include "app/render/render_output.h"
#include "engine/engine.h"
#include "zembrol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

static const char usage_text[] =
    "Usage: zembrol-render SONG.org [--loops N] [--output FILE] [--format raw|wav|aiff|flac]\n"
    "                      [--data DIR]\n"
    "       zembrol-render --info | --version | --help\n"
    "\n"
    "Renders SONG.org without a window. The waveforms and drum files come from\n"
    "the first data folder that exists of: --data DIR, $ZEMBROL_DATA, data/ in\n"
    "the working directory, data/ beside the program, ../share/zembrol/data\n"
    "from the program's folder.\n"
    "\n"
    "  --loops N        how many times the loop section repeats after the first\n"
    "                   pass, 0 to 99 (default 1)\n"
    "  --output FILE    where to write (default export.raw); written in full\n"
    "                   under a temporary name, then moved into place\n"
    "  --format F       raw: signed 16-bit little-endian stereo frames at 44100 Hz,\n"
    "                   no header (the default, as the window program writes);\n"
    "                   wav: the same frames in a WAV file; aiff: an AIFF file\n"
    "                   (big-endian frames); flac: a lossless FLAC file. A FILE\n"
    "                   ending in .wav, .aiff, .aif or .flac chooses that format\n"
    "  --data DIR       read the waveforms and drum files from DIR\n"
    "  --info           show the version, the data folder in use and the places\n"
    "                   looked at\n"
    "  --version        show the version and the data folder in use\n"
    "  --help           show this text\n";

struct RenderOptions {
    const char* song_path = nullptr;
    int loop_count = 1;
    std::string output_path = "export.raw";
    OutputFormat format = OutputFormat::raw;
    bool format_given = false;
    std::string data_folder;    // --data; empty: looked up
    bool show_version = false;  // --version: no song needed
    bool show_info = false;     // --info: no song needed
};

[[noreturn]] static void usage_error(const std::string& message)
{
    std::fprintf(stderr, "zembrol-render: %s\n\n%s", message.c_str(), usage_text);
    std::exit(1);
}

static bool ends_with(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != suffix[i])
            return false;
    return true;
}

static RenderOptions parse_options(int argc, char** argv)
{
    RenderOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (argument == "--loops") {
            if (!has_value)
                usage_error("--loops needs a number");
            const std::string value = argv[++i];
            char* end = nullptr;
            const long count = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || count < 0 || count > 99)
                usage_error("--loops takes a whole number from 0 to 99, not '" + value + "'");
            options.loop_count = static_cast<int>(count);
        } else if (argument == "--output" || argument == "-o") {
            if (!has_value || argv[i + 1][0] == '\0')
                usage_error("--output needs a file name");
            options.output_path = argv[++i];
        } else if (argument == "--format") {
            if (!has_value)
                usage_error("--format needs raw, wav, aiff or flac");
            const std::string value = argv[++i];
            if (value == "raw")
                options.format = OutputFormat::raw;
            else if (value == "wav")
                options.format = OutputFormat::wav;
            else if (value == "aiff")
                options.format = OutputFormat::aiff;
            else if (value == "flac")
                options.format = OutputFormat::flac;
            else
                usage_error("--format takes raw, wav, aiff or flac, not '" + value + "'");
            options.format_given = true;
        } else if (argument == "--data") {
            if (!has_value || argv[i + 1][0] == '\0')
                usage_error("--data needs a folder");
            options.data_folder = argv[++i];
        } else if (argument == "--version") {
            options.show_version = true;
        } else if (argument == "--info") {
            options.show_info = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            usage_error("unknown option '" + argument + "'");
        } else if (options.song_path == nullptr) {
            options.song_path = argv[i];
        } else {
            usage_error("only one song can be rendered at a time");
        }
    }
    if (options.song_path == nullptr && !options.show_version && !options.show_info)
        usage_error("no song given");
    if (!options.format_given) {
        if (ends_with(options.output_path, ".wav"))
            options.format = OutputFormat::wav;
        else if (ends_with(options.output_path, ".aiff") || ends_with(options.output_path, ".aif"))
            options.format = OutputFormat::aiff;
        else if (ends_with(options.output_path, ".flac"))
            options.format = OutputFormat::flac;
    }
    return options;
}

static void show_progress(const MixerCounters& mixer, bool done)
{
    const double fraction = done ? 1.0 : progress_fraction(mixer);
    const int width = 40;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%", bar, static_cast<int>(fraction * 100.0));
    if (done)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Whether the export went to this process's standard output (/dev/stdout,
// or another name for the same pipe or file): the closing report must not
// land inside the audio.
static bool is_standard_output(const std::string& path)
{
    struct stat output, standard;
    return stat(path.c_str(), &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
}

static bool is_folder(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// A folder named with --data is used or refused, never passed over: a
// mistyped name must not quietly render with another sound set.
static void check_data_option(const std::string& folder)
{
    if (!folder.empty() && !is_folder(folder))
        usage_error("--data: there is no folder '" + folder + "'");
}

// When no place exists, the folder named is the one the messages will name.
static void print_version(const DataCandidate& data)
{
    std::printf("zembrol-render %s\ndata folder: %s (%s%s)\n", zembrol_version(),
                data.folder.c_str(), data_place_name(data.place),
                is_folder(data.folder) ? "" : ", not there");
}

// Every place in the order they are tried, and which one is used.
static void print_info(const DataPlaces& places, const DataCandidate& data)
{
    print_version(data);
    std::printf("output: signed 16-bit stereo at 44100 Hz, as raw, wav, aiff or flac\n");
    std::printf("data folders, the first that exists is used:\n");
    if (places.option.empty())
        std::printf("  %-22s (not given)\n", data_place_name(DataPlace::option));
    if (places.environment.empty())
        std::printf("  %-22s (not set)\n", data_place_name(DataPlace::environment));
    for (const DataCandidate& candidate : data_candidates(places)) {
        const bool in_use = candidate.place == data.place;
        const bool there = is_folder(candidate.folder);
        std::printf("  %-22s %s  %s\n", data_place_name(candidate.place), candidate.folder.c_str(),
                    there ? (in_use ? "in use" : "there") : "not there");
    }
}

static void fail_on(const Result& result)
{
    if (!result.ok)
        fatal_error(result.message.c_str());
}

// Read-only once loaded; the one song of this process renders in the engine.
static InstrumentData instrument_data;
static Engine engine;

int main(int argc, char** argv)
{
    const RenderOptions options = parse_options(argc, argv);
    check_data_option(options.data_folder);
    const DataPlaces places = find_data_places(options.data_folder);
    const DataCandidate data = choose_data_folder(places);
    if (options.show_info || options.show_version) {
        if (options.show_info)
            print_info(places, data);
        else
            print_version(data);
        return 0;
    }

    load_start_up_data(instrument_data, data.folder);
    fail_on(load_song(engine, instrument_data, options.song_path));

    FILE* output = open_render_output(options.output_path, options.format);
    const std::string write_failure = "Couldn't write to " + options.output_path;
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    const bool show_bar = isatty(STDERR_FILENO) != 0;
    const MixerCounters& mixer = engine.mixer;
    bool done = false;
    while (!done) {
        const ChunkResult result =
            render_chunk(engine, options.loop_count, chunk.data(), chunk_frames);
        const size_t bytes = static_cast<size_t>(result.frames) * bytes_per_frame;
        // A partial write is a failure too: a truncated file must never
        // pass for a finished export.
        if (bytes > 0 && std::fwrite(chunk.data(), 1, bytes, output) != bytes)
            fatal_error(write_failure.c_str());
        done = result.ended;
        if (show_bar)
            show_progress(mixer, done);
    }
    finish_render_output(output);
    // The mixer's count, not the file's size: a pipe or device has none.
    const uint32_t frames = mixer.frames_rendered;
    FILE* report = is_standard_output(options.output_path) ? stderr : stdout;
    std::fprintf(report, "Wrote %u frames (%.2f s of stereo audio at 44100 Hz) to %s\n", frames,
                 frames / 44100.0, options.output_path.c_str());
    return 0;
}
