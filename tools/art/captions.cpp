/*
 * Parses the bitmap font and the caption list, then draws the three captions into one strip.
 * read_font and read_captions take their lines from read_source_lines and end the tool through
 * art_error at the first line that fails a check, so neither returns a partial result.
 * make_caption_strip takes both results, measures each caption with text_width, and paints plate,
 * shadows and text over one another in that order. Measuring and drawing both look characters up
 * through glyph_for, so a character the font lacks ends the run during measuring, before its
 * caption is drawn.
 */
#include "captions.h"

#include <algorithm>
#include <sstream>

static std::string where(const std::string& path, int line)
{
    return path + ":" + std::to_string(line);
}

// The inner row loop advances the same index as the outer loop, so after a glyph the outer loop
// goes on with the line below its last row.
Font read_font(const std::string& path)
{
    const std::vector<SourceLine> lines = read_source_lines(path);
    Font font;
    for (size_t index = 0; index < lines.size(); ++index) {
        const SourceLine& line = lines[index];
        // Only keyword lines go through without_comment. A glyph row such as "##.." would be cut
        // to nothing, because a '#' at the start of a line opens a comment.
        std::istringstream words(without_comment(line.text));
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "height") {
            if (!(words >> font.height) || font.height <= 0 || font.height > 16)
                art_error(where(path, line.number), "height wants a number from 1 to 16");
            continue;
        }
        if (keyword != "glyph")
            art_error(where(path, line.number), "unknown keyword '" + keyword + "'");
        // The height decides how many of the following lines belong to a glyph, so it has to be
        // known before the first one.
        if (font.height == 0)
            art_error(where(path, line.number), "no 'height' before the first glyph");
        std::string name;
        words >> name;
        // The stream skips blanks, so a blank could never be read as a name; the word "space"
        // stands in for it. A missing name is an empty string and fails here too.
        if (name != "space" && name.size() != 1)
            art_error(where(path, line.number), "glyph wants one character or 'space'");
        const char character = name == "space" ? ' ' : name[0];
        if (font.glyphs.count(character))
            art_error(where(path, line.number), "glyph '" + name + "' given twice");
        Glyph glyph;
        for (int row = 0; row < font.height; ++row) {
            ++index;
            if (index == lines.size())
                art_error(path, "glyph '" + name + "' has too few rows");
            // Rows are taken raw, so a blank line between the rows of a glyph is an error, not
            // skipped as it is between keyword lines.
            const SourceLine& pixels = lines[index];
            if (pixels.text.empty() || pixels.text.find_first_not_of("#.") != std::string::npos)
                art_error(where(path, pixels.number), "a glyph row is made of '#' and '.'");
            // The first row sets the width and the others must match it, which lets draw_text
            // index every column below glyph.width in every row.
            if (row == 0)
                glyph.width = static_cast<int>(pixels.text.size());
            else if (static_cast<int>(pixels.text.size()) != glyph.width)
                art_error(where(path, pixels.number), "glyph rows differ in width");
            glyph.rows.push_back(pixels.text);
        }
        font.glyphs[character] = glyph;
    }
    if (font.glyphs.empty())
        art_error(path, "no glyphs");
    return font;
}

CaptionStyle read_captions(const std::string& path)
{
    CaptionStyle style;
    for (const SourceLine& line : read_source_lines(path)) {
        const std::string text = without_comment(line.text);
        std::istringstream words(text);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "color") {
            std::string role;
            std::string value;
            words >> role >> value;
            // A missing value reaches parse_color as an empty string and fails there on its
            // length, so the role is only compared once the color is valid.
            const uint32_t color = parse_color(where(path, line.number), value);
            if (role == "title")
                style.title_color = color;
            else if (role == "detail")
                style.detail_color = color;
            else if (role == "shadow")
                style.shadow_color = color;
            else if (role == "plate")
                style.plate_color = color;
            else
                art_error(where(path, line.number), "color is for title, detail, shadow or plate");
        } else if (keyword == "caption") {
            // The search runs on the text without its comment, so a '|' inside a comment does not
            // count. The first '|' splits the line; later ones stay in the detail.
            const size_t bar = text.find('|');
            if (bar == std::string::npos)
                art_error(where(path, line.number), "caption wants TITLE | DETAIL");
            // Cuts spaces at both ends. A part of nothing but spaces becomes empty; without that
            // case substr would be called with npos as its start and throw.
            auto trimmed = [](std::string part) {
                const size_t first = part.find_first_not_of(' ');
                const size_t last = part.find_last_not_of(' ');
                return first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
            };
            // 7 is the length of "caption". In "caption SAVE | DONE" start is 7 and bar is 13, so
            // the title is cut from " SAVE " and trimmed to "SAVE".
            const size_t start = text.find("caption") + 7;
            style.captions.push_back({trimmed(text.substr(start, bar - start)), trimmed(text.substr(bar + 1))});
        } else {
            art_error(where(path, line.number), "unknown keyword '" + keyword + "'");
        }
    }
    // A caption's index becomes its vertical place in the strip, which is made exactly three
    // captions high, so both the count and the order matter.
    if (style.captions.size() != 3)
        art_error(path, "wants exactly three captions (choosing, exporting, finished)");
    return style;
}

