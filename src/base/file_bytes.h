// Reading a whole file into memory, for the readers that decode bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Replaces bytes with the file's contents. False when the file cannot be
// opened; a read error part way ends the data there, as a short file would.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);
