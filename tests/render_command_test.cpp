// zembrol-render as a process: options, output files, exit status and the
// messages on standard error.
#include "base/byte_order.h"
#include "engine/engine.h"
#include "support/files.h"
#include "support/flac_oracle.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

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
        if (with_waveforms)
            write_file((work / "data" / "Wave100.dat").string(), test_waveform_bytes());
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

    // Runs zembrol-render with arguments in the working folder. A command
    // line given as alongside runs there at the same time (a reader of a
    // pipe); the status is the renderer's.
    CommandRun run(const std::vector<std::string>& arguments, const std::string& alongside = "") const
    {
        std::vector<std::string> words = {program_path("zembrol-render")};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const std::string render = command_line(words);
        return run_shell(alongside.empty() ? render : "{ " + render + " & " + alongside + "; wait $!; }",
                         work.string());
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

enum class OutputFormatName { raw, aiff, flac };

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// An AIFF export's header and frames, against the raw export of the same
// song.
void expect_aiff_of(const std::vector<uint8_t>& aiff, const std::vector<uint8_t>& raw)
{
    const uint32_t data_bytes = static_cast<uint32_t>(raw.size());
    ASSERT_EQ(aiff.size(), 54 + raw.size());
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    EXPECT_EQ(get_be32(&aiff[4]), 46 + data_bytes);
    EXPECT_EQ(std::string(aiff.begin() + 8, aiff.begin() + 16), "AIFFCOMM");
    EXPECT_EQ(get_be32(&aiff[16]), 18u);
    EXPECT_EQ(get_be16(&aiff[20]), 2);               // channels
    EXPECT_EQ(get_be32(&aiff[22]), data_bytes / 4);  // frames
    EXPECT_EQ(get_be16(&aiff[26]), 16);              // bits per sample
    // 44100 as an 80-bit extended float: exponent 16383 + 15, mantissa
    // 44100 shifted up to the top bit.
    const std::vector<uint8_t> rate = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(rate.begin(), rate.end(), aiff.begin() + 28));
    EXPECT_EQ(std::string(aiff.begin() + 38, aiff.begin() + 42), "SSND");
    EXPECT_EQ(get_be32(&aiff[42]), 8 + data_bytes);
    EXPECT_EQ(get_be32(&aiff[46]), 0u);  // offset
    EXPECT_EQ(get_be32(&aiff[50]), 0u);  // block size
    std::vector<uint8_t> swapped(aiff.begin() + 54, aiff.end());
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(first_frame_difference(raw, swapped), "");
}

void expect_flac_of(const std::string& path, const std::vector<uint8_t>& raw)
{
    ASSERT_TRUE(flac_tool_found()) << "the flac tool is needed to check FLAC exports (apt-get install flac)";
    const FlacVerdict verdict = check_with_flac(path);
    EXPECT_TRUE(verdict.sound) << verdict.messages;
    EXPECT_TRUE(verdict.decoded) << verdict.messages;
    EXPECT_EQ(first_frame_difference(raw, verdict.frames), "");
}

}  // namespace

TEST(RenderCommand, HelpAndUsage)
{
    RenderRun run;
    const CommandRun help = run.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: zembrol-render SONG.org")) << help.out;

    const CommandRun none = run.run({});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "no song given")) << none.err;
    EXPECT_TRUE(contains(none.err, "Usage:")) << none.err;
}