// The reference points into the font's map, so it holds only as long as the font does.
static const Glyph& glyph_for(const Font& font, char character, const std::string& where)
{
    const auto glyph = font.glyphs.find(character);
    if (glyph == font.glyphs.end())
        art_error(where, std::string("the font has no glyph '") + character + "'");
    return glyph->second;
}

// Each character counts its width plus a one-pixel gap, and the gap after the last one is taken
// off. Glyphs 5 and 3 wide give 6 + 4 - 1 = 9; an empty text gives 0.
int text_width(const Font& font, const std::string& text, const std::string& where)
{
    int width = 0;
    for (char character : text)
        width += glyph_for(font, character, where).width + 1;
    return width > 0 ? width - 1 : 0;
}

// Only '#' pixels are written, so the plate and shadow already there show through the '.' pixels.
// x is a copy that serves as the pen position.
static void draw_text(Picture& picture, const Font& font, const std::string& text, int x, int y, uint32_t color)
{
    for (char character : text) {
        const Glyph& glyph = glyph_for(font, character, text);
        for (int row = 0; row < font.height; ++row)
            for (int column = 0; column < glyph.width; ++column)
                if (glyph.rows[static_cast<size_t>(row)][static_cast<size_t>(column)] == '#')
                    set_pixel(picture, x + column, y + row, color);
        x += glyph.width + 1;
    }
}

// A box with its four corner pixels cut, which reads as rounded at this size.
static void fill_plate(Picture& picture, int left, int top, int width, int height, uint32_t color)
{
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            const bool corner = (x == left || x == left + width - 1) && (y == top || y == top + height - 1);
            if (!corner)
                set_pixel(picture, x, y, color);
        }
}

Picture make_caption_strip(const Font& font, const CaptionStyle& style)
{
    // The window puts a caption 4 pixels from its left edge and its figures
    // from about x = 118 rightwards, so the text keeps to the left half.
    constexpr int strip_width = 256;
    constexpr int caption_height = 16;
    constexpr int text_left = 3;
    // At this limit the plate is 3 + 112 + 3 = 118 pixels wide.
    constexpr int widest_text = 112;
    Picture strip = make_picture(strip_width, caption_height * 3);
    for (size_t index = 0; index < style.captions.size(); ++index) {
        const Caption& caption = style.captions[index];
        const int top = static_cast<int>(index) * caption_height;
        const std::string where = "caption '" + caption.title + " | " + caption.detail + "'";
        // The wider of the two lines decides both the width check and the width of the plate they
        // share.
        const int width = std::max(text_width(font, caption.title, where), text_width(font, caption.detail, where));
        if (width > widest_text)
            art_error(where, "wider than " + std::to_string(widest_text) + " pixels");
        // Two lines of capitals and their shadows fill the 16 rows exactly.
        if (font.height > caption_height / 2 - 1)
            art_error(where, "the font is too tall for two lines in 16 rows");
        if (style.plate_color != 0)
            fill_plate(strip, 0, top, text_left + width + 3, caption_height, style.plate_color);
        const int title_top = top;
        // With a font 7 high, the title takes rows 0 to 6 and its shadow reaches row 7; the detail
        // takes rows 8 to 14 and its shadow reaches row 15.
        const int detail_top = top + caption_height / 2;
        // set_pixel overwrites rather than blends, so both shadows come before both texts; the
        // other way round a shadow would cover ink.
        draw_text(strip, font, caption.title, text_left + 1, title_top + 1, style.shadow_color);
        draw_text(strip, font, caption.detail, text_left + 1, detail_top + 1, style.shadow_color);
        draw_text(strip, font, caption.title, text_left, title_top, style.title_color);
        draw_text(strip, font, caption.detail, text_left, detail_top, style.detail_color);
    }
    return strip;
}
