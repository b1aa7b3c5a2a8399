// The text description of the waveform bank: one line per waveform,
//   INDEX NAME = TERM [+ TERM ...] [| EFFECT ...]   # what it sounds like
// (the full grammar is in docs/waveforms.md).
#pragma once

#include "wave_shapes.h"

#include <string>
#include <vector>

constexpr int bank_size = 100;
constexpr int default_peak = 120;

struct WaveRecipe {
    int line = 0;               // line of the description it came from
    int index = 0;              // 0-99, its place in the bank
    std::string name;
    std::string note;           // the text after '#', for the catalogue
    std::vector<Shape> shapes;  // summed, then scaled to full scale
    std::vector<Effect> effects;
    int peak = default_peak;    // largest sample magnitude in the bank
};

// Parses one line that is neither blank nor a comment. On failure returns
// false and puts a message (without file and line) in `error`.
bool parse_recipe(const std::string& text, WaveRecipe& recipe, std::string& error);

// Reads a whole description: exactly one recipe for each index 0-99, in
// order, names unique. Errors come back as "LINE: message".
bool read_recipes(const std::string& text, std::vector<WaveRecipe>& recipes, std::string& error);

// One cycle as it is stored in the bank.
void render_recipe(const WaveRecipe& recipe, int8_t out[cycle_length]);
