// The program's only way out on failure: a "Critical Error" box, then exit 1.
#pragma once

// Shows text (zero-terminated UTF-8) and ends the process with status 1.
[[noreturn]] void fatal_error(const char* text);
// Shows SDL's current error text and ends the process with status 1.
[[noreturn]] void fatal_sdl_error();

// The headless command and the tests have no one to click a box away: they
// turn it off and keep only the copy of the text on standard error.
extern bool fatal_shows_message_box;
