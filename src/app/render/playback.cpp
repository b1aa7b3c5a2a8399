#include "app/render/playback.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<bool> status_shown{false};

constexpr int frame_bytes = 4;

// The sound card as --play uses it, one per process.
struct {
    SDL_AudioDeviceID device = 0;
    const zembrol_engine* engine = nullptr;  // the song being played, for the status line
    int32_t loop_count = 1;
    bool fade = false;     // a fade follows the last pass
    bool show = false;     // standard error is a terminal: the status line is drawn
    int64_t queued = 0;    // frames handed to the card so far
} player;

std::string clock_text(int64_t frames)
{
    const int64_t seconds = frames / ZEMBROL_SAMPLE_RATE;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// The pass heard at frame played: one more than the wraps at or before it,
// up to the loop count's last.
int pass_at(int64_t played)
{
    int32_t wraps = 0;
    uint64_t wrap = 0;
    while (wraps < player.loop_count && zembrol_wrap_frame(player.engine, wraps + 1, &wrap) == ZEMBROL_OK &&
           static_cast<int64_t>(wrap) <= played)
        ++wraps;
    return wraps + 1;
}

// "0:12 / 1:03  pass 1 of 2" for the frame heard now.
void show_status()
{
    if (!player.show)
        return;
    const int64_t played = player.queued - SDL_GetQueuedAudioSize(player.device) / frame_bytes;
    uint64_t total = 0, plain = 0;
    zembrol_length(player.engine, &total);
    zembrol_wrap_frame(player.engine, player.loop_count + 1, &plain);
    char pass[48];
    if (player.fade && played >= static_cast<int64_t>(plain))
        std::snprintf(pass, sizeof pass, "fading out");
    else
        std::snprintf(pass, sizeof pass, "pass %d of %d", pass_at(played), player.loop_count + 1);
    std::fprintf(stderr, "\r%s / %s  %s   ", clock_text(played).c_str(),
                 clock_text(static_cast<int64_t>(total)).c_str(), pass);
    std::fflush(stderr);
    status_shown = true;
}

bool play_frames(void*, const uint8_t* s16le, int frames)
{
    // About a quarter of a second queued: Ctrl-C and the status stay prompt.
    const Uint32 queued_most = ZEMBROL_SAMPLE_RATE * frame_bytes / 4;
    if (SDL_QueueAudio(player.device, s16le, static_cast<Uint32>(frames) * frame_bytes) != 0)
        return false;
    player.queued += frames;
    while (SDL_GetQueuedAudioSize(player.device) > queued_most)
        SDL_Delay(10);
    show_status();
    return true;
}

// What is queued still plays out.
bool play_out(void*)
{
    while (SDL_GetQueuedAudioSize(player.device) > 0) {
        SDL_Delay(10);
        show_status();
    }
    return true;
}

void stop_playing(void*)
{
    SDL_ClearQueuedAudio(player.device);
}

}  // namespace

void stop_playback_display()
{
    if (status_shown.exchange(false))
        std::fputc('\n', stderr);
}

OutputResult open_player(OutputFile& output, const zembrol_engine* engine, const RenderOptions& options)
{
    if (SDL_Init(SDL_INIT_AUDIO) != 0)
        return {false, std::string("Couldn't start the sound: ") + SDL_GetError()};
    SDL_AudioSpec wanted = {};
    wanted.freq = ZEMBROL_SAMPLE_RATE;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = ZEMBROL_CHANNELS;
    wanted.samples = 2048;
    player.device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (player.device == 0) {
        const std::string message = std::string("Couldn't open the sound card: ") + SDL_GetError();
        SDL_Quit();
        return {false, message};
    }
    SDL_PauseAudioDevice(player.device, 0);
    player.engine = engine;
    player.loop_count = options.loop_count;
    player.fade = options.fade_seconds > 0.0;
    player.show = isatty(STDERR_FILENO) != 0;
    player.queued = 0;
    OutputDevice device;
    device.play = play_frames;
    device.finish = play_out;
    device.stop = stop_playing;
    return open_output_device(output, "the sound card", device);
}

void close_player()
{
    stop_playback_display();
    if (player.device != 0)
        SDL_CloseAudioDevice(player.device);
    player.device = 0;
    SDL_Quit();
}
