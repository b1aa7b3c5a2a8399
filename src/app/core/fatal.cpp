#include "app/core/fatal.h"

#include <cstdio>
#include <cstdlib>

static FatalReporter fatal_reporter = nullptr;

void set_fatal_reporter(FatalReporter reporter) { fatal_reporter = reporter; }

void fatal_error(const char* text)
{
    // Also on standard error: a terminal user sees it where no box can be
    // shown (no display, the dummy video driver).
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    if (fatal_reporter != nullptr)
        fatal_reporter(text);
    std::exit(1);
}
