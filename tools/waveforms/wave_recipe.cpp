/*
 * Turns the waveform description into checked recipes, and a recipe into one cycle of signed
 * bytes. Reading goes from the outside in: read_recipes takes the lines, parse_recipe cuts one
 * into note, head, shapes and effects, and parse_term and parse_effect check each piece. The first
 * problem stops everything, and its message gains context on the way up, the shape's name and then
 * the line number. Rendering repeats none of these checks, so render_recipe relies on recipes that
 * passed them.
 */
#include "wave_recipe.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

// Empty parts in the middle are kept, but getline yields none after a final separator, and empty
// text gives an empty vector. Callers therefore check for emptiness before they use parts[0].
static std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Splits at any run of whitespace, which also drops tabs and the carriage return of a CRLF line.
// No word is ever empty, so callers may look at its first character unchecked.
static std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word)
        result.push_back(word);
    return result;
}

// The whole text must be used up: "2.5" passes and "2.5a" fails, because strtod stops at the 'a'.
// Without any digits `end` stays at the start, which fails too. The isfinite test refuses "inf",
// "nan" and values too large for a double.
static bool parse_number(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

// Both bounds are included. Callers run this before casting to int, so the cast loses no fraction
// and stays in range.
static bool is_whole(double value, double low, double high)
{
    return value >= low && value <= high && value == std::floor(value);
}

struct ShapeName {
    const char* name;
    ShapeKind kind;
};

// Ties the words of the description to the kinds. A new shape needs an entry here and a case in
// check_shape_args, where its arguments are read.
static const ShapeName shape_names[] = {
    {"sine", ShapeKind::sine},         {"triangle", ShapeKind::triangle},
    {"saw_up", ShapeKind::saw_up},     {"saw_down", ShapeKind::saw_down},
    {"square", ShapeKind::square},     {"pulse", ShapeKind::pulse},
    {"partials", ShapeKind::partials}, {"series", ShapeKind::series},
    {"formants", ShapeKind::formants}, {"sync", ShapeKind::sync},
    {"fm", ShapeKind::fm},             {"noise", ShapeKind::noise},
};

// Reads "a:b[:c]" groups of `width` numbers each into `out`.
static bool parse_groups(const std::vector<std::string>& items, size_t width,
                         std::vector<double>& out, std::string& error)
{
    // Without this test an empty list would pass, since the loop below would find nothing to
    // refuse.
    if (items.empty()) {
        error = "needs at least one group like " + std::string(width == 2 ? "3:0.5" : "4:1:1.5");
        return false;
    }
    for (const std::string& item : items) {
        const std::vector<std::string> fields = split(item, ':');
        if (fields.size() != width) {
            error = "'" + item + "' should be " + std::to_string(width) + " numbers joined by ':'";
            return false;
        }
        for (const std::string& field : fields) {
            double value = 0.0;
            if (!parse_number(field, value)) {
                error = "'" + item + "' holds '" + field + "', which is not a number";
                return false;
            }
            // Groups are stored flat: "1:1 3:0.5" becomes 1, 1, 3, 0.5. Callers step through `out`
            // by `width` to find the same field of each group.
            out.push_back(value);
        }
    }
    return true;
}

// Fills shape.args and checks the ranges for the shape's kind, so parse_term must set the kind
// first. Values are appended, so the shape has to arrive with no arguments. Messages leave out the
// shape's name, which parse_term adds.
static bool check_shape_args(Shape& shape, const std::vector<std::string>& args, std::string& error)
{
    std::vector<double>& a = shape.args;
    // Reads between `low` and `high` plain numbers into `a`. The count is checked first, so after
    // success the cases may index up to `low` values without looking at the size.
    auto numbers = [&](size_t low, size_t high) {
        if (args.size() < low || args.size() > high) {
            error = "takes " + std::to_string(low) +
                    (low == high ? "" : " to " + std::to_string(high)) + " number(s), got " +
                    std::to_string(args.size());
            return false;
        }
        for (const std::string& arg : args) {
            double value = 0.0;
            if (!parse_number(arg, value)) {
                error = "'" + arg + "' is not a number";
                return false;
            }
            a.push_back(value);
        }
        return true;
    };
    switch (shape.kind) {
    case ShapeKind::sine:
    case ShapeKind::triangle:
    case ShapeKind::saw_up:
    case ShapeKind::saw_down:
    case ShapeKind::square:
        return numbers(0, 0);
    case ShapeKind::pulse:
        if (!numbers(1, 1))
            return false;
        if (!(a[0] > 0.0 && a[0] < 100.0)) {
            error = "width must lie between 0 and 100 percent";
            return false;
        }
        return true;
    case ShapeKind::partials:
        if (!parse_groups(args, 2, a, error))
            return false;
        // Only the harmonic number, the first of each pair, is limited here; its level may be any
        // finite number, negative ones included.
        for (size_t i = 0; i < a.size(); i += 2)
            if (!is_whole(a[i], 1, 128)) {
                error = "harmonic numbers must be whole, 1 to 128";
                return false;
            }
        return true;
    case ShapeKind::series: {
        // The option words may stand anywhere among the arguments, so they are picked out first
        // and the two numbers keep their order: "16 odd 1" reads as highest harmonic 16, slope 1,
        // odd only.
        std::vector<std::string> counts;
        for (const std::string& arg : args) {
            if (arg == "odd")
                shape.odd_only = true;
            else if (arg == "alternate")
                shape.alternate = true;
            else if (arg == "spread")
                shape.spread = true;
            else
                counts.push_back(arg);
        }
        if (counts.size() != 2) {
            error = "takes the highest harmonic and a slope, then optionally odd, alternate, spread";
            return false;
        }
        for (const std::string& count : counts) {
            double value = 0.0;
            if (!parse_number(count, value)) {
                error = "'" + count + "' is not a number";
                return false;
            }
            a.push_back(value);
        }
        // Doubling the slope turns steps of one half into whole numbers: 1.5 becomes 3 and passes,
        // 1.25 becomes 2.5 and is refused.
        if (!is_whole(a[0], 1, 128) || !is_whole(a[1] * 2.0, 0, 8)) {
            error = "highest harmonic must be 1 to 128, slope a multiple of 0.5 from 0 to 4";
            return false;
        }
        return true;
    }
    case ShapeKind::formants:
        if (!parse_groups(args, 3, a, error))
            return false;
        // Each group is three values, with the centre at i and the width at i + 2. Centres may be
        // fractional, and the middle value is not limited.
        for (size_t i = 0; i < a.size(); i += 3)
            if (!(a[i] >= 1.0 && a[i] <= 48.0 && a[i + 2] > 0.0)) {
                error = "formant centres lie between harmonics 1 and 48 and widths above 0";
                return false;
            }
        return true;
    case ShapeKind::sync:
        if (!numbers(1, 1))
            return false;
        if (!(a[0] >= 1.0 && a[0] <= 32.0)) {
            error = "ratio must lie between 1 and 32";
            return false;
        }
        return true;
    case ShapeKind::fm:
        if (!numbers(2, 2))
            return false;
        if (!is_whole(a[0], 1, 16) || !(a[1] >= 0.0 && a[1] <= 20.0)) {
            error = "ratio must be whole, 1 to 16, and index 0 to 20";
            return false;
        }
        return true;
    case ShapeKind::noise:
        if (!numbers(1, 2))
            return false;
        // The second number is optional, so its presence is tested before a[1] is read.
        if (!is_whole(a[0], 0, 4294967295.0) || (a.size() > 1 && !is_whole(a[1], 1, 256))) {
            error = "seed must be a whole number 0 to 4294967295 and hold 1 to 256";
            return false;
        }
        return true;
    }
    return true;
}

// Reads one term of the sum, such as "0.5 * pulse 25 x4": weight 0.5, shape pulse, argument 25,
// four cycles. Weight and repeat are optional, and without them the shape keeps its defaults.
static bool parse_term(const std::string& text, Shape& shape, std::string& error)
{
    std::vector<std::string> tokens = words(text);
    // The star counts only as a word of its own, so it needs spaces around it; "0.5*sine" would be
    // looked up as a shape name.
    if (tokens.size() >= 2 && tokens[1] == "*") {
        if (!parse_number(tokens[0], shape.weight)) {
            error = "weight '" + tokens[0] + "' is not a number";
            return false;
        }
        tokens.erase(tokens.begin(), tokens.begin() + 2);
    }
    if (tokens.empty()) {
        error = "a term names no shape";
        return false;
    }
    bool known = false;
    for (const ShapeName& entry : shape_names)
        if (tokens[0] == entry.name) {
            shape.kind = entry.kind;
            known = true;
        }
    if (!known) {
        error = "unknown shape '" + tokens[0] + "'";
        return false;
    }
    const std::string name = tokens[0];
    tokens.erase(tokens.begin());
    // The repeat must be the last word, and it is removed before the arguments are checked, or it
    // would be counted as one of them.
    if (!tokens.empty() && tokens.back().size() > 1 && tokens.back()[0] == 'x') {
        double cycles = 0.0;
        if (!parse_number(tokens.back().substr(1), cycles) || !is_whole(cycles, 1, 64)) {
            error = "repeat '" + tokens.back() + "' must be x1 to x64";
            return false;
        }
        shape.cycles = static_cast<int>(cycles);
        tokens.pop_back();
    }
    if (!check_shape_args(shape, tokens, error)) {
        error = name + ": " + error;
        return false;
    }
    return true;
}

static bool parse_effect(const std::string& text, WaveRecipe& recipe, std::string& error)
{
    const std::vector<std::string> tokens = words(text);
    if (tokens.empty()) {
        error = "empty effect after '|'";
        return false;
    }
    const std::string& name = tokens[0];
    double amount = 0.0;
    const bool needs_amount = name != "half";
    // The first test catches a missing number and "half" with one; the second also refuses "half"
    // with two or more words after it.
    if (needs_amount != (tokens.size() == 2) || tokens.size() > 2) {
        error = name + (needs_amount ? " takes one number" : " takes no number");
        return false;
    }
    if (needs_amount && !parse_number(tokens[1], amount)) {
        error = name + ": '" + tokens[1] + "' is not a number";
        return false;
    }
    Effect effect;
    effect.amount = amount;
    // The peak is a setting of the recipe, not a step in the effect list. It takes effect in the
    // final conversion wherever it stands among the effects, and a later one replaces an earlier
    // one.
    if (name == "peak") {
        if (!is_whole(amount, 1, 127)) {
            error = "peak must be whole, 1 to 127";
            return false;
        }
        recipe.peak = static_cast<int>(amount);
        return true;
    }
    bool valid = true;
    if (name == "drive") {
        effect.kind = EffectKind::drive;
        valid = amount > 0.0 && amount <= 100.0;
    } else if (name == "clip") {
        effect.kind = EffectKind::clip;
        valid = amount > 0.0 && amount <= 1.0;
    } else if (name == "fold") {
        effect.kind = EffectKind::fold;
        valid = amount >= 1.0 && amount <= 16.0;
    } else if (name == "half") {
        effect.kind = EffectKind::half;
    } else if (name == "smooth") {
        effect.kind = EffectKind::smooth;
        valid = is_whole(amount, 1, 128);
    } else if (name == "quantize") {
        effect.kind = EffectKind::quantize;
        valid = is_whole(amount, 2, 256);
    } else {
        error = "unknown effect '" + name + "'";
        return false;
    }
    if (!valid) {
        error = name + ": amount out of range (drive 0-100, clip 0-1, fold 1-16, "
                       "smooth 1-128, quantize 2-256)";
        return false;
    }
    recipe.effects.push_back(effect);
    return true;
}

// Cuts a line such as "0 soft = 0.5 * sine + square | drive 2 # warm" into its parts. The note
// goes first, so it may itself contain '=', '|' or '+'. On failure the recipe may be partly filled
// and should be dropped.
bool parse_recipe(const std::string& text, WaveRecipe& recipe, std::string& error)
{
    std::string body = text;
    const size_t hash = body.find('#');
    if (hash != std::string::npos) {
        recipe.note = body.substr(hash + 1);
        // For a note of spaces alone the search finds nothing and the whole note is erased. The
        // next line then gets npos, and npos + 1 wraps to 0, which is harmless on an empty string.
        recipe.note.erase(0, recipe.note.find_first_not_of(' '));
        recipe.note.erase(recipe.note.find_last_not_of(" \r") + 1);
        body.erase(hash);
    }
    const size_t equals = body.find('=');
    if (equals == std::string::npos) {
        error = "expected 'INDEX NAME = SHAPE ...'";
        return false;
    }
    const std::vector<std::string> head = words(body.substr(0, equals));
    double index = 0.0;
    if (head.size() != 2 || !parse_number(head[0], index) || !is_whole(index, 0, bank_size - 1)) {
        error = "expected an index 0-99 and a name before '='";
        return false;
    }
    recipe.index = static_cast<int>(index);
    recipe.name = head[1];
    for (char c : recipe.name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
            error = "name '" + recipe.name + "' may hold only a-z, 0-9, '_' and '.'";
            return false;
        }
    const std::vector<std::string> stages = split(body.substr(equals + 1), '|');
    if (stages.empty() || words(stages[0]).empty()) {
        error = "no shape after '='";
        return false;
    }
    // The split at '+' comes before any number is read, so a number inside a shape can't carry a
    // plus sign, as in "1e+1".
    for (const std::string& term : split(stages[0], '+')) {
        Shape shape;
        if (!parse_term(term, shape, error))
            return false;
        recipe.shapes.push_back(shape);
    }
    for (size_t i = 1; i < stages.size(); ++i)
        if (!parse_effect(stages[i], recipe, error))
            return false;
    return true;
}

// Recipes are appended to `recipes`, whose size serves as the next expected index, so it must be
// empty on entry. On failure it keeps the recipes read so far.
bool read_recipes(const std::string& text, std::vector<WaveRecipe>& recipes, std::string& error)
{
    std::istringstream stream(text);
    std::string line;
    int line_number = 0;
    std::set<std::string> names;
    while (std::getline(stream, line)) {
        ++line_number;
        const std::vector<std::string> tokens = words(line);
        // Blank and comment lines are skipped after they are counted, so reported numbers match
        // the file.
        if (tokens.empty() || tokens[0][0] == '#')
            continue;
        WaveRecipe recipe;
        recipe.line = line_number;
        std::string message;
        if (!parse_recipe(line, recipe, message)) {
            error = std::to_string(line_number) + ": " + message;
            return false;
        }
        // Indexes must run 0, 1, 2 and so on, which rules out gaps and repeats at once: after 0
        // and 1, an index of 3 is refused with "index 3 where 2 comes next".
        if (recipe.index != static_cast<int>(recipes.size())) {
            error = std::to_string(line_number) + ": index " + std::to_string(recipe.index) +
                    " where " + std::to_string(recipes.size()) + " comes next";
            return false;
        }
        if (!names.insert(recipe.name).second) {
            error = std::to_string(line_number) + ": name '" + recipe.name + "' is used twice";
            return false;
        }
        recipes.push_back(recipe);
    }
    // This can only mean too few recipes: a further one would need index 100, which parse_recipe
    // refuses.
    if (recipes.size() != bank_size) {
        error = std::to_string(line_number) + ": the description ends after " +
                std::to_string(recipes.size()) + " waveforms; the bank holds " +
                std::to_string(bank_size);
        return false;
    }
    return true;
}

// The order of the steps shapes the sound. All shapes are summed before normalise_peak, the
// effects then work on that result in the order they were written, and the peak setting is applied
// last, as the cycle becomes bytes.
void render_recipe(const WaveRecipe& recipe, int8_t out[cycle_length])
{
    Cycle cycle;
    for (const Shape& shape : recipe.shapes)
        add_shape(shape, cycle);
    normalise_peak(cycle);
    for (const Effect& effect : recipe.effects)
        apply_effect(effect, cycle);
    quantise_to_bytes(cycle, recipe.peak, out);
}
