// AIFF output: the export's frames as big-endian 16-bit stereo at 44100 Hz
// in FORM, COMM and SSND chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t aiff_header_bytes = 54;  // everything before the first frame

// The most frames an AIFF file can hold: its sizes are 32-bit.
constexpr uint32_t aiff_max_frames = (0xFFFFFFFFu - 46) / 4;

void write_aiff_header(uint8_t header[aiff_header_bytes], uint32_t frames);

// Turns frames of s16le samples into big-endian ones in place.
void swap_sample_bytes(uint8_t* bytes, size_t frames);

// Writes the header for frames frames, then that many raw frames read from
// raw, turned big-endian. out need not be seekable: the size is known
// before the first byte. Returns false when reading or writing fails.
bool write_aiff_file(FILE* raw, uint32_t frames, FILE* out);
