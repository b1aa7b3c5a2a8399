#include "app/window/main_loop.h"

#include "app/core/layout.h"
#include "app/window/display.h"
#include "app/window/screens.h"

#include <cstring>

static_assert(SDL_NUM_SCANCODES == key_snapshot_size, "the snapshot holds every scancode");

MainLoop main_loop;

void pace_frame()
{
    for (;;) {
        const uint32_t wait = frame_wait_ms(SDL_GetTicks(), main_loop.last_frame_ticks, frame_ms);
        if (wait > 0) {
            SDL_Delay(wait);
            continue;
        }
        main_loop.last_frame_ticks = SDL_GetTicks();
        return;
    }
}

// At most one event per frame; the rest wait for later frames.
static void take_event()
{
    if (SDL_PollEvent(&main_loop.event) == 0)
        return;
    const SDL_Event& event = main_loop.event;
    // Only a finished resize changes the stored size; SIZE_CHANGED does not.
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_RESIZED) {
        display.window_width = event.window.data1;
        display.window_height = event.window.data2;
    }
    // After every event, whatever its kind: a digit held while the mouse
    // moves counts as well.
    std::memcpy(main_loop.key_snapshot, SDL_GetKeyboardState(nullptr), key_snapshot_size);
}

int run_main_loop(zembrol_engine* engine)
{
    for (;;) {
        pace_frame();
        take_event();
        // In any state: a partial export never takes the name export.raw.
        if (main_loop.event.type == SDL_QUIT) {
            abandon_export(main_loop.export_state);
            return 0;
        }
        run_export_step(main_loop.export_state, engine, main_loop.key_snapshot);
        draw_screen(engine, main_loop.export_state, SDL_GetTicks);
    }
}
