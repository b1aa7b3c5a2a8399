// The waveform recipe reader on any bytes: every line a recipe is read from
// is rendered, so that shapes and effects meet every argument the reader
// lets through; the whole text is read as a description too.
#include "fuzz_check.h"
#include "wave_recipe.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

static void render_and_check(const WaveRecipe& recipe)
{
    int8_t cycle[cycle_length];
    render_recipe(recipe, cycle);
    for (int8_t sample : cycle)
        FUZZ_CHECK(sample >= -recipe.peak && sample <= recipe.peak);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(text);
    std::string line;
    // A heavy recipe takes about a millisecond to render: a few per input
    // keep the fuzzer fast; the seeds hold one or a few recipes each.
    int rendered = 0;
    while (std::getline(lines, line) && rendered < 8) {
        WaveRecipe recipe;
        std::string error;
        if (parse_recipe(line, recipe, error)) {
            FUZZ_CHECK(recipe.index >= 0 && recipe.index < bank_size);
            FUZZ_CHECK(recipe.peak >= 1 && recipe.peak <= 127);
            render_and_check(recipe);
            ++rendered;
        } else {
            FUZZ_CHECK(!error.empty());
        }
    }
    std::vector<WaveRecipe> recipes;
    std::string error;
    if (read_recipes(text, recipes, error)) {
        FUZZ_CHECK(recipes.size() == bank_size);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
