// The layers of src/ depend only downwards: base <- song <- instruments <-
// engine <- app, and within app the window and the headless command build
// on app/core but not on each other, and reach the engine only through
// zembrol.h. SDL belongs to the shell alone. The
// build links each layer only to those below it; this reads the include
// lines, so that a header-only dependency upwards can't creep in either.
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Rank of a folder under src/ (its first one or two parts); what may be
// included from a file of rank r has rank r or lower, and app's three
// folders may only reach each other through app/core.
struct Layer {
    const char* folder;
    int rank;
};

const Layer layers[] = {
    {"base", 0},   {"song", 1},       {"instruments", 2}, {"engine", 3},
    {"app/core", 4}, {"app/window", 5}, {"app/render", 5},
};

const Layer* layer_of(const std::string& path)
{
    const Layer* found = nullptr;
    for (const Layer& layer : layers) {
        const std::string folder = std::string(layer.folder) + "/";
        if (path.rfind(folder, 0) == 0 && (found == nullptr || std::string(layer.folder).size() >
                                                                    std::string(found->folder).size()))
            found = &layer;
    }
    return found;
}

// The quoted include of a line, or "" when the line includes nothing in
// quotes. Angle brackets go to `system`.
std::string quoted_include(const std::string& line, std::string& system)
{
    system.clear();
    const size_t hash = line.find_first_not_of(" \t");
    if (hash == std::string::npos || line.compare(hash, 8, "#include") != 0)
        return "";
    const size_t open = line.find_first_of("\"<", hash + 8);
    if (open == std::string::npos)
        return "";
    const char close_char = line[open] == '"' ? '"' : '>';
    const size_t close = line.find(close_char, open + 1);
    if (close == std::string::npos)
        return "";
    const std::string name = line.substr(open + 1, close - open - 1);
    if (close_char == '>') {
        system = name;
        return "";
    }
    return name;
}

// The programs reach the engine only through its public interface,
// <zembrol.h>: nothing of the song, the instruments or the engine behind it.
// base (the output format, byte order) stays theirs to share.
const char* const public_interface_only[] = {"app/core", "app/window", "app/render"};

bool held_to_the_interface(const Layer& from)
{
    for (const char* folder : public_interface_only)
        if (std::string(from.folder) == folder)
            return true;
    return false;
}

struct Violation {
    std::string file;
    std::string include;
};

std::vector<Violation> upward_includes(const fs::path& src)
{
    std::vector<Violation> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        const std::string file = fs::relative(entry.path(), src).generic_string();
        const Layer* from = layer_of(file);
        if (from == nullptr) {
            found.push_back({file, "(a folder outside every layer)"});
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::string system;
            const std::string name = quoted_include(line, system);
            if (!system.empty()) {
                if (system.rfind("SDL", 0) == 0 && from->rank < 4)
                    found.push_back({file, "<" + system + ">"});
                continue;
            }
            if (name.empty())
                continue;
            // The C interface's header is the engine's public face.
            const Layer* to = name == "zembrol.h" ? &layers[3] : layer_of(name);
            const bool sideways = to != nullptr && to->rank == from->rank &&
                                  std::string(to->folder) != from->folder;
            const bool behind_the_interface = to != nullptr && to->rank >= 1 && to->rank <= 3 &&
                                              name != "zembrol.h" && held_to_the_interface(*from);
            if (to == nullptr || to->rank > from->rank || sideways || behind_the_interface)
                found.push_back({file, "\"" + name + "\""});
        }
    }
    return found;
}

}  // namespace

TEST(Layering, NoIncludeRunsUpwardsOrSideways)
{
    const std::vector<Violation> found = upward_includes(fs::path(ZEMBROL_SOURCE_DIR) / "src");
    for (const Violation& violation : found)
        ADD_FAILURE() << violation.file << " includes " << violation.include;
}

TEST(Layering, TheCheckSeesWhatItMustRefuse)
{
    // A copy of src/ with one bad line each way: an engine header in the
    // song reader, SDL in the instruments, the window in the headless
    // command, the engine's insides in the window. Each must be reported; a
    // clean tree must not be.
    const ScratchDir scratch;
    const fs::path root = scratch.path;
    const std::map<std::string, std::string> files = {
        {"song/song.cpp", "#include \"song/song.h\"\n#include \"engine/engine.h\"\n"},
        {"instruments/oscillators.cpp", "#include <SDL.h>\n#include \"base/result.h\"\n"},
        {"app/render/main.cpp", "#include \"app/core/fatal.h\"\n#include \"app/window/display.h\"\n"},
        {"app/window/main.cpp", "#include \"engine/engine.h\"\n#include <SDL.h>\n"},
        {"app/window/screens.cpp", "#include <zembrol.h>\n#include \"base/audio_format.h\"\n"},
    };
    for (const auto& [name, text] : files) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    }
    const std::vector<Violation> found = upward_includes(root);
    ASSERT_EQ(found.size(), 4u);
    std::map<std::string, std::string> by_file;
    for (const Violation& violation : found)
        by_file[violation.file] = violation.include;
    EXPECT_EQ(by_file["song/song.cpp"], "\"engine/engine.h\"");
    EXPECT_EQ(by_file["instruments/oscillators.cpp"], "<SDL.h>");
    EXPECT_EQ(by_file["app/render/main.cpp"], "\"app/window/display.h\"");
    EXPECT_EQ(by_file["app/window/main.cpp"], "\"engine/engine.h\"");
}
