// The window program as a user starts it, where no window can be shown
// (dummy video driver, no display): what it reports before its loop starts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string errors;  // what it wrote on standard error
};

// Runs zembrol with args in directory, as a user would from a terminal.
static ProgramRun run_zembrol(const fs::path& directory, const std::vector<std::string>& args)
{
    const std::string program = std::string(ZEMBROL_BIN_DIR) + "/zembrol";
    const fs::path errors_path = directory / "stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0)
            _exit(127);
        if (freopen(errors_path.c_str(), "w", stderr) == nullptr ||
            freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun run;
    int wait_status = 0;
    if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    std::ifstream errors(errors_path);
    std::stringstream text;
    text << errors.rdbuf();
    run.errors = text.str();
    return run;
}

// A working directory holding a copy of the shipped data/ folder.
struct DataCopy {
    fs::path path;

    DataCopy()
    {
        std::string pattern = (fs::temp_directory_path() / "zembrol-window-XXXXXX").string();
        path = mkdtemp(pattern.data());
        fs::copy(fs::path(ZEMBROL_SOURCE_DIR) / "data", path / "data",
                 fs::copy_options::recursive);
    }
    ~DataCopy() { fs::remove_all(path); }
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed ? c.removed : c.expected);
        DataCopy data;
        std::ofstream(data.path / "bad.org") << "Org-03";
        if (c.removed != nullptr) {
            ASSERT_TRUE(fs::remove(data.path / "data" / c.removed));
        }
        const ProgramRun run = run_zembrol(data.path, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(c.expected), std::string::npos) << run.errors;
        if (c.removed != nullptr) {
            EXPECT_EQ(run.errors.find("Please drag"), std::string::npos) << run.errors;
            EXPECT_EQ(run.errors.find("no-such-song"), std::string::npos) << run.errors;
        }
        EXPECT_EQ(run.errors.find("bad.org"), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(data.path / "export.raw"));
    }
}
