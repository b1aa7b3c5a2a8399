// Builds PXT files for tests: a scratch file per name, and the text of a
// well-formed file from four channels.
#pragma once

#include "instruments/oscillators.h"
#include "instruments/pxt_reader.h"

#include <cstdio>
#include <filesystem>
#include <string>

// Writes contents to a file of that name in the build tree's scratch folder
// and returns its path. The name, not the process, makes the path: a death
// test's child writes and reads the same file as its parent.
inline std::string write_scratch_file(const std::string& name, const std::string& contents)
{
    const std::filesystem::path folder =
        std::filesystem::path(ZEMBROL_BIN_DIR).parent_path() / "test_scratch";
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(contents.data(), 1, contents.size(), file);
        std::fclose(file);
    }
    return path.string();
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
