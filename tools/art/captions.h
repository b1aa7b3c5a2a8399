// The caption strip: a small bitmap font and the three captions set in it.
#pragma once

#include "picture.h"

#include <map>
#include <string>
#include <vector>

// Glyph rows are '#' for ink and '.' for paper; glyphs differ in width.
struct Glyph {
    int width = 0;
    std::vector<std::string> rows;
};

struct Font {
    int height = 0;
    std::map<char, Glyph> glyphs;
};

// One caption: a title line over a second line, both in capitals.
struct Caption {
    std::string title;
    std::string detail;
};

struct CaptionStyle {
    uint32_t title_color = 0xffffffffu;
    uint32_t detail_color = 0xffffffffu;
    uint32_t shadow_color = 0x000000ffu;
    uint32_t plate_color = 0;   // rounded box behind the text; 0 for none
    std::vector<Caption> captions;
};

// Reads
//   height H
//   glyph C        (C one character, or "space")
//   H rows of '#' and '.', all of one width
Font read_font(const std::string& path);

// Reads
//   color title|detail|shadow|plate RRGGBB[AA]|none
//   caption TITLE | DETAIL         (three of them, top to bottom)
CaptionStyle read_captions(const std::string& path);

// Pixels from the left edge to the right of the last ink column.
int text_width(const Font& font, const std::string& text, const std::string& where);

// 256 by 48: the three 256 by 16 captions stacked from the top.
Picture make_caption_strip(const Font& font, const CaptionStyle& style);
