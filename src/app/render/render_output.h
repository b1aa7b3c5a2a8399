// The headless command's output file: written under a temporary name and
// moved into place only when complete, so a failed or interrupted export
// never replaces a good file with a truncated one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum class OutputFormat { raw, wav, aiff, flac };

// Opens a temporary file beside path (writing a WAV header first for wav)
// and returns the file that takes the raw frames. For aiff and flac that is
// a scratch file, turned into the format when the export finishes. Ends
// the process with "Couldn't open PATH" when it cannot.
FILE* open_render_output(const std::string& path, OutputFormat format);

// Completes the header (or encodes the AIFF or FLAC file), closes the file
// and moves it to its path. Any failure ends the process.
void finish_render_output(FILE* output);

// The 44-byte header of a 16-bit stereo 44100 Hz WAV file of frames frames.
void write_wav_header(uint8_t header[44], uint32_t frames);
