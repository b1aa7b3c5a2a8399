// zembrol: the window program. Drop a song on it, pick a loop count with a
// digit key, and it writes export.raw in the working directory.
#include "app/core/fatal.h"
#include "app/window/display.h"
#include "app/window/main_loop.h"
#include "app/window/message_box.h"
#include "engine/engine.h"

// Process-wide: the data is read-only once start-up has built it, and the
// one song of this process renders in the one engine.
static InstrumentData instrument_data;
static Engine engine;

int main(int argc, char** argv)
{
    set_fatal_reporter(show_critical_error_box);
    make_allocation_failures_fatal();
    (void)start_up(instrument_data);
    // Only now, with the window, the artwork and the data all loaded (and
    // their failures reported), is the argument looked at.
    if (argc < 2)
        fatal_error("Please drag a .org to export.");
    const Result loaded = load_song(engine, instrument_data, argv[1]);
    if (!loaded.ok)
        fatal_error(loaded.message.c_str());
    return run_main_loop(engine);
}
