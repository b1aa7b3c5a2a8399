// zembrol: the window program. Drop a song on it, pick a loop count with a
// digit key, and it writes export.raw in the working directory.
#include "app/core/fatal.h"
#include "app/core/file_transaction.h"
#include "app/window/display.h"
#include "app/window/main_loop.h"
#include "app/window/message_box.h"

#include <zembrol.h>

int main(int argc, char** argv)
{
    make_standard_descriptors_safe();
    remove_temporaries_on_signals();
    set_fatal_reporter(show_critical_error_box);
    make_allocation_failures_fatal();
    // The data is read-only once start-up has built it, and the one song of
    // this process renders in the one engine: both live as long as it.
    // Held in statics, where the leak checker sees them, till the end.
    static zembrol_data* data = start_up();
    // Only now, with the window, the artwork and the data all loaded (and
    // their failures reported), is the argument looked at.
    if (argc < 2)
        fatal_error("Please drag a .org to export.");
    static zembrol_engine* engine = nullptr;
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK)
        fatal_error(engine != nullptr ? zembrol_engine_error(engine) : "Couldn't allocate memory for the engine");
    if (zembrol_load_song_file(engine, argv[1]) != ZEMBROL_OK)
        fatal_error(zembrol_engine_error(engine));
    protect_file(argv[1]);
    return run_main_loop(engine);
}
