// zembrol-render as a process: options, output files, exit status and the
// messages on standard error.
#include "instruments/oscillators.h"
#include "song_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct CommandResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A working folder with data/Wave100.dat (the test waveforms), the project's
// drum files and a song, inside the test's scratch folder, which also takes
// the captured output.
struct RenderRun {
    ScratchDir scratch;
    std::filesystem::path work = scratch.path / "work";

    explicit RenderRun(const TestSong& data = simple_song(), bool with_waveforms = true)
    {
        std::filesystem::create_directories(work / "data");
        std::filesystem::create_directory_symlink(ZEMBROL_SOURCE_DIR "/data/Sound", work / "data" / "Sound");
        if (with_waveforms) {
            fill_test_waveforms();
            std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(waveforms),
                                       reinterpret_cast<const uint8_t*>(waveforms) + sizeof waveforms);
            write_file((work / "data" / "Wave100.dat").string(), bytes);
        }
        write_file((work / "song.org").string(), song_bytes(data));
    }

    // Steps of 45 frames; melody and drum notes, so that the export is not
    // silent.
    static TestSong simple_song()
    {
        TestSong data;
        data.step_ms = 1;
        data.loop_end = 4;
        data.tracks[0].wave_index = 12;
        data.tracks[0].notes = {{0, 45, 2, 200, 4}, {2, 60, 9}};
        data.tracks[8].notes = {{0, 40, 0, 220, 6}};
        data.tracks[13].notes = {{1, 70, 0, 180, 9}, {3, 20, 0, 255, 2}};
        return data;
    }

    CommandResult run(const std::string& arguments) const
    {
        const std::filesystem::path out = scratch.path / "stdout.txt";
        const std::filesystem::path err = scratch.path / "stderr.txt";
        const std::string command = "cd '" + work.string() + "' && '" ZEMBROL_BIN_DIR "/zembrol-render' " +
                                    arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
        CommandResult result;
        const int raw = std::system(command.c_str());
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        return result;
    }

    // The names in the working folder, to find files left behind.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(work))
            found.insert(entry.path().filename().string());
        return found;
    }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

TEST(RenderCommand, HelpAndUsage)
{
    RenderRun run;
    const CommandResult help = run.run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: zembrol-render SONG.org")) << help.out;

    const CommandResult none = run.run("");
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "no song given")) << none.err;
    EXPECT_TRUE(contains(none.err, "Usage:")) << none.err;
}

TEST(RenderCommand, WritesTheSameFramesAsTheEngineInRawAndWav)
{
    RenderRun run;
    // 4 steps, then the loop twice more: 12 steps of 45 frames.
    const CommandResult raw = run.run("song.org --loops 2");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(contains(raw.out, "Wrote 540 frames")) << raw.out;
    EXPECT_TRUE(contains(raw.out, "export.raw")) << raw.out;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "export.raw").string());
    ASSERT_EQ(raw_bytes.size(), 540u * 4);

    // The same song through load_song in this process, with the same
    // waveforms and the project's drum files (the tests run in its folder).
    fill_test_waveforms();
    build_oscillator_tables();
    playback = {};
    mixer = {};
    load_song((run.work / "song.org").c_str());
    const RenderResult engine = render_song(2);
    EXPECT_TRUE(raw_bytes == engine.bytes) << "the command's frames differ from render_chunk's";
    EXPECT_TRUE(std::any_of(raw_bytes.begin(), raw_bytes.end(), [](uint8_t b) { return b != 0; }));

    // The default loop count is 1; a .wav name chooses the WAV format.
    const CommandResult wav = run.run("song.org --output out.wav");
    ASSERT_EQ(wav.status, 0) << wav.err;
    const std::vector<uint8_t> wav_bytes = read_file((run.work / "out.wav").string());
    const uint32_t data_bytes = 8 * 45 * 4;
    ASSERT_EQ(wav_bytes.size(), 44 + data_bytes);
    EXPECT_EQ(std::string(wav_bytes.begin(), wav_bytes.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav_bytes, 4), 36 + data_bytes);
    EXPECT_EQ(std::string(wav_bytes.begin() + 8, wav_bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav_bytes, 16), 16u);
    EXPECT_EQ(le16(wav_bytes, 20), 1);       // integer PCM
    EXPECT_EQ(le16(wav_bytes, 22), 2);       // channels
    EXPECT_EQ(le32(wav_bytes, 24), 44100u);  // frames per second
    EXPECT_EQ(le32(wav_bytes, 28), 176400u); // bytes per second
    EXPECT_EQ(le16(wav_bytes, 32), 4);       // bytes per frame
    EXPECT_EQ(le16(wav_bytes, 34), 16);      // bits per sample
    EXPECT_EQ(std::string(wav_bytes.begin() + 36, wav_bytes.begin() + 40), "data");
    EXPECT_EQ(le32(wav_bytes, 40), data_bytes);
    // The frames are the raw export's first 8 steps: the loop count only
    // adds steps at the end.
    EXPECT_TRUE(std::equal(wav_bytes.begin() + 44, wav_bytes.end(), raw_bytes.begin()));

    EXPECT_EQ(run.names(), (std::set<std::string>{"data", "song.org", "export.raw", "out.wav"}))
        << "no temporary file is left behind";
}