TEST(RenderCommand, WritesTheSameFramesAsTheEngineInRawAndWav)
{
    RenderRun run;
    // 4 steps, then the loop twice more: 12 steps of 45 frames.
    const CommandRun raw = run.run({"song.org", "--loops", "2"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(contains(raw.out, "Wrote 540 frames")) << raw.out;
    EXPECT_TRUE(contains(raw.out, "export.raw")) << raw.out;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "export.raw").string());
    ASSERT_EQ(raw_bytes.size(), 540u * 4);

    // The same song through load_song in this process, with the same
    // waveforms and the project's drum files (the tests run in its folder).
    InstrumentData data;
    fill_test_waveforms(data);
    build_oscillator_tables(data.oscillator_tables);
    Engine engine;
    const Result loaded = load_song(engine, data, (run.work / "song.org").c_str());
    ASSERT_TRUE(loaded.ok) << loaded.message;
    EXPECT_EQ(first_frame_difference(render_song(engine, 2).bytes, raw_bytes), "")
        << "the command's frames against render_chunk's";
    EXPECT_TRUE(std::any_of(raw_bytes.begin(), raw_bytes.end(), [](uint8_t b) { return b != 0; }));

    // The default loop count is 1; a .wav name chooses the WAV format.
    const CommandRun wav = run.run({"song.org", "--output", "out.wav"});
    ASSERT_EQ(wav.status, 0) << wav.err;
    const std::vector<uint8_t> wav_bytes = read_file((run.work / "out.wav").string());
    const uint32_t data_bytes = 8 * 45 * 4;
    ASSERT_EQ(wav_bytes.size(), 44 + data_bytes);
    EXPECT_EQ(std::string(wav_bytes.begin(), wav_bytes.begin() + 4), "RIFF");
    EXPECT_EQ(get_le32(&wav_bytes[4]), 36 + data_bytes);
    EXPECT_EQ(std::string(wav_bytes.begin() + 8, wav_bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(get_le32(&wav_bytes[16]), 16u);
    EXPECT_EQ(get_le16(&wav_bytes[20]), 1);       // integer PCM
    EXPECT_EQ(get_le16(&wav_bytes[22]), 2);       // channels
    EXPECT_EQ(get_le32(&wav_bytes[24]), 44100u);  // frames per second
    EXPECT_EQ(get_le32(&wav_bytes[28]), 176400u); // bytes per second
    EXPECT_EQ(get_le16(&wav_bytes[32]), 4);       // bytes per frame
    EXPECT_EQ(get_le16(&wav_bytes[34]), 16);      // bits per sample
    EXPECT_EQ(std::string(wav_bytes.begin() + 36, wav_bytes.begin() + 40), "data");
    EXPECT_EQ(get_le32(&wav_bytes[40]), data_bytes);
    // The frames are the raw export's first 8 steps: the loop count only
    // adds steps at the end.
    EXPECT_TRUE(std::equal(wav_bytes.begin() + 44, wav_bytes.end(), raw_bytes.begin()));

    EXPECT_EQ(run.names(), (std::set<std::string>{"data", "song.org", "export.raw", "out.wav"}))
        << "no temporary file is left behind";
}

// Moving a finished file into place must not replace what the output path
// names when it is not a plain file: a pipe or device is written in place,
// and a link keeps leading to the new export.
TEST(RenderCommand, WritesIntoPipesAndThroughLinks)
{
    RenderRun run;
    const std::vector<uint8_t> expected = [&] {
        const CommandRun plain = run.run({"song.org", "--loops", "2", "-o", "plain.raw"});
        EXPECT_EQ(plain.status, 0) << plain.err;
        return read_file((run.work / "plain.raw").string());
    }();
    ASSERT_EQ(expected.size(), 540u * 4);

    ASSERT_EQ(mkfifo((run.work / "pipe").c_str(), 0600), 0);
    const CommandRun piped =
        run.run({"song.org", "--loops", "2", "-o", "pipe"}, "timeout 20 cat pipe > from_pipe.raw");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(read_file((run.work / "from_pipe.raw").string()) == expected);
    struct stat info;
    ASSERT_EQ(lstat((run.work / "pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced by a file";

    // A WAV stream whose header cannot be rewritten says "as long as the
    // stream" in its sizes.
    const CommandRun wav_piped =
        run.run({"song.org", "-o", "pipe", "--format", "wav"}, "timeout 20 cat pipe > from_pipe.wav");
    EXPECT_EQ(wav_piped.status, 0) << wav_piped.err;
    const std::vector<uint8_t> wav = read_file((run.work / "from_pipe.wav").string());
    ASSERT_EQ(wav.size(), 44u + 8 * 45 * 4);
    EXPECT_EQ(get_le32(&wav[40]), 0xFFFFFFFFu);

    std::filesystem::create_directory(run.work / "kept");
    write_file((run.work / "kept" / "target.raw").string(), {1, 2, 3});
    chmod((run.work / "kept" / "target.raw").c_str(), 0640);
    std::filesystem::create_symlink("kept/target.raw", run.work / "link.raw");
    const CommandRun linked = run.run({"song.org", "--loops", "2", "-o", "link.raw"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(run.work / "link.raw"));
    EXPECT_TRUE(read_file((run.work / "kept" / "target.raw").string()) == expected);
    ASSERT_EQ(stat((run.work / "kept" / "target.raw").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.work / "kept"),
                            std::filesystem::directory_iterator()), 1)
        << "no temporary file is left beside the target";
}

TEST(RenderCommand, WritesAiffAndFlacFilesOfTheRawFrames)
{
    RenderRun run;
    // 400 steps of 45 frames: several FLAC blocks and a short last one.
    const CommandRun raw = run.run({"song.org", "--loops", "99"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "export.raw").string());
    ASSERT_EQ(raw_bytes.size(), 400u * 45 * 4);

    struct Case {
        std::vector<std::string> arguments;
        const char* file;
        OutputFormatName format;
    };
    const Case cases[] = {
        {{"-o", "song.aiff"}, "song.aiff", OutputFormatName::aiff},
        {{"-o", "SONG.AIF"}, "SONG.AIF", OutputFormatName::aiff},
        {{"-o", "out.bin", "--format", "aiff"}, "out.bin", OutputFormatName::aiff},
        {{"-o", "song.flac"}, "song.flac", OutputFormatName::flac},
        {{"-o", "song.aiff", "--format", "flac"}, "song.aiff", OutputFormatName::flac},  // the option wins
        {{"-o", "song.flac", "--format", "raw"}, "song.flac", OutputFormatName::raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.arguments));
        std::vector<std::string> arguments = {"song.org", "--loops", "99"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CommandRun result = run.run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "Wrote 18000 frames")) << result.out;
        const std::string path = (run.work / c.file).string();
        if (c.format == OutputFormatName::aiff)
            expect_aiff_of(read_file(path), raw_bytes);
        else if (c.format == OutputFormatName::flac)
            expect_flac_of(path, raw_bytes);
        else
            EXPECT_TRUE(read_file(path) == raw_bytes);
        std::filesystem::remove(path);
    }
    EXPECT_EQ(run.names(), (std::set<std::string>{"data", "song.org", "export.raw"}))
        << "no temporary or scratch file is left behind";

    // Into a pipe, where neither file can be finished by going back.
    ASSERT_EQ(mkfifo((run.work / "pipe").c_str(), 0600), 0);
    const CommandRun aiff_piped =
        run.run({"song.org", "--loops", "99", "-o", "pipe", "--format", "aiff"},
                "timeout 20 cat pipe > from_pipe.aiff");
    EXPECT_EQ(aiff_piped.status, 0) << aiff_piped.err;
    expect_aiff_of(read_file((run.work / "from_pipe.aiff").string()), raw_bytes);
    const CommandRun flac_piped =
        run.run({"song.org", "--loops", "99", "-o", "pipe", "--format", "flac"},
                "timeout 20 cat pipe > from_pipe.flac");
    EXPECT_EQ(flac_piped.status, 0) << flac_piped.err;
    expect_flac_of((run.work / "from_pipe.flac").string(), raw_bytes);

    // Standard output as the file: the closing report goes to standard
    // error, not into the audio.
    const CommandRun to_stdout = run_shell(
        command_line({program_path("zembrol-render"), "song.org", "--loops", "99", "-o", "/dev/stdout",
                      "--format", "flac"}) +
            " | cat > stdout.flac",
        run.work.string());
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    expect_flac_of((run.work / "stdout.flac").string(), raw_bytes);
    EXPECT_TRUE(contains(to_stdout.err, "Wrote 18000 frames")) << to_stdout.err;
}

TEST(RenderCommand, ASongWithALoopOfNoStepsEnds)
{
    TestSong data = RenderRun::simple_song();
    data.loop_start = 3;
    data.loop_end = 3;
    RenderRun run(data);
    // Steps 0-2, then step 3 wraps to itself on each pass: 5 steps.
    const CommandRun result = run.run({"song.org", "--loops", "2", "-o", "short.raw"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::filesystem::file_size(run.work / "short.raw"), 5u * 45 * 4);
}

TEST(RenderCommand, FailuresExitWithStatusOneAndTheirMessage)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* message;  // part of standard error
    };
    const Case cases[] = {
        {{"bad.org"}, "File given is invalid version, or isn't a proper Organya file"},
        {{"missing.org"}, "missing.org couldn't be accessed"},
        {{"song.org", "--loops", "x"}, "--loops"},
        {{"song.org", "--loops", "-1"}, "--loops"},
        {{"song.org", "--loops", "100"}, "--loops"},
        {{"song.org", "--loops", "3x"}, "--loops"},
        {{"song.org", "--loops", ""}, "--loops"},
        {{"song.org", "--loops"}, "--loops"},
        {{"song.org", "--format", "mp3"}, "--format"},
        {{"song.org", "--output", "no/such/folder/out.raw"}, "Couldn't open no/such/folder/out.raw"},
        {{"song.org", "other.org"}, "only one song"},
    };
    RenderRun run;
    write_file((run.work / "bad.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.arguments));
        const CommandRun result = run.run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(run.names(), before) << "nothing written, no temporary file left";
    }
}

TEST(RenderCommand, MissingWaveformsAreFatal)
{
    RenderRun run(RenderRun::simple_song(), false);
    const CommandRun result = run.run({"song.org"});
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
        const std::string render =
            command_line({program_path("zembrol-render"), "song.org", "--loops", c.loops});
        const CommandRun shown_run =
            run_command({"script", "-qec", render, "/dev/null"}, run.work.string());
        ASSERT_EQ(shown_run.status, 0) << shown_run.err;
        const std::string shown = shown_run.out;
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
