// make_art SOURCE_DIR OUTPUT_DIR: turns the text pixel maps and the font in
// SOURCE_DIR into the window's seven PNG files in OUTPUT_DIR. The same
// sources always give the same files, so the shipped pictures can be checked.
#include "captions.h"
#include "picture.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>
#include <filesystem>
#include <string>

// The window draws the figures at fixed offsets from its size, which makes
// these sizes the ones that stand a figure on the bottom edge, centred.
struct FigureFile {
    const char* source;
    const char* output;
    int width;
    int height;
};

static const FigureFile figure_files[] = {
    {"fendu_loops.txt", "FenduLoops.png", 76, 56},    // asking
    {"fendu_export.txt", "FenduExport.png", 76, 66},  // working; drawn stretched
    {"fendu_done.txt", "FenduDone.png", 96, 35},      // jumping for joy
    {"fendu_by.txt", "FenduBy.png", 128, 86},         // resting, waving
    {"back.txt", "Back.png", 128, 128},               // background tile
};

constexpr int progress_width = 256;
constexpr int progress_height = 16;

// Tiles the map's repeat columns until the picture is the given width; the
// columns before and after them (the bar's end caps) are kept once.
static Picture widen(const Picture& source, RepeatColumns columns, int width, const std::string& where)
{
    if (columns.first < 0)
        art_error(where, "needs a 'repeat FIRST LAST' line to be widened");
    if (columns.last >= source.width)
        art_error(where, "repeat columns lie outside the map");
    const int right_cap = source.width - 1 - columns.last;
    if (columns.first + right_cap > width)
        art_error(where, "end caps wider than the bar");
    Picture wide = make_picture(width, source.height);
    const int period = columns.last - columns.first + 1;
    for (int x = 0; x < width; ++x) {
        int from = x;
        if (x >= width - right_cap)
            from = x - (width - source.width);
        else if (x >= columns.first)
            from = columns.first + (x - columns.first) % period;
        for (int y = 0; y < source.height; ++y)
            wide.pixels[static_cast<size_t>(y * width + x)] = source.pixels[static_cast<size_t>(y * source.width + from)];
    }
    return wide;
}

static void save_png(const Picture& picture, const std::string& path)
{
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, picture.width, picture.height, 32, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr)
        art_error(path, SDL_GetError());
    // RGBA32 is the byte order R, G, B, A in memory on every machine.
    for (int y = 0; y < picture.height; ++y) {
        Uint8* row = static_cast<Uint8*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < picture.width; ++x) {
            const uint32_t color = picture.pixels[static_cast<size_t>(y * picture.width + x)];
            row[x * 4 + 0] = static_cast<Uint8>(color >> 24);
            row[x * 4 + 1] = static_cast<Uint8>(color >> 16);
            row[x * 4 + 2] = static_cast<Uint8>(color >> 8);
            row[x * 4 + 3] = static_cast<Uint8>(color);
        }
    }
    if (IMG_SavePNG(surface, path.c_str()) != 0)
        art_error(path, SDL_GetError());
    SDL_FreeSurface(surface);
}

static void check_size(const Picture& picture, int width, int height, const std::string& where)
{
    if (picture.width != width || picture.height != height)
        art_error(where, "is " + std::to_string(picture.width) + " by " + std::to_string(picture.height) +
                             ", the window's layout wants " + std::to_string(width) + " by " + std::to_string(height));
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_art SOURCE_DIR OUTPUT_DIR\n");
        return 2;
    }
    const std::string source = std::string(argv[1]) + "/";
    const std::string output = std::string(argv[2]) + "/";
    std::error_code error;
    std::filesystem::create_directories(argv[2], error);
    if (error)
        art_error(argv[2], error.message());

    const Font font = read_font(source + "font.txt");
    const CaptionStyle captions = read_captions(source + "captions.txt");
    save_png(make_caption_strip(font, captions), output + "Loops.png");

    for (const FigureFile& file : figure_files) {
        const Picture picture = read_pixel_map(source + file.source);
        check_size(picture, file.width, file.height, source + file.source);
        save_png(picture, output + file.output);
    }

    const std::string bar_path = source + "progress_bar.txt";
    const Picture bar_source = read_pixel_map(bar_path);
    check_size(bar_source, bar_source.width, progress_height, bar_path);
    save_png(widen(bar_source, read_repeat_columns(bar_path), progress_width, bar_path), output + "ProgressBar.png");
    return 0;
}
