// zembrol-render: the export without a window, for terminals and scripts.
// Same start-up data, same song loading and the same engine as the window
// program, so the raw bytes are the same for the same loop count.
#include "app/core/fatal.h"
#include "app/render/engine_bridge.h"
#include "app/render/export_length.h"
#include "app/render/fade.h"
#include "app/render/output_file.h"
#include "app/render/render_options.h"
#include "engine/mixer.h"
#include "instruments/melody_bank.h"
#include "instruments/oscillators.h"
#include "song/song.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// SIGINT and SIGTERM are taken by one thread of their own, which may lock
// and remove files as any thread can; the others never see them.
void watch_for_interruption()
{
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        remove_unfinished_outputs();
        _exit(128 + signal_number);
    }).detach();
}

void show_progress(int64_t done, int64_t total, bool finished)
{
    const double fraction = finished ? 1.0 : total <= 0 ? 0.0 : std::min(1.0, static_cast<double>(done) / total);
    const int width = 40;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%", bar, static_cast<int>(fraction * 100.0));
    if (finished)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Whether the export went to this process's standard output (-, or another
// name for the same pipe or file): the closing report must not land inside
// the audio.
bool is_standard_output(const std::string& path)
{
    if (path == "-")
        return true;
    struct stat output, standard;
    return stat(path.c_str(), &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
}

std::string duration_text(int64_t frames)
{
    const int64_t seconds = frames / export_rate;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

struct SongReport {
    bool ok = true;
    std::string message;  // the failure, naming the song or the output
    int64_t frames = 0;   // frames written
};

SongReport export_song(const RenderOptions& options, const std::string& song_path, const std::string& output_path,
                       bool show_bar)
{
    load_song(song_path.c_str());
    mixer = {};

    const int64_t plain = plain_export_frames(song.step_ms, song.loop_start, song.loop_end, options.loop_count);
    const int64_t fade = seconds_to_frames(options.fade_seconds);
    const int64_t total = plain + fade;
    if (total > seconds_to_frames(options.max_seconds))
        return {false,
                song_path + ": the export would last " + duration_text(total) + " (h:mm:ss), longer than " +
                    "--max-seconds allows (" + duration_text(seconds_to_frames(options.max_seconds)) +
                    "); raise --max-seconds to export it"};

    OutputSettings settings;
    settings.format = options.format;
    settings.quality = options.quality;
    OutputFile output;
    if (OutputResult opened = open_output_file(output, output_path == "-" ? "/dev/stdout" : output_path, settings);
        !opened.ok)
        return {false, opened.message};

    // With a fade the song plays on past its end: a higher loop count gives
    // the same frames up to the plain end, and the export is cut at total.
    // Without one the engine says where the song ends, and --max-seconds
    // still stands guard in case the song runs on past its measure.
    const int32_t loop_count = fade > 0 ? 0x7FFFFFFF : options.loop_count;
    const int64_t stop_at = fade > 0 ? total : seconds_to_frames(options.max_seconds);
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * 4);
    int64_t done = 0;
    bool ended = false;
    while (!ended && done < stop_at) {
        const RenderedChunk rendered = render_frames(loop_count, chunk.data());
        ended = rendered.ended;
        const int frames = static_cast<int>(std::min<int64_t>(rendered.frames, stop_at - done));
        if (done + frames > plain)
            apply_fade(chunk.data() + 4 * std::max<int64_t>(0, plain - done) ,
                       static_cast<int>(done + frames - std::max(done, plain)), std::max<int64_t>(0, done - plain),
                       fade);
        if (OutputResult written = write_mix_frames(output, chunk.data(), frames); !written.ok) {
            discard_output_file(output);
            return {false, written.message};
        }
        done += frames;
        if (show_bar)
            show_progress(done, total, false);
    }
    if (!ended && fade == 0) {
        discard_output_file(output);
        return {false, song_path + ": stopped at --max-seconds (" + duration_text(stop_at) +
                           "); nothing was written. Raise --max-seconds to export it"};
    }
    if (OutputResult finished = finish_output_file(output); !finished.ok)
        return {false, finished.message};
    if (show_bar)
        show_progress(done, total, true);
    return {true, "", done};
}

}  // namespace

int main(int argc, char** argv)
{
    RenderOptions options;
    const OptionsOutcome outcome = parse_render_options(argc, argv, options);
    if (!outcome.proceed) {
        std::fputs(outcome.out_text.c_str(), stdout);
        std::fputs(outcome.err_text.c_str(), stderr);
        return outcome.exit_status;
    }
    fatal_shows_message_box = false;
    watch_for_interruption();

    load_waveforms();
    build_oscillator_tables();

    const std::vector<std::string> paths = output_paths(options);
    const bool show_bar = options.song_paths.size() == 1 && isatty(STDERR_FILENO) != 0;
    int failed = 0;
    for (size_t i = 0; i < options.song_paths.size(); ++i) {
        const SongReport report = export_song(options, options.song_paths[i], paths[i], show_bar);
        if (!report.ok) {
            std::fprintf(stderr, "%s\n", report.message.c_str());
            ++failed;
            continue;
        }
        const std::string shown = paths[i] == "-" ? "standard output" : paths[i];
        FILE* said = is_standard_output(paths[i]) ? stderr : stdout;
        std::fprintf(said, "Wrote %lld frames (%.2f s of stereo audio at 44100 Hz) to %s\n",
                     static_cast<long long>(report.frames), report.frames / 44100.0, shown.c_str());
    }
    return failed == 0 ? 0 : 1;
}
