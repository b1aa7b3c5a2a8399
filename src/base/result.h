// What an operation that can fail gives back: success, or the kind of
// failure and the message text the programs show for it. Every layer from
// base to the engine fails this way; only the shell turns a failure into a
// message box and an exit status.
#pragma once

#include <string>
#include <utility>

// What kind of thing failed, for callers that act on it (the C interface's
// result codes, a drum slot left silent); the message says the rest.
enum class FailureKind {
    none,      // success
    input,     // the file given: can't be read, or isn't what it should be
    data,      // the instrument data: waveform bank or drum files
    memory,    // an allocation
    argument,  // a value given to a call is out of range or malformed
    state,     // not possible in the engine's state (no song, a loop too long to check)
    output,    // where the results go: a file, a pipe or a device that can't be opened or written
    // Why a file gave no bytes, for the reader's caller, which says what
    // the file was for (a song, a data file) and acts on it:
    unopened,     // can't be opened, or is a folder
    not_regular,  // a FIFO, a device or a socket, where only a file will do
    too_large,    // more bytes than the most the caller asked for
    // A drum file that makes no sound (not 92 lines): its slot is silent.
    no_sound,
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
