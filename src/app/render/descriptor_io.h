// Whole writes and copies on file descriptors, for the output files and
// the encoders that write to them.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all count bytes to descriptor, again after an interruption. False
// when a write fails or writes nothing.
bool write_all(int descriptor, const uint8_t* bytes, size_t count);

// Writes all count bytes at offset, leaving the descriptor's own position
// where it was. False when a write fails.
bool write_all_at(int descriptor, const uint8_t* bytes, size_t count, int64_t offset);

// A nameless file in TMPDIR (else /tmp), gone with the process however it
// ends; -1 when it can't be made.
int open_scratch_file();

// Copies everything in from, from its start, to the end of to. False when
// either fails.
bool copy_file_contents(int from, int to);
