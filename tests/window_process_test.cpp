// The window program as a user starts it, where no window can be shown
// (dummy video driver, no display): what it reports before its loop starts.
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Runs zembrol with args in directory, as a user would from a terminal
// where no window can be shown. Its message box, which cannot appear, is
// tried in a process that SDL forks; under AddressSanitizer that child can
// now and then deadlock in the allocator (a lock held by SDL's timer thread
// at the fork), so a run that hangs is killed with its whole process group
// and tried again. A program that really hangs hangs every time and fails.
static CommandRun run_zembrol(const fs::path& directory, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                      "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                      "timeout", "-s", "KILL", "10", program_path("zembrol")};
    words.insert(words.end(), args.begin(), args.end());
    const int killed_by_timeout = 128 + 9;
    CommandRun run;
    for (int attempt = 0; attempt < 4; ++attempt) {
        run = run_command(words, directory.string());
        if (run.status != killed_by_timeout)
            break;
    }
    return run;
}

// A working folder holding a copy of the shipped data/ folder, emptied for
// each case.
struct DataCopy {
    fs::path path;

    explicit DataCopy(const ScratchDir& scratch) : path(scratch.path / "work")
    {
        fs::remove_all(path);
        fs::create_directory(path);
        fs::copy(fs::path(ZEMBROL_SOURCE_DIR) / "data", path / "data",
                 fs::copy_options::recursive);
    }
};

TEST(WindowProcess, ReportsTheFirstMissingFileOrTheMissingSong)
{
    struct Case {
        const char* removed;            // from data/, or nullptr
        std::vector<std::string> args;  // the command line after the program
        const char* expected;           // on standard error
    };
    // Everything the window and the instruments need is loaded, and its
    // failures reported, before the argument is looked at: a missing
    // picture wins over a missing or even a broken song argument.
    const Case cases[] = {
        {nullptr, {}, "Please drag a .org to export."},
        {"Loops.png", {}, "data/Loops.png"},
        {"ProgressBar.png", {}, "data/ProgressBar.png"},
        {"FenduBy.png", {"no-such-song.org"}, "data/FenduBy.png"},
        {"Wave100.dat", {}, "Couldn't open data/Wave100.dat"},
        {nullptr, {"no-such-song.org"}, "no-such-song.org couldn't be accessed"},
        {nullptr, {"bad.org"}, "File given is invalid version, or isn't a proper Organya file"},
        // Only the first argument is the song.
        {nullptr, {"no-such-song.org", "bad.org"}, "no-such-song.org couldn't be accessed"},
    };
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed ? c.removed : c.expected);
        DataCopy data(scratch);
        write_text((data.path / "bad.org").string(), "Org-03");
        if (c.removed != nullptr) {
            ASSERT_TRUE(fs::remove(data.path / "data" / c.removed));
        }
        const CommandRun run = run_zembrol(data.path, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        if (c.removed != nullptr) {
            EXPECT_EQ(run.err.find("Please drag"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("no-such-song"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("bad.org"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(data.path / "export.raw"));
    }
}

TEST(WindowProcess, ZembrolDataNamingAFileIsReportedNotPassedOver)
{
    ScratchDir scratch;
    DataCopy data(scratch);
    const std::string file = (data.path / "data" / "Wave100.dat").string();
    std::vector<std::string> words = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=dummy",
                                      "SDL_AUDIODRIVER=dummy", "ZEMBROL_DATA=" + file, "timeout", "-s", "KILL",
                                      "10", program_path("zembrol"), "song.org"};
    const CommandRun run = run_command(words, data.path.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("ZEMBROL_DATA names " + file + ", which is not a folder"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(data.path / "export.raw"));
}

TEST(WindowProcess, WithNoDisplayAtAllItSaysSoInsteadOfHidingAWindow)
{
    // No display and no driver asked for: SDL would pick its offscreen
    // driver and the program would wait for keys forever.
    ScratchDir scratch;
    DataCopy data(scratch);
    const CommandRun run = run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                        "SDL_VIDEODRIVER", "SDL_AUDIODRIVER=dummy", "timeout",
                                        "-s", "KILL", "20", program_path("zembrol"),
                                        ZEMBROL_SOURCE_DIR "/examples/demo.org"},
                                       data.path.string());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("There is no display to show the window on. To export without one, "
                           "use zembrol-render."),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(data.path / "export.raw"));
}
