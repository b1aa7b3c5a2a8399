#include "app/render/playback.h"

#include "app/render/export_length.h"
#include "app/render/output_file.h"
#include "engine/engine.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::atomic<bool> status_shown{false};

std::string clock_text(int64_t frames)
{
    const int64_t seconds = frames / output_rate;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// The pass heard at frame played: how many wraps lie at or before it.
int pass_at(const Song& song, int64_t played, int32_t loop_count)
{
    int32_t wraps = 0;
    while (wraps < loop_count && wrap_frame(song.step_ms, song.loop_start, song.loop_end, wraps + 1) <= played)
        ++wraps;
    return wraps + 1;
}

void show_status(int64_t played, int64_t total, const Song& song, int32_t loop_count, bool fading)
{
    char pass[48];
    if (fading)
        std::snprintf(pass, sizeof pass, "fading out");
    else
        std::snprintf(pass, sizeof pass, "pass %d of %d", pass_at(song, played, loop_count), loop_count + 1);
    std::fprintf(stderr, "\r%s / %s  %s   ", clock_text(played).c_str(), clock_text(total).c_str(), pass);
    std::fflush(stderr);
    status_shown = true;
}

}  // namespace

void stop_playback_display()
{
    if (status_shown.exchange(false))
        std::fputc('\n', stderr);
}

int play_song(const InstrumentData& data, const RenderOptions& options, const std::string& song_path)
{
    auto engine = std::make_unique<Engine>();
    if (Result loaded = load_song(*engine, data, song_path.c_str()); !loaded.ok) {
        std::fprintf(stderr, "%s\n", loaded.message.c_str());
        return 1;
    }
    engine->track_mask = options.track_mask;
    const Song& song = engine->song;
    const int64_t plain = plain_export_frames(song.step_ms, song.loop_start, song.loop_end, options.loop_count);
    const int64_t fade = seconds_to_frames(options.fade_seconds);
    const int64_t total = plain + fade;

    OutputFile output;
    if (options.output_given) {
        OutputSettings settings;
        settings.format = options.format;
        settings.quality = options.quality;
        const std::string path = output_paths(options)[0];
        if (OutputResult opened = open_output_file(output, path == "-" ? "/dev/stdout" : path, settings);
            !opened.ok) {
            std::fprintf(stderr, "%s\n", opened.message.c_str());
            return 1;
        }
    }

    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        discard_output_file(output);
        std::fprintf(stderr, "Couldn't start the sound: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec wanted = {};
    wanted.freq = output_rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = output_channels;
    wanted.samples = 2048;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (device == 0) {
        discard_output_file(output);
        std::fprintf(stderr, "Couldn't open the sound card: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_PauseAudioDevice(device, 0);

    const bool show = isatty(STDERR_FILENO) != 0;
    engine->loop_count = options.loop_count;
    engine->fade_frames = static_cast<uint64_t>(fade);
    const int piece = 4096;  // about a tenth of a second: Ctrl-C and the status stay prompt
    const Uint32 queued_most = output_rate * bytes_per_frame / 4;
    std::vector<uint8_t> frames(static_cast<size_t>(piece) * bytes_per_frame);
    int64_t done = 0;
    bool ended = false;
    int status = 0;
    while (!ended) {
        const ChunkResult rendered = render_chunk(*engine, frames.data(), piece);
        ended = rendered.ended;
        if (options.output_given) {
            if (OutputResult written = write_mix_frames(output, frames.data(), rendered.frames); !written.ok) {
                stop_playback_display();
                std::fprintf(stderr, "%s\n", written.message.c_str());
                discard_output_file(output);
                status = 1;
                break;
            }
        }
        SDL_QueueAudio(device, frames.data(), static_cast<Uint32>(rendered.frames) * bytes_per_frame);
        done += rendered.frames;
        while (SDL_GetQueuedAudioSize(device) > queued_most)
            SDL_Delay(10);
        if (show) {
            const int64_t heard = done - SDL_GetQueuedAudioSize(device) / bytes_per_frame;
            show_status(heard, total, engine->song, options.loop_count, fade > 0 && heard >= plain);
        }
    }
    // What is queued still plays out.
    while (status == 0 && SDL_GetQueuedAudioSize(device) > 0) {
        SDL_Delay(10);
        if (show)
            show_status(done - SDL_GetQueuedAudioSize(device) / bytes_per_frame, total, engine->song,
                        options.loop_count, fade > 0);
    }
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    stop_playback_display();
    if (status == 0 && options.output_given) {
        if (OutputResult finished = finish_output_file(output); !finished.ok) {
            std::fprintf(stderr, "%s\n", finished.message.c_str());
            return 1;
        }
        std::printf("Wrote %lld frames (%.2f s of stereo audio at 44100 Hz) to %s\n", static_cast<long long>(done),
                    done / 44100.0, output.shown_path.c_str());
    }
    return status;
}
