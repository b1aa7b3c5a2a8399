// Reading a whole file into memory, for the readers that decode bytes.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Each read fails with one of these kinds and its message (the path as
// given, any characters):
//   unopened     "Couldn't open PATH": it can't be opened, or is a folder
//   memory       "Couldn't allocate memory for PATH": bytes is left empty
//   not_regular  "PATH is not a regular file" (read_data_file only)
//   too_large    "PATH is larger than N MiB, too large for a data file"
//                (read_data_file only, N = most in MiB)
// A caller for whom the file is something particular (the song, the
// instrument data) gives the failure its own kind and words.

// Replaces bytes with the file's first `most` bytes (fewer in a shorter
// file). A reader that never looks past a certain size asks for no more, so
// that a huge file, or a device that never ends (/dev/zero), costs no more
// memory than the most that matters. A read error part way ends the data
// there, as a short file would.
Result read_file_prefix(const std::string& path, size_t most, std::vector<uint8_t>& bytes);

// Replaces bytes with the whole file.
Result read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);

// Replaces bytes with a data file's bytes: only a regular file (a FIFO or a
// device could block the read or never end) and only one of at most `most`
// bytes. Opening never blocks.
Result read_data_file(const std::string& path, size_t most, std::vector<uint8_t>& bytes);
