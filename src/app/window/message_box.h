// The window's way of showing a fatal error: SDL's message box.
#pragma once

// Shows text in a modal "Critical Error" box; the reporter the window
// installs at start-up.
void show_critical_error_box(const char* text);

// Shows SDL's current error text and ends the process with status 1.
[[noreturn]] void fatal_sdl_error();
