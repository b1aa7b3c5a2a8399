// zembrol: the window program. Drop a song on it, pick a loop count with a
// digit key, and it writes export.raw in the working directory.
#include "app/core/export_state.h"
#include "app/core/fatal.h"
#include "app/window/display.h"
#include "app/window/main_loop.h"
#include "song/song.h"

#include <SDL.h>

int main(int argc, char** argv)
{
    (void)start_up();
    export_state = {};
    // Only now, with the window, the artwork and the data all loaded (and
    // their failures reported), is the argument looked at.
    if (argc < 2)
        fatal_error("Please drag a .org to export.");
    load_song(argv[1]);
    return run_main_loop();
}
