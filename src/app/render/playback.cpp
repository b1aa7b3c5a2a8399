#include "app/render/playback.h"

#include <SDL.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// SDL, loaded when --play asks for the sound card: linked in, the library
// and the display and sound libraries it brings made every export start
// slower, by about as long as a short song takes to render.
struct {
    void* library = nullptr;
    decltype(&SDL_Init) Init = nullptr;
    decltype(&SDL_Quit) Quit = nullptr;
    decltype(&SDL_GetError) GetError = nullptr;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
    decltype(&SDL_QueueAudio) QueueAudio = nullptr;
    decltype(&SDL_GetQueuedAudioSize) GetQueuedAudioSize = nullptr;
    decltype(&SDL_ClearQueuedAudio) ClearQueuedAudio = nullptr;
    decltype(&SDL_Delay) Delay = nullptr;
} sdl;

// Loads SDL's library and its functions; the loader's message when it can't.
std::string load_sdl()
{
    constexpr const char* name = "libSDL2-2.0.so.0";
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return dlerror();
    bool found = true;
    const auto find = [&](auto& function, const char* symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, symbol));
        found = found && function != nullptr;
    };
    find(sdl.Init, "SDL_Init");
    find(sdl.Quit, "SDL_Quit");
    find(sdl.GetError, "SDL_GetError");
    find(sdl.OpenAudioDevice, "SDL_OpenAudioDevice");
    find(sdl.PauseAudioDevice, "SDL_PauseAudioDevice");
    find(sdl.CloseAudioDevice, "SDL_CloseAudioDevice");
    find(sdl.QueueAudio, "SDL_QueueAudio");
    find(sdl.GetQueuedAudioSize, "SDL_GetQueuedAudioSize");
    find(sdl.ClearQueuedAudio, "SDL_ClearQueuedAudio");
    find(sdl.Delay, "SDL_Delay");
    if (!found) {
        dlclose(library);
        return std::string(name) + " has no queued audio (SDL 2.0.4 or later is needed)";
    }
    sdl.library = library;
    return {};
}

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
    const int64_t played = player.queued - sdl.GetQueuedAudioSize(player.device) / frame_bytes;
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
    if (sdl.QueueAudio(player.device, s16le, static_cast<Uint32>(frames) * frame_bytes) != 0)
        return false;
    player.queued += frames;
    while (sdl.GetQueuedAudioSize(player.device) > queued_most)
        sdl.Delay(10);
    show_status();
    return true;
}

// What is queued still plays out.
bool play_out(void*)
{
    while (sdl.GetQueuedAudioSize(player.device) > 0) {
        sdl.Delay(10);
        show_status();
    }
    return true;
}

void stop_playing(void*)
{
    sdl.ClearQueuedAudio(player.device);
}

}  // namespace

void stop_playback_display()
{
    if (status_shown.exchange(false))
        std::fputc('\n', stderr);
}

Result open_player(OutputFile& output, const zembrol_engine* engine, const ExportPlan& plan)
{
    if (sdl.library == nullptr) {
        const std::string failure = load_sdl();
        if (!failure.empty())
            return ::failure("Couldn't start the sound: " + failure, FailureKind::output);
    }
    if (sdl.Init(SDL_INIT_AUDIO) != 0)
        return failure(std::string("Couldn't start the sound: ") + sdl.GetError(), FailureKind::output);
    SDL_AudioSpec wanted = {};
    wanted.freq = ZEMBROL_SAMPLE_RATE;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = ZEMBROL_CHANNELS;
    wanted.samples = 2048;
    player.device = sdl.OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (player.device == 0) {
        const std::string message = std::string("Couldn't open the sound card: ") + sdl.GetError();
        sdl.Quit();
        return failure(message, FailureKind::output);
    }
    sdl.PauseAudioDevice(player.device, 0);
    player.engine = engine;
    player.loop_count = plan.engine.loop_count;
    player.fade = plan.engine.fade_frames > 0;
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
    if (sdl.library == nullptr)
        return;
    if (player.device != 0)
        sdl.CloseAudioDevice(player.device);
    player.device = 0;
    sdl.Quit();
}