TEST(RenderCommand, ASongWithALoopOfNoStepsEnds)
{
    TestSong data = RenderRun::simple_song();
    data.loop_start = 3;
    data.loop_end = 3;
    RenderRun run(data);
    // Steps 0-2, then step 3 wraps to itself on each pass: 5 steps.
    const CommandResult result = run.run("song.org --loops 2 -o short.raw");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::filesystem::file_size(run.work / "short.raw"), 5u * 45 * 4);
}

TEST(RenderCommand, FailuresExitWithStatusOneAndTheirMessage)
{
    struct Case {
        const char* arguments;
        const char* message;  // part of standard error
    };
    const Case cases[] = {
        {"bad.org", "File given is invalid version, or isn't a proper Organya file"},
        {"missing.org", "missing.org couldn't be accessed"},
        {"song.org --loops x", "--loops"},
        {"song.org --loops -1", "--loops"},
        {"song.org --loops 100", "--loops"},
        {"song.org --loops 3x", "--loops"},
        {"song.org --loops ''", "--loops"},
        {"song.org --loops", "--loops"},
        {"song.org --format mp3", "--format"},
        {"song.org --output no/such/folder/out.raw", "Couldn't open no/such/folder/out.raw"},
        {"song.org other.org", "only one song"},
    };
    RenderRun run;
    write_file((run.work / "bad.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandResult result = run.run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(run.names(), before) << "nothing written, no temporary file left";
    }
}

TEST(RenderCommand, MissingWaveformsAreFatal)
{
    RenderRun run(RenderRun::simple_song(), false);
    const CommandResult result = run.run("song.org");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't open data/Wave100.dat\n");
    EXPECT_FALSE(std::filesystem::exists(run.work / "export.raw"));
}

TEST(RenderCommand, TheProgressBarOnATerminalNeverPassesFull)
{
    struct Case {
        uint16_t step_ms;
        int32_t loop_start, loop_end;
        const char* loops;
    };
    const Case cases[] = {
        {100, 0, 16, "1"},    // three chunks, measured as the song says
        {0, 0, 70000, "0"},   // a measure of 0 frames
        {100, 10, 10, "5"},   // a loop of no steps: more frames than measured
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step_ms " << c.step_ms << ", loop " << c.loop_start << "-"
                                        << c.loop_end);
        TestSong data = RenderRun::simple_song();
        data.step_ms = c.step_ms;
        data.loop_start = c.loop_start;
        data.loop_end = c.loop_end;
        RenderRun run(data);
        // script gives the command a terminal, where the bar is drawn.
        const std::string terminal = (run.scratch.path / "terminal.txt").string();
        const std::string command = "cd '" + run.work.string() + "' && script -qec \"'" ZEMBROL_BIN_DIR
                                    "/zembrol-render' song.org --loops " + c.loops + "\" /dev/null >'" +
                                    terminal + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string shown = read_text(terminal);
        std::vector<int> percents;
        for (size_t at = shown.find('%'); at != std::string::npos; at = shown.find('%', at + 1))
            percents.push_back(std::atoi(shown.substr(at - 3, 3).c_str()));
        ASSERT_FALSE(percents.empty()) << shown;
        for (int percent : percents)
            EXPECT_TRUE(percent >= 0 && percent <= 100) << shown;
        EXPECT_EQ(percents.back(), 100) << shown;
        EXPECT_TRUE(contains(shown, "[########################################] 100%")) << shown;
        EXPECT_FALSE(contains(shown, "nan")) << shown;
    }
}
