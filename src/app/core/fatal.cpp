#include "app/core/fatal.h"

#include "app/core/file_transaction.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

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
    remove_unfinished_files();
    std::exit(1);
}

static void end_on_uncaught_exception()
{
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            fatal_error("Couldn't allocate memory");
        } catch (const std::system_error& error) {
            // A thread whose stack can't be mapped: memory too.
            if (error.code() == std::errc::not_enough_memory ||
                error.code() == std::errc::resource_unavailable_try_again)
                fatal_error("Couldn't allocate memory");
        } catch (...) {
        }
    }
    std::abort();
}

void make_allocation_failures_fatal() { std::set_terminate(end_on_uncaught_exception); }
