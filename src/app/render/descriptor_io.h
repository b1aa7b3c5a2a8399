// Whole writes and copies on file descriptors, for the output files and
// the encoders that write to them.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all count bytes to descriptor, again after an interruption. False
// when a write fails or writes nothing.
bool write_all(int descriptor, const uint8_t* bytes, size_t count);

// Copies everything in from, from its start, to the end of to. False when
// either fails.
bool copy_file_contents(int from, int to);
