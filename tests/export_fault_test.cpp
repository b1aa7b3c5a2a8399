// zembrol-render under injected faults: a full device, a file-size limit
// reached in the middle of the frames or only at the close, an output that
// cannot be created or moved into place, and signals during the export.
// Whatever happens, the command never reports a finished export that is not
// one: it exits 1 with its message (or dies of the signal), the previous
// file under the output name is untouched, and no temporary file is left.
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A render run (see support/render_run.h) of a song of 64 steps of 1 ms
// (45 frames each) per pass, with melody and drum notes, and a previous
// export under the output name out.raw.
struct FaultRun {
    RenderRun render;
    const fs::path& work = render.work;

    explicit FaultRun(const TestSong& data = short_song()) : render(data)
    {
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

    // before is put in front of the command (a limit, a trap).
    CommandRun run(const std::string& arguments, const std::string& before = "") const
    {
        return render.run(arguments, "", before);
    }

    std::set<std::string> names() const { return render.names(); }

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
        {"AIFF limit in the middle", "-o out.raw --format aiff", raw_size / 2, "Couldn't write to out.raw"},
        {"FLAC limit at the first blocks", "-o out.raw --format flac", 4096, "Couldn't write to out.raw"},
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
        {"an output that is a folder", "-o folder.raw", "Couldn't open folder.raw"},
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

// Whether the export of the process child has begun: a file of its own is
// open in the work folder, nameless (O_TMPFILE) or under a temporary name.
bool export_has_begun(pid_t child, const fs::path& work)
{
    std::error_code error;
    const std::string folder = fs::canonical(work, error).string();
    for (const auto& entry : fs::recursive_directory_iterator(work, error))
        if (entry.path().filename().string().rfind(".out.", 0) == 0)
            return true;
    const fs::path descriptors = "/proc/" + std::to_string(child) + "/fd";
    for (const auto& entry : fs::directory_iterator(descriptors, error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind(folder, 0) == 0 && contains(target, " (deleted)"))
            return true;
    }
    return false;
}

// Every signal that can end the export (Ctrl-C, kill, a closed terminal, a
// file-size signal sent from outside, the ones nothing can catch) leaves no
// file behind, for every kind of output, and the file it would have
// replaced untouched. The catchable ones from outside end the process with
// status 128 + the signal's number, as a shell reports one killed by it; an
// abort ends it as an abort does. A song of 100000 one-second steps renders
// for minutes: it is surely still running when the signal comes.
TEST(ExportFaults, ASignalDuringTheExportLeavesNoFileBehind)
{
    TestSong endless = FaultRun::short_song();
    endless.step_ms = 1000;
    endless.loop_end = 100000;
    FaultRun run(endless);
    fs::create_directory(run.work / "stems");
    write_file((run.work / "out.wav").string(), previous_export);
    const std::set<std::string> before = run.names();
    const std::vector<std::vector<const char*>> outputs = {
        {"-o", "out.raw"},
        {"-o", "out.wav", "--playlist", "out.m3u8"},
        {"-o", "out.flac", "-f", "flac"},
        {"-o", "out.ogg", "--replaygain"},
        {"--stems", "stems", "-f", "wav"},
    };
    const int caught[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ};
    std::vector<int> signals(std::begin(caught), std::end(caught));
    signals.push_back(SIGABRT);
    signals.push_back(SIGKILL);
    for (const std::vector<const char*>& output : outputs) {
        for (int signal_number : signals) {
            SCOPED_TRACE(std::string(output[1]) + ", " + strsignal(signal_number));
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (chdir(run.work.c_str()) != 0)
                    _exit(127);
                // A test runner may ignore or block some of them: start from
                // the defaults, as a shell in a terminal does, and dump no core.
                for (int reset : signals)
                    if (reset != SIGKILL)
                        signal(reset, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                const rlimit no_core = {0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
                const std::string program = program_path("zembrol-render");
                std::vector<const char*> words = {"zembrol-render", "song.org", "--max-seconds", "1000000"};
                words.insert(words.end(), output.begin(), output.end());
                words.push_back(nullptr);
                execv(program.c_str(), const_cast<char* const*>(words.data()));
                _exit(127);
            }
            bool started = false;
            for (int tries = 0; tries < 600 && !started; ++tries) {
                started = export_has_begun(child, run.work);
                if (!started)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(started) << "the export never began";
            kill(child, signal_number);
            // Ten seconds to go; then it is stopped for good and the test fails.
            int status = 0;
            pid_t ended = 0;
            for (int tries = 0; tries < 500 && ended == 0; ++tries) {
                ended = waitpid(child, &status, WNOHANG);
                if (ended == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (ended == 0) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the export went on after the signal";
                continue;
            }
            if (std::find(std::begin(caught), std::end(caught), signal_number) != std::end(caught)) {
                ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
                EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), signal_number);
            }
            EXPECT_EQ(run.names(), before) << "a file is left";
            EXPECT_TRUE(run.previous_export_kept());
            EXPECT_EQ(read_file((run.work / "out.wav").string()), previous_export);
            EXPECT_TRUE(fs::is_empty(run.work / "stems"));
        }
    }
}

// An album that fails (one song of it can't be read) writes none of its
// files and no playlist, and leaves no temporary name of either behind.
TEST(ExportFaults, AFailedAlbumLeavesNoPlaylistBehind)
{
    FaultRun run;
    fs::copy_file(run.work / "song.org", run.work / "other.org");
    fs::create_directory(run.work / "out");
    const std::set<std::string> before = run.names();
    const CommandRun result =
        run.run("song.org missing.org other.org --album --replaygain -f flac --output-dir out --playlist list.m3u8");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "none of the 3 songs written")) << result.err;
    EXPECT_EQ(run.names(), before) << "a playlist or its temporary file is left";
    EXPECT_TRUE(fs::is_empty(run.work / "out"));
}

// Folders the run makes for its files go again when no song wrote into
// them; one that was there before stays, empty or not.
TEST(ExportFaults, ARefusedSongLeavesNoFolderItMade)
{
    FaultRun run;
    write_text((run.work / "bad.org").string(), "not a song");
    fs::create_directory(run.work / "there");
    const std::set<std::string> before = run.names();
    for (const char* folders : {"--stems new", "--output-dir new", "--stems there", "--output-dir there -f flac"}) {
        SCOPED_TRACE(folders);
        const CommandRun result = run.run(std::string("bad.org ") + folders);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(run.names(), before);
        EXPECT_TRUE(fs::is_directory(run.work / "there"));
    }
    // A song that is written keeps the folder made for it.
    ASSERT_EQ(run.run("song.org bad.org --output-dir new").status, 1);
    EXPECT_FALSE(fs::is_empty(run.work / "new"));
}

// An export into a pipe that closes after one byte (| head -c1) fails as an
// output that can't be written, leaving no file: SIGPIPE doesn't end it
// before its temporary files are gone, and nothing is reported written.
TEST(ExportFaults, AClosedPipeIsAWriteFailure)
{
    TestSong long_song = FaultRun::short_song();
    long_song.step_ms = 100;  // some 4 MB a song: far more than a pipe holds
    FaultRun run(long_song);
    const std::set<std::string> before = run.names();
    const CommandRun result = run.run("song.org --loops 3 -o - -f wav | head -c1 >/dev/null");
    EXPECT_TRUE(contains(result.err, "Couldn't write to -")) << result.err;
    EXPECT_FALSE(contains(result.err, "Wrote")) << result.err;
    EXPECT_EQ(run.names(), before) << "a file is left";
}

namespace {

// Every track full: 16 tracks of 65535 notes, the largest song file there
// is (8 MiB), whose notes take 24 MiB more once loaded.
TestSong fullest_song()
{
    TestSong data;
    data.step_ms = 1;
    data.loop_end = 65535;
    for (TestTrack& track : data.tracks)
        for (int32_t step = 0; step < 65535; ++step)
            track.notes.push_back({step, 40, 1, 200, 6});
    return data;
}

}  // namespace

// An address-space limit (ulimit -v) under what the song needs, swept from
// below what the program's libraries take to well above what the song
// needs: every run either finishes or says which allocation failed and
// exits 1, never aborts. The address sanitizer reserves terabytes of
// address space at start, so only the plain build can run under a limit.
TEST(ExportFaults, TooLittleMemoryIsAFailureWithItsMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start under an address-space limit";
#else
    FaultRun run(fullest_song());
    int failures = 0;
    bool finished = false;
    for (int megabytes = 16; megabytes <= 256 && !finished; megabytes += 4) {
        SCOPED_TRACE(testing::Message() << megabytes << " MiB");
        const CommandRun result = run.run("song.org --loops 0 -o out.raw",
                                          "prlimit --as=" + std::to_string(megabytes << 20));
        // Below some size the dynamic loader itself fails, before any code of ours.
        if (result.status == 127 && contains(result.err, "error while loading shared libraries"))
            continue;
        if (result.status == 0) {
            finished = true;
            continue;
        }
        ++failures;
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err.rfind("Couldn't allocate memory", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(run.previous_export_kept());
    }
    EXPECT_TRUE(finished) << "the song never rendered, even with 256 MiB";
    EXPECT_GT(failures, 0) << "no limit was tight enough to fail";
#endif
}

// A song "file" that never ends, or is a folder: the command reads no more
// than the largest song can hold, or nothing.
TEST(ExportFaults, ASongThatIsADeviceOrAFolder)
{
    FaultRun run;
    fs::create_directory(run.work / "folder.org");
    struct Case {
        const char* song;
        const char* message;
    };
    const Case cases[] = {
        {"/dev/zero", "File given is invalid version, or isn't a proper Organya file"},
        {"folder.org", "folder.org couldn't be accessed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song);
        const CommandRun result = run.run(std::string(c.song) + " -o out.raw");
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
        EXPECT_TRUE(run.previous_export_kept());
    }
}

// Data folders with a waveform bank of the wrong size or kind, and drum
// files as editors leave them.
TEST(ExportFaults, DataFilesOfEveryShape)
{
    FaultRun run;
    const std::vector<uint8_t> bank = read_file(ZEMBROL_SOURCE_DIR "/data/Wave100.dat");
    const std::vector<uint8_t> kick = read_file(ZEMBROL_SOURCE_DIR "/data/Sound/96.pxt");
    ASSERT_EQ(bank.size(), 25600u);
    auto with_crlf = [](std::vector<uint8_t> bytes) {
        std::vector<uint8_t> out;
        for (uint8_t byte : bytes) {
            if (byte == '\n')
                out.push_back('\r');
            out.push_back(byte);
        }
        return out;
    };
    auto with_long_first_line = [](std::vector<uint8_t> bytes) {
        bytes.insert(bytes.begin(), 10 << 20, 'x');
        return bytes;
    };
    std::vector<uint8_t> no_final_newline = kick;
    while (no_final_newline.back() == '\n')
        no_final_newline.pop_back();
    std::vector<uint8_t> longer_bank = bank;
    longer_bank.resize(100000, 0x55);

    struct Case {
        const char* what;
        const char* file;                  // in data/
        std::vector<uint8_t> bytes;        // its bytes, or
        bool folder;                       // a folder in its place
        bool same_export;                  // the export equals the shipped data's
        const char* message;               // otherwise, the failure
    };
    const Case cases[] = {
        {"a bank past its size", "Wave100.dat", longer_bank, false, true, ""},
        // Silent melodies; the sanitized build once found an empty file's
        // bytes handed on as no pointer.
        {"an empty bank", "Wave100.dat", {}, false, false, ""},
        {"a bank that is a folder", "Wave100.dat", {}, true, false, "Couldn't open data/Wave100.dat"},
        {"a drum file with CRLF", "Sound/96.pxt", with_crlf(kick), false, true, ""},
        {"a drum file without a final newline", "Sound/96.pxt", no_final_newline, false, true, ""},
        {"a drum file with a 10 MB line", "Sound/96.pxt", with_long_first_line(kick), false, true, ""},
        {"a drum file that is binary", "Sound/96.pxt", bank, false, false, ""},
    };
    TestSong drums = FaultRun::short_song();
    for (int t = 8; t < 16; ++t)
        drums.tracks[t].notes = {{t, static_cast<uint8_t>(t * 9), 0, 200, 6}};
    FaultRun shipped(drums);
    const CommandRun reference = shipped.run("song.org -o reference.raw");
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<uint8_t> expected = read_file((shipped.work / "reference.raw").string());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultRun changed(drums);
        // A data folder of its own: copies of the shipped files, one replaced.
        fs::remove_all(changed.work / "data");
        fs::copy(ZEMBROL_SOURCE_DIR "/data", changed.work / "data", fs::copy_options::recursive);
        const fs::path file = changed.work / "data" / c.file;
        fs::remove(file);
        if (c.folder)
            fs::create_directory(file);
        else
            write_file(file.string(), c.bytes);
        const CommandRun result = changed.run("song.org -o out.raw");
        if (c.message[0] != '\0') {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(result.err, std::string(c.message) + "\n");
            EXPECT_TRUE(changed.previous_export_kept());
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> exported = read_file((changed.work / "out.raw").string());
        if (c.same_export)
            EXPECT_TRUE(exported == expected) << "the export differs from the shipped data's";
        else
            EXPECT_EQ(exported.size(), expected.size()) << "a slot without a sound is silent, not shorter";
    }
}
