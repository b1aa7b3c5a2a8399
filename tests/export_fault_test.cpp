// zembrol-render under injected faults: a full device, a file-size limit
// reached in the middle of the frames or only at the close, an output that
// cannot be created or moved into place, and signals during the export.
// Whatever happens, the command never reports a finished export that is not
// one: it exits 1 with its message (or dies of the signal), the previous
// file under the output name is untouched, and no temporary file is left.
#include "support/files.h"
#include "support/process.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> previous_export = {'o', 'l', 'd', '\n'};

// A working folder with the project's data and a song of 64 steps of
// 1 ms (45 frames each) per pass, with melody and drum notes.
struct FaultRun {
    ScratchDir scratch;
    fs::path work = scratch.path / "work";

    explicit FaultRun(const TestSong& data = short_song())
    {
        fs::create_directories(work);
        fs::create_directory_symlink(ZEMBROL_SOURCE_DIR "/data", work / "data");
        write_file((work / "song.org").string(), song_bytes(data));
        write_file((work / "out.raw").string(), previous_export);
    }

    static TestSong short_song()
    {
        TestSong data;
        data.step_ms = 1;
        data.loop_end = 64;
        data.tracks[0].wave_index = 12;
        data.tracks[0].notes = {{0, 45, 40, 200, 4}, {50, 60, 9}};
        data.tracks[8].notes = {{0, 40, 0, 220, 6}, {32, 40, 0, 220, 2}};
        return data;
    }

    // Runs zembrol-render in the working folder; before is put in front
    // of the command (a limit, a trap).
    CommandRun run(const std::string& arguments, const std::string& before = "") const
    {
        return run_shell(before + " " + shell_quote(program_path("zembrol-render")) + " " + arguments,
                         work.string());
    }

    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(work))
            found.insert(entry.path().filename().string());
        return found;
    }

    bool previous_export_kept() const { return read_file((work / "out.raw").string()) == previous_export; }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(ExportFaults, AFullDeviceOrFileSizeLimitIsAFailureWhereverItIsMet)
{
    FaultRun run;
    const CommandRun whole = run.run("song.org --loops 3 -o whole.raw");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const uintmax_t raw_size = fs::file_size(run.work / "whole.raw");
    fs::remove(run.work / "whole.raw");
    // 64 + 3 * 64 steps of 45 frames: larger than a stream buffer, so the
    // frames go out in several writes.
    ASSERT_EQ(raw_size, 256u * 45 * 4);

    struct Case {
        const char* what;
        std::string arguments;
        uintmax_t size_limit;  // bytes any one file may hold; 0: none
        std::string message;
    };
    // SIGXFSZ ignored: a write past the limit then fails as on a full disk.
    const Case cases[] = {
        {"limit at the first frames", "-o out.raw", 4096, "Couldn't write to out.raw"},
        {"limit in the middle", "-o out.raw", raw_size / 2, "Couldn't write to out.raw"},
        // The frames fit; the WAV header (44 bytes) or the AIFF header (54)
        // on top of them does not, and is written at the close.
        {"WAV limit at the close", "-o out.raw --format wav", raw_size + 20, "Couldn't write to out.raw"},
        {"AIFF limit at the close", "-o out.raw --format aiff", raw_size + 20, "Couldn't write to out.raw"},
        // AIFF and FLAC write their frames to a scratch file first.
        {"AIFF limit on the scratch file", "-o out.raw --format aiff", raw_size / 2, "Couldn't write to out.raw"},
        {"FLAC limit on the scratch file", "-o out.raw --format flac", raw_size / 2, "Couldn't write to out.raw"},
        {"a full device", "-o /dev/full", 0, "Couldn't write to /dev/full"},
        {"a full device, WAV", "-o /dev/full --format wav", 0, "Couldn't write to /dev/full"},
        {"a full device, FLAC", "-o /dev/full --format flac", 0, "Couldn't write to /dev/full"},
        {"a link to a full device", "-o full_link.raw", 0, "Couldn't write to full_link.raw"},
    };
    fs::create_symlink("/dev/full", run.work / "full_link.raw");
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string limit =
            c.size_limit == 0 ? "" : "trap '' XFSZ; prlimit --fsize=" + std::to_string(c.size_limit);
        const CommandRun result = run.run("song.org --loops 3 " + c.arguments, limit);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(contains(result.out, "Wrote")) << result.out;
        EXPECT_TRUE(run.previous_export_kept());
        EXPECT_EQ(run.names(), before) << "no temporary or scratch file is left";
    }
}

TEST(ExportFaults, AnOutputThatCannotBeCreatedOrMovedIntoPlace)
{
    FaultRun run;
    fs::create_directory(run.work / "folder.raw");
    write_file((run.work / "folder.raw" / "inside").string(), {1});
    struct Case {
        const char* what;
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        // No one may create a file in /proc, whatever their privileges.
        {"an unwritable folder", "-o /proc/out.raw", "Couldn't open /proc/out.raw"},
        {"a folder that is a file", "-o song.org/out.raw", "Couldn't open song.org/out.raw"},
        // The frames are written beside it, then cannot replace a folder.
        {"an output that is a folder", "-o folder.raw", "Couldn't write to folder.raw"},
    };
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandRun result = run.run(std::string("song.org ") + c.arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(contains(result.out, "Wrote")) << result.out;
        EXPECT_EQ(run.names(), before) << "no temporary file is left";
        EXPECT_TRUE(fs::exists(run.work / "folder.raw" / "inside"));
        EXPECT_TRUE(run.previous_export_kept());
    }
}

// A signal that ends the export ends the process as it would have, and the
// temporary file goes with it. A song of 100000 one-second steps renders
// for minutes: it is surely still running when the signal comes.
TEST(ExportFaults, ASignalDuringTheExportLeavesNoTemporaryFile)
{
    TestSong endless = FaultRun::short_song();
    endless.step_ms = 1000;
    endless.loop_end = 100000;
    FaultRun run(endless);
    const std::set<std::string> before = run.names();
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(signal_number));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(run.work.c_str()) != 0)
                _exit(127);
            // A test runner may ignore some of them: start from the
            // defaults, as a shell in a terminal does, and dump no core.
            for (int reset : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ})
                signal(reset, SIG_DFL);
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            const std::string program = program_path("zembrol-render");
            execl(program.c_str(), "zembrol-render", "song.org", "-o", "out.raw", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Waits until the export has begun: its temporary file is there.
        bool started = false;
        for (int tries = 0; tries < 600 && !started; ++tries) {
            for (const std::string& name : run.names())
                started = started || (name.rfind(".out.raw.", 0) == 0);
            if (!started)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(started) << "the export never began";
        kill(child, signal_number);
        // Ten seconds to go; then it is stopped for good and the test fails.
        int status = 0;
        pid_t ended = 0;
        for (int tries = 0; tries < 200 && ended == 0; ++tries) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the export went on after the signal";
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(run.names(), before) << "the temporary file is left";
        EXPECT_TRUE(run.previous_export_kept());
    }
}
