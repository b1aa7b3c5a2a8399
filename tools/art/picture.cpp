/*
 * Supplies the art tool with its error exit, its line reader, its color parser and the reader for
 * text pixel maps. read_pixel_map goes through a map in two steps: the keyword lines up to
 * 'pixels' give the size and the palette, then each character of the rows is looked up in that
 * palette and stored as a packed color. read_repeat_columns reads the same file again for the one
 * keyword that read_pixel_map accepts without using. Failures go to art_error, which does not
 * return, so the code after a check can rely on it.
 */
#include "picture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

void art_error(const std::string& where, const std::string& message)
{
    std::fprintf(stderr, "make_art: %s: %s\n", where.c_str(), message.c_str());
    std::exit(1);
}

std::vector<SourceLine> read_source_lines(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        art_error(path, "cannot open");
    std::vector<SourceLine> lines;
    std::string text;
    int number = 0;
    while (std::getline(file, text)) {
        ++number;
        // Dropping '\r' lets a file with CRLF line ends give the same text as one with plain line
        // ends, which matters where row widths are compared exactly.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
            text.pop_back();
        lines.push_back({number, text});
    }
    return lines;
}

std::string without_comment(const std::string& text)
{
    std::string kept = text;
    for (size_t i = 0; i < kept.size(); ++i) {
        // "color # ff0000" is cut to "color", while the '#' in "a#b" follows no blank and stays.
        if (kept[i] == '#' && (i == 0 || kept[i - 1] == ' ' || kept[i - 1] == '\t')) {
            kept.resize(i);
            break;
        }
    }
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t'))
        kept.pop_back();
    return kept;
}

uint32_t parse_color(const std::string& where, const std::string& text)
{
    if (text == "none")
        return 0;
    if (text.size() != 6 && text.size() != 8)
        art_error(where, "a color is RRGGBB, RRGGBBAA or none, not '" + text + "'");
    uint32_t value = 0;
    for (char digit : text) {
        int nibble = 0;
        if (digit >= '0' && digit <= '9')
            nibble = digit - '0';
        else if (digit >= 'a' && digit <= 'f')
            nibble = digit - 'a' + 10;
        else if (digit >= 'A' && digit <= 'F')
            nibble = digit - 'A' + 10;
        else
            art_error(where, "not a hexadecimal color: '" + text + "'");
        // Each digit moves the value up four bits, so eight digits fill the 32 bits exactly.
        // "ff8000" gives 0xff8000, which the return below turns into the opaque 0xff8000ff.
        value = value << 4 | static_cast<uint32_t>(nibble);
    }
    return text.size() == 6 ? value << 8 | 0xffu : value;
}

Picture make_picture(int width, int height, uint32_t fill)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    // Both sides are widened before multiplying, so the product is not formed in int.
    picture.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
    return picture;
}

void set_pixel(Picture& picture, int x, int y, uint32_t color)
{
    // Callers may draw across an edge: pixels outside are dropped, where an unchecked x would land
    // in a neighbouring row.
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
        return;
    picture.pixels[static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x)] = color;
}

static std::string where(const std::string& path, int line)
{
    return path + ":" + std::to_string(line);
}

Picture read_pixel_map(const std::string& path)
{
    const std::vector<SourceLine> lines = read_source_lines(path);
    int width = 0;
    int height = 0;
    std::map<char, uint32_t> palette;
    // Declared outside the loop because it is needed afterwards: it then stands on the 'pixels'
    // line, or equals lines.size() if there was none.
    size_t index = 0;
    for (; index < lines.size(); ++index) {
        const SourceLine& line = lines[index];
        const std::string text = without_comment(line.text);
        std::istringstream words(text);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "pixels")
            break;
        if (keyword == "size") {
            if (!(words >> width >> height) || width <= 0 || height <= 0 || width > 4096 || height > 4096)
                art_error(where(path, line.number), "size wants a width and a height from 1 to 4096");
        } else if (keyword == "color") {
            std::string character;
            std::string value;
            // A '#' after a blank has already been cut off as a comment, so "color # ff0000"
            // arrives with no character and fails here.
            if (!(words >> character >> value) || character.size() != 1)
                art_error(where(path, line.number), "color wants one character and a value ('#' cannot be one)");
            if (palette.count(character[0]))
                art_error(where(path, line.number), "color '" + character + "' given twice");
            palette[character[0]] = parse_color(where(path, line.number), value);
        } else if (keyword == "repeat") {
            // Read by read_repeat_columns; only its place is checked here.
        } else {
            art_error(where(path, line.number), "unknown keyword '" + keyword + "'");
        }
    }
    if (index == lines.size())
        art_error(path, "no 'pixels' line");
    // One 'size' line sets both numbers and neither may be 0, so a width of 0 means that no such
    // line came.
    if (width == 0)
        art_error(path, "no 'size' line before 'pixels'");
    Picture picture = make_picture(width, height);
    // index is below lines.size() here, so the subtraction cannot wrap. With 10 lines and 'pixels'
    // at index 3, 6 rows are left.
    if (lines.size() - index - 1 < static_cast<size_t>(height))
        art_error(path, "expected " + std::to_string(height) + " rows of pixels, found " + std::to_string(lines.size() - index - 1));
    for (size_t rest = index + 1 + static_cast<size_t>(height); rest < lines.size(); ++rest)
        if (!without_comment(lines[rest].text).empty())
            art_error(where(path, lines[rest].number), "more rows than the size says");
    for (int y = 0; y < height; ++y) {
        const SourceLine& row = lines[index + 1 + static_cast<size_t>(y)];
        if (row.text.size() != static_cast<size_t>(width))
            art_error(where(path, row.number), "row is " + std::to_string(row.text.size()) + " pixels wide, not " + std::to_string(width));
        // Every character needs a palette entry; there is no default color for unlisted ones.
        for (int x = 0; x < width; ++x) {
            const auto color = palette.find(row.text[static_cast<size_t>(x)]);
            if (color == palette.end())
                art_error(where(path, row.number), std::string("no color for '") + row.text[static_cast<size_t>(x)] + "'");
            set_pixel(picture, x, y, color->second);
        }
    }
    return picture;
}

// Without a 'repeat' line the -1 defaults come back, and widen takes a negative first column as
// missing. The picture's width is not known here, so the caller has to check that last lies inside
// it.
RepeatColumns read_repeat_columns(const std::string& path)
{
    RepeatColumns columns;
    for (const SourceLine& line : read_source_lines(path)) {
        std::istringstream words(without_comment(line.text));
        std::string keyword;
        words >> keyword;
        if (keyword == "pixels")
            break;
        if (keyword == "repeat" && (!(words >> columns.first >> columns.last) || columns.first < 0 || columns.last < columns.first))
            art_error(where(path, line.number), "repeat wants a first and a last column");
    }
    return columns;
}
