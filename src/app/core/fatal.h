// The shell's only way out on failure: the text on standard error, shown by
// the installed reporter (the window's "Critical Error" box), then exit 1.
#pragma once

// Shows text (zero-terminated UTF-8) and ends the process with status 1.
[[noreturn]] void fatal_error(const char* text);

// Called with the text of every fatal error before the process ends; the
// window installs one that shows the "Critical Error" box. None by default:
// the headless command and the tests have no one to click a box away.
using FatalReporter = void (*)(const char* text);
void set_fatal_reporter(FatalReporter reporter);

// Makes an allocation failure that nothing catches (a std::bad_alloc out of
// a string or a container, a thread without room for its stack) the fatal
// error "Couldn't allocate memory", exit status 1, instead of an abort.
// Each program calls it first thing.
void make_allocation_failures_fatal();
