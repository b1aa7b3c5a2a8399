// make_waveforms: builds the melody waveform bank from its text description.
//   make_waveforms DESCRIPTION OUTPUT   writes the 25600-byte bank
//   make_waveforms --table DESCRIPTION  prints the catalogue rows (Markdown)
#include "app/core/file_transaction.h"
#include "wave_recipe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

static const char usage_text[] =
    "Usage: make_waveforms DESCRIPTION OUTPUT\n"
    "       make_waveforms --table DESCRIPTION\n"
    "\n"
    "Builds the melody waveform bank (100 waveforms of 256 signed 8-bit\n"
    "samples, 25600 bytes) from its text description, or prints the\n"
    "catalogue table of the description.\n";

[[noreturn]] static void fail(const std::string& message)
{
    std::fprintf(stderr, "make_waveforms: %s\n", message.c_str());
    std::exit(1);
}

// The file is opened in binary, so carriage returns reach the parser as they stand. A parser error
// already starts with its line number, so the path in front gives "PATH:LINE: message". The caller
// gets no failure value, because fail ends the program.
static std::vector<WaveRecipe> load_description(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail(std::string("can't open ") + path);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<WaveRecipe> recipes;
    std::string error;
    if (!read_recipes(text.str(), recipes, error))
        fail(std::string(path) + ":" + error);
    return recipes;
}

static void print_table(const std::vector<WaveRecipe>& recipes)
{
    std::printf("| index | name | peak | loudness (RMS) | sound |\n");
    std::printf("|---:|---|---:|---:|---|\n");
    for (const WaveRecipe& recipe : recipes) {
        int8_t cycle[cycle_length];
        render_recipe(recipe, cycle);
        // The figures come from the rendered bytes rather than the recipe, so they include
        // rounding and effects. A cycle that sat at 100 or -100 throughout would show peak 100 and
        // loudness 100.
        int peak = 0;
        double power = 0.0;
        for (int8_t sample : cycle) {
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
            power += static_cast<double>(sample) * sample;
        }
        std::printf("| %d | `%s` | %d | %.0f | %s |\n", recipe.index, recipe.name.c_str(), peak,
                    std::sqrt(power / cycle_length), recipe.note.c_str());
    }
}

int main(int argc, char** argv)
{
    make_standard_descriptors_safe();
    if (argc == 3 && std::string(argv[1]) == "--table") {
        print_table(load_description(argv[2]));
        return 0;
    }
    // An output run needs two paths, and a first one starting with '-' is taken for an option. A
    // file with such a name has to be given as "./-name".
    if (argc != 3 || argv[1][0] == '-') {
        std::fputs(usage_text, argc == 2 && std::string(argv[1]) == "--help" ? stdout : stderr);
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 1;
    }
    protect_file(argv[1], std::string("the input ") + argv[1]);
    const std::vector<WaveRecipe> recipes = load_description(argv[1]);
    // The bank needs no initial values: a description that loads has exactly one recipe for each
    // index, so the loop fills every slot. Recipe 3 starts at byte 3 * 256 = 768.
    int8_t bank[bank_size * cycle_length];
    for (const WaveRecipe& recipe : recipes)
        render_recipe(recipe, bank + recipe.index * cycle_length);

    // Through the file transaction: the input is never written over, and a
    // full disk leaves the earlier file, never part of a new one.
    if (const Result written = write_whole_file(argv[2], bank, sizeof bank); !written.ok)
        fail(written.message);
    return 0;
}
