// Pictures in memory and the text pixel maps they are authored in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rows top to bottom; each pixel packed as 0xRRGGBBAA.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// One line of a source file, numbered from 1 for messages.
struct SourceLine {
    int number = 0;
    std::string text;
};

// Prints "make_art: where: message" and ends the tool with status 1.
[[noreturn]] void art_error(const std::string& where, const std::string& message);

// Every line of a text file, trailing blanks removed.
std::vector<SourceLine> read_source_lines(const std::string& path);
// A keyword line without its comment: '#' starts one at the start of the
// line or after a blank. Rows of pixels are never read through this, so
// they may use '#' freely.
std::string without_comment(const std::string& text);

// "RRGGBB" (opaque), "RRGGBBAA" or "none" (fully transparent).
uint32_t parse_color(const std::string& where, const std::string& text);

Picture make_picture(int width, int height, uint32_t fill = 0);
void set_pixel(Picture& picture, int x, int y, uint32_t color);   // clipped

// Reads a pixel map:
//   size W H
//   color C RRGGBB[AA] | none      (one line per character C used below)
//   repeat FIRST LAST              (optional: columns that may be tiled)
//   pixels
//   H rows of exactly W characters, then nothing but comments
// Blank and comment lines may come between the keyword lines.
Picture read_pixel_map(const std::string& path);

// The columns named by a map's "repeat" line, or {-1, -1} without one.
struct RepeatColumns {
    int first = -1;
    int last = -1;
};
RepeatColumns read_repeat_columns(const std::string& path);
