// Reading a whole file into memory, for the readers that decode bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class FileRead {
    read,           // bytes hold the file, or as much of it as was asked for
    not_opened,     // the file cannot be opened, or is a folder
    out_of_memory,  // the bytes do not fit in memory; bytes is empty
    not_regular,    // read_data_file: a FIFO, a device, a socket (a folder is not_opened)
    too_large,      // read_data_file: more bytes than asked for at most
};

// Replaces bytes with the file's first `most` bytes (fewer in a shorter
// file). A reader that never looks past a certain size asks for no more, so
// that a huge file, or a device that never ends (/dev/zero), costs no more
// memory than the most that matters. A read error part way ends the data
// there, as a short file would.
FileRead read_file_prefix(const std::string& path, size_t most, std::vector<uint8_t>& bytes);

// Replaces bytes with the whole file. False when the file cannot be opened
// (or is a folder) or does not fit in memory.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);

// Replaces bytes with a data file's bytes: only a regular file (a FIFO or a
// device could block the read or never end) and only one of at most `most`
// bytes. Opening never blocks.
FileRead read_data_file(const std::string& path, size_t most, std::vector<uint8_t>& bytes);
