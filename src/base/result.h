// What an operation that can fail gives back: success, or the message text
// the programs show for the failure. Only the shell turns a failure into a
// message box and an exit status.
#pragma once

#include <string>
#include <utility>

// What kind of thing failed, for callers that act on it (the C interface's
// result codes); the message says the rest.
enum class FailureKind {
    none,    // success
    input,   // the file given: can't be read, or isn't what it should be
    data,    // the instrument data: waveform bank or drum files
    memory,  // an allocation
    output,  // where the results go: a file, a pipe or a device that can't be opened or written
};

struct Result {
    bool ok = true;
    std::string message;  // the system's own text; empty on success
    FailureKind kind = FailureKind::none;
};

inline Result success() { return {}; }
inline Result failure(std::string message, FailureKind kind = FailureKind::input)
{
    return {false, std::move(message), kind};
}
