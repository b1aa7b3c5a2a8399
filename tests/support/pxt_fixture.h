// Builds PXT files for tests: the text of a well-formed file from four
// channels, handed to the drum bank as its bytes, and the shipped files.
#pragma once

#include "instruments/drum_bank.h"
#include "instruments/oscillators.h"
#include "instruments/pxt_reader.h"
#include "support/files.h"

#include <cstdio>
#include <string>
#include <vector>

inline std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A drum file that is there, with text as its contents; path only names it.
inline DrumFile pxt_file(const std::string& path, const std::string& text)
{
    return {path, true, text_bytes(text)};
}

// A drum file from the disk, as a song load reads it.
inline DrumFile read_drum_file(const std::string& path)
{
    DrumFile file;
    file.path = path;
    file.found = read_file_bytes(path, file.bytes).ok;
    return file;
}

// The shipped data/ folder's file of every drum slot (the tests run in the
// project folder).
inline void read_shipped_drum_files(DrumFile files[drum_voice_count])
{
    for (int slot = 0; slot < drum_voice_count; ++slot)
        files[slot] = read_drum_file(std::string("data/") + drum_sound_files[slot]);
}

// One channel line. Whole numbers only: the scanner reads them as written.
inline std::string pxt_channel_line(const PxtChannel& channel)
{
    std::string line;
    for (int f = 0; f < pxt_channel_field_count; ++f) {
        char number[64];
        std::snprintf(number, sizeof number, "%.0f", channel.*pxt_channel_fields[f]);
        line += (f == 0 ? "" : ", ") + std::string(number);
    }
    return line;
}

// A 92-line file: 88 header lines, then the four channel lines.
inline std::string pxt_text(const PxtChannel (&channels)[pxt_channel_count])
{
    std::string text;
    for (int line = 1; line < pxt_first_channel_line; ++line)
        text += "header line " + std::to_string(line) + "\n";
    for (const PxtChannel& channel : channels)
        text += pxt_channel_line(channel) + "\n";
    return text;
}

// The square channel many cases start from: 256 samples, one square cycle
// at the table's own scale, no modulation, an envelope flat at 64.
inline PxtChannel square_channel()
{
    PxtChannel channel;
    channel.sample_count = 256;
    channel.carrier_shape = Square;
    channel.carrier_frequency = 1;
    channel.carrier_amplitude = 64;
    channel.envelope_start = 64;
    channel.envelope_x1 = 128;
    channel.envelope_y1 = 64;
    channel.envelope_x2 = 256;
    channel.envelope_y2 = 64;
    channel.envelope_x3 = 256;
    channel.envelope_y3 = 64;
    return channel;
}
