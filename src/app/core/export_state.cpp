#include "app/core/export_state.h"

#include "app/core/fatal.h"
#include "base/audio_format.h"

#include <zembrol.h>

#include <SDL_scancode.h>

#include <unistd.h>

#include <filesystem>
#include <new>
#include <system_error>

int32_t choose_loop_count(int32_t loop_count, const uint8_t* key_snapshot)
{
    // Tested from 0 up so that the highest digit held is the one that stays.
    static const SDL_Scancode digit_keys[10] = {
        SDL_SCANCODE_0, SDL_SCANCODE_1, SDL_SCANCODE_2, SDL_SCANCODE_3, SDL_SCANCODE_4,
        SDL_SCANCODE_5, SDL_SCANCODE_6, SDL_SCANCODE_7, SDL_SCANCODE_8, SDL_SCANCODE_9,
    };
    for (int digit = 0; digit < 10; ++digit)
        if (key_snapshot[digit_keys[digit]] == 1)
            loop_count = digit;
    return loop_count;
}

// On standard output, for a user who started the window from a terminal in
// another folder (or a file manager, which starts it in the home folder).
static void report_export(const zembrol_engine* engine)
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute("export.raw", error);
    uint64_t frames = 0;
    zembrol_position(engine, &frames);
    std::printf("Wrote %llu frames (%.2f s of stereo audio at 44100 Hz) to %s\n",
                static_cast<unsigned long long>(frames),
                frames / 44100.0, error ? "export.raw" : path.c_str());
    std::fflush(stdout);
}

void run_export_step(ExportState& state, zembrol_engine* engine, const uint8_t* key_snapshot)
{
    if (state.finished)
        return;
    if (!state.exporting) {
        state.loop_count = choose_loop_count(state.loop_count, key_snapshot);
        if (state.loop_count == -1)
            return;
        state.exporting = true;
        if (zembrol_set_loop_count(engine, state.loop_count) != ZEMBROL_OK)
            fatal_error(zembrol_engine_error(engine));
        int descriptor = -1;
        const Result opened = open_transaction_file(state.target, "export.raw", descriptor, false);
        if (!opened.ok)
            fatal_error(opened.message.c_str());
        state.output = fdopen(descriptor, "wb");
        if (state.output == nullptr) {
            close(descriptor);
            fatal_error("Couldn't open export.raw");
        }
    }
    if (state.output == nullptr)
        fatal_error("Couldn't write to export.raw");
    if (state.chunk.empty()) {
        try {
            state.chunk.resize(static_cast<size_t>(chunk_frames) * bytes_per_frame);
        } catch (const std::bad_alloc&) {
            fatal_error("Couldn't allocate memory for the export buffer");
        }
    }
    int frames = 0, ended = 0;
    if (zembrol_render(engine, state.chunk.data(), chunk_frames, &frames, &ended) != ZEMBROL_OK)
        fatal_error(zembrol_engine_error(engine));
    const size_t bytes = static_cast<size_t>(frames) * bytes_per_frame;
    // A partial write is a failure too: a truncated file must never pass
    // for a finished export.
    if (bytes > 0 && std::fwrite(state.chunk.data(), 1, bytes, state.output) != bytes)
        fatal_error("Couldn't write to export.raw");
    if (!ended)
        return;
    state.finished = true;
    state.exporting = false;
    FILE* output = state.output;
    state.output = nullptr;
    // The last bytes of the export are still buffered: if they cannot be
    // written, the file is truncated and the export has failed.
    const bool flushed = std::fflush(output) == 0;
    const bool sealed = flushed && seal_transaction_file(state.target, fileno(output)).ok;
    if (std::fclose(output) != 0 || !sealed || !commit_transaction_files({&state.target}).ok) {
        discard_transaction_file(state.target);
        fatal_error("Couldn't write to export.raw");
    }
    report_export(engine);
}

void abandon_export(ExportState& state)
{
    if (state.output != nullptr)
        std::fclose(state.output);
    state.output = nullptr;
    discard_transaction_file(state.target);
}

Screen current_screen(const ExportState& state)
{
    if (state.finished)
        return Screen::finished;
    return state.exporting ? Screen::exporting : Screen::choosing;
}
