#include "app/window/display.h"

#include "app/core/data_folder.h"
#include "app/core/layout.h"
#include "app/core/start_up_data.h"
#include "app/window/artwork.h"

#include "app/core/fatal.h"

#include <cstring>
#include <string>

Display display;

// SDL's idea of the program's folder, which it reads where the platform
// keeps it; empty when it has none.
static std::string base_path()
{
    char* path = SDL_GetBasePath();
    if (path == nullptr)
        return "";
    std::string folder = path;
    SDL_free(path);
    return folder;
}

// With no display at all, SDL settles on its offscreen driver when nobody
// asked for a driver: the window would wait, unseen, for a key that no one
// can press, until killed. A driver asked for by name (the tests' dummy) is
// taken as meant. The message goes to standard error only: with no display
// SDL's box can't appear either, and trying it forks a helper process while
// SDL's timer thread may still be starting, which can leave the helper, and
// the program waiting on it, hung.
static void refuse_an_invisible_window()
{
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const char* driver = SDL_GetCurrentVideoDriver();
    if ((asked == nullptr || asked[0] == '\0') && driver != nullptr &&
        std::strcmp(driver, "offscreen") == 0) {
        set_fatal_reporter(nullptr);
        fatal_error("There is no display to show the window on. "
                    "To export without one, use zembrol-render.");
    }
}

zembrol_data* start_up()
{
    // None of these three is checked here: a missing window or renderer is
    // reported, with SDL's text, by the first texture load.
    SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO);
    refuse_an_invisible_window();
    display.window = SDL_CreateWindow("Zembrol", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      default_window_width, default_window_height,
                                      SDL_WINDOW_RESIZABLE);
    display.window_width = default_window_width;
    display.window_height = default_window_height;
    display.renderer = SDL_CreateRenderer(display.window, -1, 0);
    const DataPlaces places = find_data_places("", base_path());
    // ZEMBROL_DATA naming a file is a mistake to be told, as the command tells it.
    if (const Result problem = data_places_problem(places); !problem.ok)
        fatal_error(problem.message.c_str());
    const DataCandidate data = choose_data_folder(places);
    load_artwork(data.folder);
    return load_start_up_data(data.folder);
}
