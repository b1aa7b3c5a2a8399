// What zembrol-render writes for the example songs where the command, not
// the engine's plain render, decides the frames: a fade, a mask, stems and
// --normalize, against hashes stored in tests/golden/command.sha256. The
// plain exports are pinned by the golden exports, the formats by the golden
// outputs; these pin the settings the command gives the engine.
#include "support/golden_commands.h"
#include "support/render_run.h"
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char golden_file[] = ZEMBROL_SOURCE_DIR "/tests/golden/command.sha256";

// Every file under folder but the songs and the data, as paths from it.
std::set<std::string> files_made(const fs::path& folder)
{
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == "data" || entry.path().extension() == ".org")
            continue;
        if (!entry.is_directory())
            made.insert(entry.path().filename().string());
        else
            for (const auto& inside : fs::recursive_directory_iterator(entry.path()))
                made.insert(inside.path().lexically_relative(folder).string());
    }
    return made;
}

}  // namespace

// Consecutive lines of one command are the files it makes, all of them:
// a stem too many (or one missing) fails as a changed byte does. With
// ZEMBROL_REGENERATE_GOLDEN set, writes today's hashes instead and fails,
// so that regenerating is never mistaken for passing.
TEST(GoldenCommand, AFadeAMaskStemsAndNormalizeKeepTheirBytes)
{
    GoldenCommandFile golden = read_golden_commands(golden_file);
    std::vector<GoldenCommandLine>& lines = golden.lines;
    ASSERT_FALSE(lines.empty());

    const bool regenerate = std::getenv("ZEMBROL_REGENERATE_GOLDEN") != nullptr;
    RenderRun run;
    for (const char* song : {"demo.org", "dense.org", "oneshot.org", "version1.org"})
        fs::create_symlink(fs::path(ZEMBROL_SOURCE_DIR "/examples") / song, run.work / song);
    for (size_t first = 0; first < lines.size();) {
        const std::string& command = lines[first].command;
        SCOPED_TRACE(command);
        size_t end = first;
        std::set<std::string> listed;
        while (end < lines.size() && lines[end].command == command)
            listed.insert(lines[end++].file);
        clear_command_outputs(run.work);
        const CommandRun result = run.run(command);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(files_made(run.work), listed);
        for (size_t i = first; i < end; ++i) {
            const fs::path path = run.work / lines[i].file;
            const std::string hash = fs::exists(path) ? sha256_hex(read_file(path.string())) : "missing";
            if (regenerate)
                lines[i].hash = hash;
            else
                EXPECT_EQ(hash, lines[i].hash) << lines[i].file;
        }
        first = end;
    }
    clear_command_outputs(run.work);
    if (regenerate) {
        write_golden_commands(golden_file, golden);
        FAIL() << "regenerated " << golden_file << "; unset ZEMBROL_REGENERATE_GOLDEN to check it";
    }
}
