// zembrol-render as a process: options, output files, exit status and the
// messages on standard error.
#include "base/byte_order.h"
#include "engine/mixer.h"
#include "support/audio_oracle.h"
#include "support/files.h"
#include "support/process.h"
#include "support/render.h"
#include "support/render_run.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t line_count(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A lossless export decoded by sox must be the raw export, frame for frame.
void expect_decodes_to(const std::string& path, const std::vector<uint8_t>& raw, int rate = 44100)
{
    const Decoded decoded = decode_with_sox(path, rate);
    ASSERT_TRUE(decoded.ok) << decoded.messages;
    EXPECT_EQ(first_frame_difference(raw, decoded.frames), "");
}

}  // namespace

TEST(RenderCommand, HelpVersionAndUsageErrors)
{
    RenderRun run;
    const CommandRun help = run.run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"Usage: zembrol-render", "Rendering:", "Output:", "Listening:", "--fade SECONDS",
                             "--stems DIR", "Opus is not offered", "Seamless loops:", "--loop-points",
                             "Song report:", "--info"})
        EXPECT_TRUE(contains(help.out, part)) << part << "\n" << help.out;
    const CommandRun version = run.run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(contains(version.out, "zembrol-render ")) << version.out;

    // A usage error is one line that names the option and points at --help;
    // nothing is rendered or written.
    struct Case {
        const char* arguments;
        const char* named;  // part of the line
    };
    const Case cases[] = {
        {"", "SONG"},
        {"song.org --loops x", "--loops"},
        {"song.org --loops=100", "--loops"},
        {"song.org --loops -1", "--loops"},
        {"song.org --loops", "--loops"},
        {"song.org --format opus", "--format"},
        {"song.org --quality 5", "--quality"},            // raw has no quality
        {"song.org -o out.ogg --quality 11", "--quality"},
        {"song.org --fade -1", "--fade"},
        {"song.org --mute m9", "--mute"},
        {"song.org --solo m3-d2", "--solo"},
        {"song.org --bogus", "--bogus"},
        {"song.org song.org", "--output"},                // two songs, one file name
        {"song.org --stems stems -o x.raw", "--stems"},
        {"a.org b.org --stems ''", "--stems"},            // no folder: both to export.raw
        {"a.org b.org --output-dir ''", "--output-dir"},
        {"song.org --max-seconds 0", "--max-seconds"},
        {"song.org --loop-points", "raw"},                // raw has nowhere to say it
        {"song.org --loop-points -o x.aiff", "--loop-points"},
        {"song.org --loop-points -o x.mp3", "mp3"},
        {"song.org --split-loop -o x.mp3", "--split-loop"},
        {"song.org --loop-points --loops 0 -o x.wav", "--loops"},  // no second pass to loop
        {"song.org --split-loop --fade 2 -o x.wav", "--split-loop"},
        {"song.org --split-loop --loops 2 -o x.wav", "--split-loop"},
        {"song.org --split-loop -o - -f wav", "--split-loop"},
        {"song.org --split-loop --stems stems -f wav", "--split-loop"},
        {"song.org --loop-points --play -o x.wav", "--play"},
        {"song.org --json", "--json"},
    };
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun result = run.run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(line_count(result.err), 1u) << result.err;
        EXPECT_TRUE(contains(result.err, c.named)) << result.err;
        EXPECT_TRUE(contains(result.err, "--help")) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(run.names(), before);
    }
}

TEST(RenderCommand, WritesTheSameFramesAsTheEngine)
{
    RenderRun run;
    // 4 steps, then the loop twice more: 12 steps of 45 frames.
    const CommandRun raw = run.run("song.org --loops=2");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(contains(raw.out, "Wrote 540 frames")) << raw.out;
    EXPECT_TRUE(contains(raw.out, "export.raw")) << raw.out;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "export.raw").string());
    ASSERT_EQ(raw_bytes.size(), 540u * 4);

    // The same song through the engine in this process, with the same data.
    const std::unique_ptr<Engine> engine = engine_with_song((run.work / "song.org").string());
    const std::vector<uint8_t> engine_bytes = render_in_pieces(*engine, 2, {chunk_frames});
    EXPECT_EQ(first_frame_difference(engine_bytes, raw_bytes), "");
    EXPECT_TRUE(std::any_of(raw_bytes.begin(), raw_bytes.end(), [](uint8_t b) { return b != 0; }));

    // "--" lets a song's name begin with a dash.
    std::filesystem::copy_file(run.work / "song.org", run.work / "-dash.org");
    const CommandRun dashed = run.run("--loops 2 -o dashed.raw -- -dash.org");
    ASSERT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(read_file((run.work / "dashed.raw").string()) == raw_bytes);
}

TEST(RenderCommand, EveryLosslessFormatDecodesToTheRawFrames)
{
    ASSERT_TRUE(tool_found("sox") && tool_found("flac")) << "sox and flac decode the exports (scripts/test-all)";
    RenderRun run;
    // 400 steps of 45 frames: several FLAC blocks and a short last one.
    const CommandRun raw = run.run("song.org --loops 99");
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "export.raw").string());
    ASSERT_EQ(raw_bytes.size(), 400u * 45 * 4);

    struct Case {
        const char* arguments;
        const char* file;
        const char* sox_type;  // how sox is to read it; "" for its extension
    };
    const Case cases[] = {
        {"-o song.wav", "song.wav", ""},
        {"-o song.aiff", "song.aiff", ""},
        {"-o SONG.AIF", "SONG.AIF", "aiff"},
        {"-o out.bin --format aiff", "out.bin", "aiff"},
        {"-o song.flac", "song.flac", ""},
        {"-o song.aiff -f flac", "song.aiff", "flac"},  // the option wins over the extension
        {"-o song.flac --format=raw", "song.flac", "raw"},
        {"-o {name}-{loops}.{ext} -f wav", "song-99.wav", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun result = run.run(std::string("song.org --loops 99 ") + c.arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "Wrote 18000 frames")) << result.out;
        const std::string path = (run.work / c.file).string();
        const std::string type = c.sox_type;
        if (type == "raw") {
            EXPECT_TRUE(read_file(path) == raw_bytes);
        } else {
            // sox goes by the extension; a copy under the right one.
            const std::string named = type.empty() ? path : path + "." + type;
            if (!type.empty())
                std::filesystem::copy_file(path, named);
            expect_decodes_to(named, raw_bytes);
            if (type == "flac" || contains(c.file, ".flac")) {
                EXPECT_EQ(test_with_flac(named).status, 0) << "flac -t finds the file unsound";
            }
            if (named != path)
                std::filesystem::remove(named);
        }
        std::filesystem::remove(path);
    }
    EXPECT_EQ(run.names(), (std::set<std::string>{"data", "song.org", "export.raw"}))
        << "no temporary or scratch file is left behind";

    // Into a pipe, where a header cannot be completed by going back, and to
    // standard output as "-": the whole file still arrives, and the closing
    // report goes to standard error, not into the audio.
    ASSERT_EQ(mkfifo((run.work / "pipe").c_str(), 0600), 0);
    for (const char* format : {"wav", "aiff", "flac"}) {
        SCOPED_TRACE(format);
        const std::string piped_name = std::string("from_pipe.") + format;
        const CommandRun piped = run.run("song.org --loops 99 -o pipe --format " + std::string(format),
                                         "timeout 20 cat pipe > " + piped_name);
        EXPECT_EQ(piped.status, 0) << piped.err;
        expect_decodes_to((run.work / piped_name).string(), raw_bytes);
        const std::string stdout_name = std::string("stdout.") + format;
        const CommandRun to_stdout = run_shell(
            "cd " + shell_quote(run.work.string()) + " && " + shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") +
            " song.org --loops 99 -o - -f " + format + " | cat > " + stdout_name);
        ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
        expect_decodes_to((run.work / stdout_name).string(), raw_bytes);
        EXPECT_TRUE(contains(to_stdout.err, "Wrote 18000 frames")) << to_stdout.err;
    }
}

// The lossy formats on the demo song with the project's own data: the right
// length, and the loudness of every tenth of a second close to the raw
// export's, once the decoder's delay is found.
TEST(RenderCommand, LossyFormatsKeepTheLengthAndTheLoudness)
{
    ASSERT_TRUE(tool_found("sox")) << "sox (with libsox-fmt-all) decodes the exports (scripts/test-all)";
    ScratchDir scratch;
    const std::string render = "cd " + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                               shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " examples/demo.org --loops 0 -o ";
    const std::string raw_path = (scratch.path / "demo.raw").string();
    ASSERT_EQ(run_shell(render + shell_quote(raw_path)).status, 0);
    const std::vector<uint8_t> raw = read_file(raw_path);
    const size_t frames = raw.size() / 4;
    ASSERT_GT(frames, 44100u * 10);

    struct Case {
        const char* file;
        const char* options;
        size_t padding;        // frames the codec may add (MP3: encoder delay and the last frame)
        double mean_db;        // largest mean difference of the envelopes
    };
    const Case cases[] = {
        {"demo.ogg", "", 0, 0.5},
        {"demo.mp3", "", 2 * 1152 + 1105, 2.0},  // its low-pass takes the waveforms' highest partials
        {"small.ogg", "--quality 0", 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (scratch.path / c.file).string();
        const CommandRun written = run_shell(render + shell_quote(path) + " " + c.options);
        ASSERT_EQ(written.status, 0) << written.err;
        const Decoded decoded = decode_with_sox(path);
        ASSERT_TRUE(decoded.ok) << decoded.messages;
        const size_t got = decoded.frames.size() / 4;
        EXPECT_GE(got, frames);
        EXPECT_LE(got, frames + c.padding);

        const size_t block = 4410;
        const std::vector<double> expected = loudness_envelope(raw, block);
        double best = 1e9;
        for (size_t lag = 0; lag <= got - frames; lag += 8) {
            std::vector<uint8_t> shifted(decoded.frames.begin() + 4 * lag, decoded.frames.begin() + 4 * (lag + frames));
            const std::vector<double> heard = loudness_envelope(shifted, block);
            double sum = 0.0;
            int counted = 0;
            for (size_t i = 0; i < expected.size(); ++i)
                if (expected[i] > -60.0) {
                    sum += std::fabs(heard[i] - expected[i]);
                    ++counted;
                }
            ASSERT_GT(counted, 50);
            best = std::min(best, sum / counted);
            if (c.padding == 0)
                break;
        }
        EXPECT_LT(best, c.mean_db);
    }
    // The quality option changes the file.
    EXPECT_LT(std::filesystem::file_size(scratch.path / "small.ogg"),
              std::filesystem::file_size(scratch.path / "demo.ogg"));
}

TEST(RenderCommand, ASongWithALoopOfNoStepsEnds)
{
    TestSong data = RenderRun::simple_song();
    data.loop_start = 3;
    data.loop_end = 3;
    RenderRun run(data);
    // Steps 0-2, then step 3 wraps to itself on each pass: 5 steps.
    const CommandRun result = run.run("song.org --loops 2 -o short.raw");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::filesystem::file_size(run.work / "short.raw"), 5u * 45 * 4);
}

// Moving a finished file into place must not replace what the output path
// names when it is not a plain file: a pipe or device is written in place,
// and a link keeps leading to the new export.
TEST(RenderCommand, WritesIntoPipesAndThroughLinks)
{
    RenderRun run;
    const std::vector<uint8_t> expected = [&] {
        const CommandRun plain = run.run("song.org --loops 2 -o plain.raw");
        EXPECT_EQ(plain.status, 0) << plain.err;
        return read_file((run.work / "plain.raw").string());
    }();
    ASSERT_EQ(expected.size(), 540u * 4);

    ASSERT_EQ(mkfifo((run.work / "pipe").c_str(), 0600), 0);
    const CommandRun piped = run.run("song.org --loops 2 -o pipe", "timeout 20 cat pipe > from_pipe.raw");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(read_file((run.work / "from_pipe.raw").string()) == expected);
    struct stat info;
    ASSERT_EQ(lstat((run.work / "pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced by a file";

    std::filesystem::create_directory(run.work / "kept");
    write_file((run.work / "kept" / "target.raw").string(), {1, 2, 3});
    chmod((run.work / "kept" / "target.raw").c_str(), 0640);
    std::filesystem::create_symlink("kept/target.raw", run.work / "link.raw");
    const CommandRun linked = run.run("song.org --loops 2 -o link.raw");
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(run.work / "link.raw"));
    EXPECT_TRUE(read_file((run.work / "kept" / "target.raw").string()) == expected);
    ASSERT_EQ(stat((run.work / "kept" / "target.raw").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.work / "kept"),
                            std::filesystem::directory_iterator()), 1)
        << "no temporary file is left beside the target";
}

// A song that fails, or an output that can't be made, ends with status 1
// and the message; an output is refused before anything is rendered, and
// whatever was there stays as it was.
TEST(RenderCommand, FailuresExitWithStatusOneAndTheirMessage)
{
    struct Case {
        const char* arguments;
        const char* message;  // standard error, whole
    };
    const Case cases[] = {
        {"bad.org", "File given is invalid version, or isn't a proper Organya file\n"},
        {"missing.org", "missing.org couldn't be accessed\n"},
        {"song.org --output no/such/folder/out.raw", "Couldn't open no/such/folder/out.raw\n"},
        {"song.org --output folder", "Couldn't open folder\n"},
        {"song.org --output folder/ -f wav", "Couldn't open folder/\n"},
        {"song.org --output locked/out.flac", "Couldn't open locked/out.flac\n"},
        {"song.org --output read-only.raw", "Couldn't open read-only.raw\n"},
    };
    RenderRun run;
    write_file((run.work / "bad.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    std::filesystem::create_directory(run.work / "folder");
    std::filesystem::create_directory(run.work / "locked");
    chmod((run.work / "locked").c_str(), 0555);
    write_file((run.work / "read-only.raw").string(), {9, 9});
    chmod((run.work / "read-only.raw").c_str(), 0444);
    const bool root = geteuid() == 0;
    const std::set<std::string> before = run.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        if (root && contains(c.arguments, "locked"))
            continue;  // root may write into any folder
        const CommandRun result = run.run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(run.names(), before) << "nothing written, no temporary file left";
        EXPECT_TRUE(std::filesystem::is_empty(run.work / "folder"));
        EXPECT_TRUE(read_file((run.work / "read-only.raw").string()) == std::vector<uint8_t>({9, 9}));
    }
    chmod((run.work / "locked").c_str(), 0755);
}

// An interrupted export takes its temporary file with it and leaves the
// file it would have replaced untouched.
TEST(RenderCommand, AnInterruptedExportLeavesNothingBehind)
{
    TestSong data = RenderRun::simple_song();
    data.step_ms = 1000;  // 44101 frames a step: long enough to be caught mid-way
    data.loop_end = 400;
    RenderRun run(data);
    const std::vector<uint8_t> old_file = {1, 2, 3, 4};
    for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal_number);
        write_file((run.work / "kept.wav").string(), old_file);
        const std::set<std::string> before = run.names();
        // The shell waits for the export's file to be open (nameless, so
        // shown as deleted), then signals.
        const CommandRun result = run.run(
            "song.org --loops 99 --max-seconds 10000000 -o kept.wav",
            "for i in $(seq 200); do ls -l /proc/$!/fd | grep -q 'deleted' && break; sleep 0.05; done; kill -" +
                std::to_string(signal_number) + " $!");
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(run.names(), before);
        EXPECT_TRUE(read_file((run.work / "kept.wav").string()) == old_file);
        for (const auto& entry : std::filesystem::directory_iterator(run.work))
            EXPECT_FALSE(contains(entry.path().filename().string(), ".kept.wav.")) << "temporary file left";
    }
}

TEST(RenderCommand, ASongLongerThanMaxSecondsIsRefusedBeforeRendering)
{
    TestSong data = RenderRun::simple_song();
    data.step_ms = 100;  // 4411 frames a step
    data.loop_end = 64;
    RenderRun run(data);
    // 64 steps, then 64 more: 128 * 4411 frames, 12.8 seconds.
    const CommandRun refused = run.run("song.org --max-seconds 12 -o out.raw");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "song.org: the export would last 0:00:12")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "--max-seconds")) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(run.work / "out.raw"));

    const CommandRun allowed = run.run("song.org --max-seconds 13 -o out.raw");
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(std::filesystem::file_size(run.work / "out.raw"), 128u * 4411 * 4);

    // A song of days is refused at the default of an hour, at once.
    data.step_ms = 60000;
    data.loop_end = 100000;
    RenderRun long_run(data);
    const CommandRun days = long_run.run("song.org -o out.raw");
    EXPECT_EQ(days.status, 1);
    EXPECT_TRUE(contains(days.err, "raise --max-seconds")) << days.err;
    EXPECT_FALSE(std::filesystem::exists(long_run.work / "out.raw"));
}

// One budget for every kind of output: a song far past --max-seconds is
// refused by each before a frame is rendered or a file made, with the same
// message; --info still describes it, leaving its loudness unmeasured. The
// shapes are a 122-byte song whose loop runs 2^31 steps (a minute of
// processor time at --loops 1 when only some outputs were checked) and a
// song of tiny steps asked for many loops.
TEST(RenderCommand, EveryKindOfOutputIsHeldToTheBudgetBeforeRendering)
{
    TestSong endless = RenderRun::simple_song();
    endless.loop_end = INT32_MAX;
    TestSong tiny = RenderRun::simple_song();
    tiny.loop_end = 65535;  // 45 frames a step: a pass of 67 s, 61 passes at --loops 60
    const std::pair<const char*, std::pair<TestSong, const char*>> shapes[] = {
        {"a loop of 2^31 steps", {endless, "--loops 1"}}, {"tiny steps, many loops", {tiny, "--loops 60"}}};
    const char* const outputs[] = {"-o out.raw",
                                   "-o out.wav",
                                   "-o out.aiff",
                                   "-o out.flac",
                                   "-o out.ogg",
                                   "-o out.mp3",
                                   "-o out.mid",
                                   "-f wav -o -",
                                   "--stems stems -f wav",
                                   "--split-loop -o out.wav",
                                   "--loop-points -o out.wav",
                                   "--normalize -16 -o out.wav",
                                   "--replaygain -o out.flac",
                                   "--album --replaygain -o out.ogg",
                                   "--sample-rate 48000 -o out.wav",
                                   "--fade 5 -o out.wav",
                                   "-j 2 -o out.wav"};
    for (const auto& [shape, song_and_loops] : shapes) {
        RenderRun run(song_and_loops.first);
        for (const char* output : outputs) {
            // --split-loop writes the intro and one pass, whatever the loop
            // count: only the endless loop is too long for it.
            if (std::string(output).rfind("--split-loop", 0) == 0 && &song_and_loops != &shapes[0].second)
                continue;
            SCOPED_TRACE(std::string(shape) + ": " + output);
            const CommandRun refused = run.run(std::string("song.org ") + song_and_loops.second + " " + output);
            EXPECT_EQ(refused.status, 1) << refused.err;
            // The loop outputs search the loop within the same budget first.
            EXPECT_TRUE(contains(refused.err, "longer than --max-seconds allows") ||
                        contains(refused.err, "raise --max-seconds to search further"))
                << refused.err;
            EXPECT_EQ(refused.out, "");
            std::set<std::string> left = run.names();
            left.erase("song.org");
            left.erase("data");
            if (left.count("stems") != 0 && std::filesystem::is_empty(run.work / "stems"))
                left.erase("stems");
            EXPECT_TRUE(left.empty()) << "left behind: " << *left.begin();
        }
        const CommandRun info = run.run(std::string("song.org ") + song_and_loops.second + " --info");
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(contains(info.out, "not measured: longer than --max-seconds")) << info.out;
    }
}

// The fade: the plain export first, byte for byte; then the song playing on
// (as a longer export plays it) with each frame scaled by the fade's gain,
// for as long as asked, ending in silence.
TEST(RenderCommand, TheFadePlaysOnAndEndsInSilence)
{
    RenderRun run;
    ASSERT_EQ(run.run("song.org --loops 1 -o plain.raw").status, 0);
    ASSERT_EQ(run.run("song.org --loops 99 -o longer.raw").status, 0);
    const CommandRun faded = run.run("song.org --loops 1 --fade 0.25 -o faded.raw");
    ASSERT_EQ(faded.status, 0) << faded.err;
    const std::vector<uint8_t> plain = read_file((run.work / "plain.raw").string());
    const std::vector<uint8_t> longer = read_file((run.work / "longer.raw").string());
    const std::vector<uint8_t> got = read_file((run.work / "faded.raw").string());
    const size_t fade_frames = 11025;
    ASSERT_EQ(got.size(), plain.size() + 4 * fade_frames);
    ASSERT_GE(longer.size(), got.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin())) << "the plain export comes first";

    std::vector<uint8_t> expected(longer.begin() + static_cast<long>(plain.size()),
                                  longer.begin() + static_cast<long>(got.size()));
    for (size_t f = 0; f < fade_frames; ++f)
        for (int channel = 0; channel < 2; ++channel) {
            const auto sample = static_cast<int16_t>(sample_at(expected, f, channel) * fade_gain(f, fade_frames));
            set_le16(&expected[4 * f + 2 * channel], static_cast<uint16_t>(sample));
        }
    EXPECT_EQ(first_frame_difference(expected,
                                     std::vector<uint8_t>(got.begin() + static_cast<long>(plain.size()), got.end())),
              "");
    const size_t last = got.size() / 4 - 1;
    EXPECT_EQ(sample_at(got, last, 0), 0);
    EXPECT_EQ(sample_at(got, last, 1), 0);
    bool sounds = false;
    for (size_t f = plain.size() / 4; f < plain.size() / 4 + 100; ++f)
        sounds = sounds || sample_at(got, f, 0) != 0;
    EXPECT_TRUE(sounds) << "the fade begins at full level, not in silence";
}

TEST(RenderCommand, MissingWaveformsAreFatal)
{
    RenderRun run(RenderRun::simple_song(), false);
    const CommandRun result = run.run("song.org");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't open data/Wave100.dat\n");
    EXPECT_FALSE(std::filesystem::exists(run.work / "export.raw"));
}

// The bar ends full and is then cleared: the terminal is left as it was,
// the closing report on a line of its own.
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
        const CommandRun shown_run = run_shell(
            "cd " + shell_quote(run.work.string()) + " && script -qec \"'" ZEMBROL_BIN_DIR
            "/zembrol-render' song.org --loops " + std::string(c.loops) + "\" /dev/null");
        ASSERT_EQ(shown_run.status, 0) << shown_run.err;
        const std::string shown = shown_run.out;
        std::vector<int> percents;
        for (size_t at = shown.find('%'); at != std::string::npos; at = shown.find('%', at + 1))
            percents.push_back(std::atoi(shown.substr(at - 3, 3).c_str()));
        ASSERT_FALSE(percents.empty()) << shown;
        for (int percent : percents)
            EXPECT_TRUE(percent >= 0 && percent <= 100) << shown;
        EXPECT_EQ(percents.back(), 100) << shown;
        EXPECT_TRUE(contains(shown, "[##############################] 100%  1/1 song")) << shown;
        EXPECT_FALSE(contains(shown, "nan")) << shown;
        const size_t cleared = shown.rfind("\r\033[K");
        ASSERT_NE(cleared, std::string::npos) << shown;
        EXPECT_GT(cleared, shown.rfind('%'));
        EXPECT_EQ(shown.substr(cleared + 4, 5), "Wrote") << shown;
    }
}

namespace {

// Samples of a float WAV stem at the mix's scale (1.0 = 32768), via sox.
std::vector<double> stem_samples(const std::string& path)
{
    const std::string raw = path + ".f32";
    EXPECT_EQ(run_shell("sox " + shell_quote(path) + " -t f32 -e floating-point -L " + shell_quote(raw)).status, 0);
    const std::vector<uint8_t> bytes = read_file(raw);
    std::remove(raw.c_str());
    std::vector<double> samples(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        float value;
        std::memcpy(&value, bytes.data() + 4 * i, 4);
        samples[i] = static_cast<double>(value) * 32768.0;
    }
    return samples;
}

// A float WAV file's samples times 32768, read from its data chunk as
// written: a decoder would clip them to full scale.
std::vector<double> wav_float_samples(const std::vector<uint8_t>& wav)
{
    std::vector<double> samples;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const uint32_t size = get_le32(&wav[at + 4]);
        if (std::memcmp(&wav[at], "data", 4) == 0) {
            for (size_t i = at + 8; i + 4 <= std::min<size_t>(wav.size(), at + 8 + size); i += 4) {
                float value;
                std::memcpy(&value, &wav[i], 4);
                samples.push_back(static_cast<double>(value) * 32768.0);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_FALSE(samples.empty()) << "no data chunk";
    return samples;
}

}  // namespace

// Stems are the per-track sums: summed and clipped, they give the mix; and
// muting or soloing changes nothing in the tracks still heard.
TEST(RenderCommand, StemsAddUpToTheMixAndMutingLeavesTheOthersAlone)
{
    ASSERT_TRUE(tool_found("sox"));
    TestSong data = RenderRun::simple_song();
    data.tracks[1].wave_index = 40;
    data.tracks[1].notes = {{1, 50, 2, 254, 12}};
    data.tracks[2].notes = {{0, 255, 0}};  // no key: plays no note, gets no stem
    data.tracks[3].wave_index = 100;        // past the bank: plays its notes silently, gets no stem
    data.tracks[3].notes = {{0, 50, 2, 254, 6}};
    RenderRun run(data);
    const CommandRun stems = run.run("song.org --loops 3 --stems stems -f wav");
    ASSERT_EQ(stems.status, 0) << stems.err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(run.work / "stems"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"song-m1.wav", "song-m2.wav", "song-d1.wav", "song-d6.wav",
                                             "song-mix.wav"}));
    const Decoded mix = decode_with_sox((run.work / "stems" / "song-mix.wav").string());
    ASSERT_TRUE(mix.ok);
    const std::vector<std::string> tracks = {"m1", "m2", "d1", "d6"};
    std::vector<std::vector<double>> each;
    for (const std::string& track : tracks)
        each.push_back(stem_samples((run.work / "stems" / ("song-" + track + ".wav")).string()));
    ASSERT_EQ(each[0].size() * 2, mix.frames.size());
    for (size_t i = 0; i < each[0].size(); ++i) {
        double sum = 0.0;
        for (const auto& stem : each) {
            ASSERT_EQ(stem[i], std::trunc(stem[i])) << "a stem holds whole sums";
            sum += stem[i];
        }
        const double clipped = std::clamp(sum, -32767.0, 32767.0);
        ASSERT_EQ(clipped, sample_at(mix.frames, i / 2, static_cast<int>(i % 2))) << "sample " << i;
    }

    // Solo m1 and d6 = the mix of those stems alone; mute m2 as well changes
    // nothing more (it is not soloed); mute d1 = all but d1.
    struct Case {
        const char* options;
        std::vector<int> heard;  // indexes into tracks
    };
    const Case cases[] = {
        {"--solo m1,d6", {0, 3}},
        {"--solo m1 --solo d6 --mute m2", {0, 3}},
        {"--mute d1", {0, 1, 3}},
        {"--solo d1-d8 --mute d6", {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandRun result = run.run(std::string("song.org --loops 3 -o masked.raw ") + c.options);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> masked = read_file((run.work / "masked.raw").string());
        ASSERT_EQ(masked.size(), mix.frames.size());
        for (size_t i = 0; i < each[0].size(); ++i) {
            double sum = 0.0;
            for (int t : c.heard)
                sum += each[static_cast<size_t>(t)][i];
            ASSERT_EQ(std::clamp(sum, -32767.0, 32767.0), sample_at(masked, i / 2, static_cast<int>(i % 2)))
                << "sample " << i;
        }
    }

    // Faded, the stems fade frame by frame as the mix does: the mix is their
    // sum truncated toward zero (two tracks, which never pass full scale).
    const CommandRun faded = run.run("song.org --loops 3 --fade 0.01 --solo d1 --stems faded -f wav");
    ASSERT_EQ(faded.status, 0) << faded.err;
    const Decoded faded_mix = decode_with_sox((run.work / "faded" / "song-mix.wav").string());
    ASSERT_TRUE(faded_mix.ok);
    std::vector<std::vector<double>> faded_each;
    for (const std::string track : {"d1"})
        faded_each.push_back(wav_float_samples(read_file((run.work / "faded" / ("song-" + track + ".wav")).string())));
    ASSERT_EQ(faded_each[0].size(), each[0].size() + 2 * 441);
    int fading = 0;
    for (size_t i = 0; i < faded_each[0].size(); ++i) {
        double sum = 0.0;
        for (const auto& stem : faded_each)
            sum += stem[i];
        ASSERT_LT(std::abs(sum), 32767.0) << "sample " << i << ": the fixture clips";
        fading += sum != std::trunc(sum);
        ASSERT_LT(std::abs(sum - sample_at(faded_mix.frames, i / 2, static_cast<int>(i % 2))), 1.0)
            << "sample " << i << " of " << sum;
    }
    EXPECT_GT(fading, 100);
}

// FLAC holds no float samples: a FLAC stem is the float stem rounded to 16
// bits and clipped at both ends of the range. The fixture makes one track
// pass full scale alone, either way (a one-shot track leaves each note
// sounding while the next, an octave up, starts), and fades, so that the
// stems hold values between two steps.
TEST(RenderCommand, FlacStemsAreTheFloatStemsRoundedAndClipped)
{
    ASSERT_TRUE(tool_found("sox"));
    TestSong data;
    data.step_ms = 1;
    data.loop_end = 16;
    data.tracks[0].wave_index = 0;  // the bank's sine
    data.tracks[0].one_shot = 1;
    for (int octave = 0; octave < 8; ++octave)
        data.tracks[0].notes.push_back({octave, static_cast<uint8_t>(12 * octave + 9), 1, 254, 6});
    data.tracks[8].notes = {{0, 40, 0, 200, 6}};
    RenderRun run(data);
    const std::string options = "song.org --loops 1 --fade 0.05 --stems ";
    const CommandRun flac = run.run(options + "flac -f flac");
    ASSERT_EQ(flac.status, 0) << flac.err;
    EXPECT_TRUE(contains(flac.err, "stems m1 alone passed 16-bit full scale")) << flac.err;
    ASSERT_EQ(run.run(options + "wav -f wav").status, 0);
    for (const std::string track : {"m1", "d1"}) {
        SCOPED_TRACE(track);
        const std::vector<double> exact = wav_float_samples(read_file((run.work / "wav" / ("song-" + track + ".wav")).string()));
        const Decoded decoded = decode_with_sox((run.work / "flac" / ("song-" + track + ".flac")).string());
        ASSERT_TRUE(decoded.ok) << decoded.messages;
        ASSERT_EQ(decoded.frames.size(), exact.size() * 2);
        int over = 0, under = 0, between = 0;
        for (size_t i = 0; i < exact.size(); ++i) {
            over += exact[i] > 32767.0;
            under += exact[i] < -32768.0;
            between += exact[i] != std::trunc(exact[i]) && std::abs(exact[i] - std::trunc(exact[i])) > 0.5;
            ASSERT_EQ(sample_at(decoded.frames, i / 2, static_cast<int>(i % 2)),
                      std::clamp(std::nearbyint(exact[i]), -32768.0, 32767.0))
                << "sample " << i << " of " << exact[i];
        }
        // What the fixture is for: values past both ends, and values that
        // round away from zero.
        EXPECT_GT(between, 0);
        if (track == "m1") {
            EXPECT_GT(over, 0);
            EXPECT_GT(under, 0);
        }
    }
}

// Several songs at once: a broken one is reported with its path and the
// others are written; the files are the same whatever the number of jobs.
TEST(RenderCommand, ABatchWritesTheGoodSongsAndNamesTheBrokenOne)
{
    RenderRun run;
    std::filesystem::create_directory(run.work / "songs");
    std::filesystem::copy_file(run.work / "song.org", run.work / "songs" / "a.org");
    write_file((run.work / "songs" / "b.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    TestSong other = RenderRun::simple_song();
    other.tracks[8].notes = {{1, 60, 0, 200, 2}};
    write_file((run.work / "songs" / "c.org").string(), song_bytes(other));

    std::vector<std::vector<uint8_t>> first_files;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const std::string out = std::string("out") + jobs;
        const CommandRun result =
            run.run("songs/a.org songs/b.org songs/c.org --output-dir " + out + " -f flac --jobs " + jobs);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "songs/b.org: File given is invalid version")) << result.err;
        EXPECT_TRUE(contains(result.err, "2 written, 1 failed")) << result.err;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(run.work / out))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"a.flac", "c.flac"}));
        const std::vector<std::vector<uint8_t>> files = {read_file((run.work / out / "a.flac").string()),
                                                         read_file((run.work / out / "c.flac").string())};
        if (first_files.empty())
            first_files = files;
        else
            EXPECT_TRUE(files == first_files) << "--jobs changed the bytes";
    }
}

namespace {

// Every file under folder (its path below folder) and its bytes.
std::map<std::string, std::vector<uint8_t>> files_under(const std::filesystem::path& folder)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = read_file(entry.path().string());
    return files;
}

// Renders each case on one engine and on three, each in a folder of its
// own: every file and every message must be the same. A case piped on
// (" | ") is written to standard output, which can't be sought back into.
void expect_split_exports_are_one_engines(RenderRun& run, const std::vector<std::string>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        std::map<std::string, std::vector<uint8_t>> first;
        std::string first_messages;
        for (const char* jobs : {"1", "3"}) {
            const std::filesystem::path folder = run.work / ("case" + std::to_string(i) + "-" + jobs);
            std::filesystem::create_directory(folder);
            // Into a pipe, the renderer's status comes back beside it.
            const size_t pipe = cases[i].find(" | ");
            const std::string render = shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " +
                                       cases[i].substr(0, pipe) + " --data ../data --jobs " + jobs;
            const std::string status = (run.work / "status").string();
            const CommandRun result = run_shell(
                "cd " + shell_quote(folder.string()) + " && " +
                (pipe == std::string::npos ? render
                                           : "{ " + render + "; echo $? > " + shell_quote(status) + "; }" +
                                                 cases[i].substr(pipe)));
            ASSERT_EQ(result.status, 0) << result.err;
            if (pipe != std::string::npos) {
                ASSERT_EQ(read_text(status), "0\n") << result.err;
            }
            const auto files = files_under(folder);
            ASSERT_FALSE(files.empty());
            if (jobs[0] == '1') {
                first = files;
                first_messages = result.out + result.err;
            } else {
                EXPECT_TRUE(files == first) << "the split export's files differ from one engine's";
                EXPECT_EQ(result.out + result.err, first_messages);
            }
        }
    }
}

// The example at a loop count, as raw to a file, or at loop count 2 to
// standard output.
std::string example_at_loops(const std::string& song, const std::string& loops)
{
    return ZEMBROL_SOURCE_DIR "/examples/" + song + ".org --loops " + loops +
           (loops == "2" ? " -f raw -o - | cat >" : " -o") + " out.raw";
}

}  // namespace

// --jobs above the songs splits each song over engines seeking to its
// segments: every file, streamed or not, every message, the bytes of one
// engine's export. A shorter song in every format, with a fade, a mask,
// stems, the loudness measured, the loop marked or split and another rate,
// each once; the dense example (many segments long) to a file and to a
// pipe; and a batch. The rest of the table is the next test's.
TEST(RenderCommand, ASplitExportIsOneEnginesExport)
{
    RenderRun run;
    const std::string examples = ZEMBROL_SOURCE_DIR "/examples/";
    std::vector<std::string> cases = {example_at_loops("dense", "1"), example_at_loops("dense", "2")};
    for (const char* options : {"-f wav -o out.wav --fade 2",
                                "-f aiff -o out.aiff --mute m1,d2 --loops 2",
                                "-f flac -o - --solo m1-m3 | cat > out.flac",
                                "-f ogg -o out.ogg --fade 1.5",
                                "-f mp3 -o - --fade 1 | cat > out.mp3",
                                "-f flac --stems stems --fade 1 --mute d1",
                                "-f flac -o out.flac --normalize -16 --replaygain",
                                "-f wav -o out.wav --loop-points --loops 1",
                                "-f flac -o out.flac --split-loop",
                                "-f raw -o - --sample-rate 22050 | cat > out.raw"})
        cases.push_back(examples + "version1.org " + options);
    expect_split_exports_are_one_engines(run, cases);

    // A batch of two songs on four jobs: two engines each.
    std::map<std::string, std::vector<uint8_t>> first;
    for (const char* jobs : {"1", "4"}) {
        const std::string out = std::string("batch") + jobs;
        const CommandRun result = run.run(examples + "oneshot.org " + examples + "version1.org --data data -f flac "
                                          "--output-dir " + out + " --jobs " + jobs);
        ASSERT_EQ(result.status, 0) << result.err;
        if (first.empty())
            first = files_under(run.work / out);
        else
            EXPECT_TRUE(files_under(run.work / out) == first) << "--jobs 4 changed the batch's bytes";
    }
    EXPECT_EQ(first.size(), 2u);
}

// The rest of the table: every example at loop counts 0-3 (but the two the
// test above renders), and the shorter song in each format again, to a file
// and to a pipe, with stems, the loudness and a rate of its own. The
// sanitized build leaves it to the slow checks.
TEST(RenderCommand, TheRestOfTheSplitExportTableIsOneEnginesExport)
{
    RenderRun run;
    std::vector<std::string> cases;
    for (const std::string song : {"demo", "dense", "oneshot", "version1"})
        for (const std::string loops : {"0", "1", "2", "3"})
            if (song != "dense" || (loops != "1" && loops != "2"))
                cases.push_back(example_at_loops(song, loops));
    for (const char* options : {"-f ogg -o - --loops 0 | cat > out.ogg",
                                "-f mp3 -o out.mp3 --loops 1",
                                "-f wav --stems stems --loops 0",
                                "-f mp3 -o - --normalize -20 | cat > out.mp3",
                                "-f wav -o out.wav --sample-rate 48000 --fade 2"})
        cases.push_back(ZEMBROL_SOURCE_DIR "/examples/version1.org " + std::string(options));
    expect_split_exports_are_one_engines(run, cases);
}

// A batch numbered and listed in the order the songs were given, whatever
// order the jobs finish in; a failed song is left out of the playlist but
// keeps its number, so the others keep theirs.
TEST(RenderCommand, ABatchIsNumberedAndListedInOrder)
{
    RenderRun run;
    std::filesystem::create_directory(run.work / "songs");
    TestSong longer = RenderRun::simple_song();
    longer.step_ms = 500;  // 22051 frames a step: 4 steps, 2 s at --loops 1
    longer.loop_end = 2;
    write_file((run.work / "songs" / "z.org").string(), song_bytes(longer));
    write_file((run.work / "songs" / "b.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    std::filesystem::copy_file(run.work / "song.org", run.work / "songs" / "a.org");

    const CommandRun result = run.run("songs/z.org songs/b.org songs/a.org --output-dir out --name '{n} {name}.{ext}' "
                                      "-f wav --jobs 3 --playlist out/list.m3u8");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.out, "Wrote the playlist of 2 songs to out/list.m3u8")) << result.out;
    EXPECT_EQ(read_text((run.work / "out" / "list.m3u8").string()),
              "#EXTM3U\n#EXTINF:2,z\n01 z.wav\n#EXTINF:0,a\n03 a.wav\n");
    EXPECT_TRUE(std::filesystem::exists(run.work / "out" / "01 z.wav"));
    EXPECT_TRUE(std::filesystem::exists(run.work / "out" / "03 a.wav"));

    // From another folder the paths lead from the playlist to the files.
    ASSERT_EQ(run.run("songs/a.org -o out/one.wav --playlist lists/one.m3u8").status, 1)
        << "a playlist in a missing folder can't be written";
    std::filesystem::create_directory(run.work / "lists");
    ASSERT_EQ(run.run("songs/a.org -o out/one.wav --playlist lists/one.m3u8").status, 0);
    EXPECT_EQ(read_text((run.work / "lists" / "one.m3u8").string()), "#EXTM3U\n#EXTINF:0,a\n../out/one.wav\n");
    EXPECT_EQ(run.run("songs/a.org -o - --playlist one.m3u8").status, 2);

    // A folder given with slashes at its end: one slash between it and the
    // name, in the messages and the files alike.
    const CommandRun slashed = run.run("songs/a.org songs/z.org --output-dir album// -f wav --stems stems/");
    EXPECT_EQ(slashed.status, 2) << "--stems and --output-dir together are refused";
    const CommandRun batch = run.run("songs/a.org songs/z.org --output-dir album// -f wav");
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(contains(batch.out, " to album/a.wav\n")) << batch.out;
    EXPECT_TRUE(contains(batch.out, " to album/z.wav\n")) << batch.out;
    EXPECT_FALSE(contains(batch.out + batch.err, "//")) << batch.out << batch.err;
    const CommandRun stems = run.run("songs/a.org --stems stems/ -f wav");
    ASSERT_EQ(stems.status, 0) << stems.err;
    EXPECT_TRUE(contains(stems.out, " to stems/a-m1.wav\n")) << stems.out;
    EXPECT_FALSE(contains(stems.out + stems.err, "//")) << stems.out << stems.err;
}

// --play with SDL's disk driver, which writes what it would have played to
// a file: that is the export, followed at most by silence that fills the
// device's last buffer.
TEST(RenderCommand, PlayingSoundsLikeTheExport)
{
    RenderRun run;
    ASSERT_EQ(run.run("song.org --loops 2 --mute d6 --fade 0.1 -o export.raw").status, 0);
    const std::vector<uint8_t> exported = read_file((run.work / "export.raw").string());
    const CommandRun played = run_shell("cd " + shell_quote(run.work.string()) +
                                          " && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=played.raw " +
                                          shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") +
                                          " song.org --loops 2 --mute d6 --fade 0.1 --play");
    ASSERT_EQ(played.status, 0) << played.err;
    std::vector<uint8_t> heard = read_file((run.work / "played.raw").string());
    // SDL's audio thread plays silence from the moment the device opens
    // until the first frames are queued; how much depends on the machine's
    // load. The export's own first frame is not silent, so the silence
    // before it can be told apart and dropped.
    ASSERT_GE(exported.size(), 4u);
    ASSERT_TRUE(std::any_of(exported.begin(), exported.begin() + 4, [](uint8_t b) { return b != 0; }));
    size_t lead = 0;
    while (lead + 4 <= heard.size() &&
           std::all_of(heard.begin() + static_cast<long>(lead), heard.begin() + static_cast<long>(lead) + 4,
                       [](uint8_t b) { return b == 0; }))
        lead += 4;
    heard.erase(heard.begin(), heard.begin() + static_cast<long>(lead));
    ASSERT_GE(heard.size(), exported.size());
    EXPECT_EQ(first_frame_difference(exported, std::vector<uint8_t>(heard.begin(), heard.begin() +
                                                                   static_cast<long>(exported.size()))),
              "");
    EXPECT_TRUE(std::all_of(heard.begin() + static_cast<long>(exported.size()), heard.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(run.names(), (std::set<std::string>{"data", "song.org", "export.raw", "played.raw"}))
        << "--play without -o writes nothing";
}

// On a terminal --play shows the time heard and the pass, then the fade:
// "fading out" only once the passes are over. Two passes of 1.6 s and a
// 0.5 s fade; the time shown is in whole seconds.
TEST(RenderCommand, PlayingShowsEachPassThenTheFade)
{
    TestSong data = RenderRun::simple_song();
    data.step_ms = 100;
    data.loop_end = 16;
    RenderRun run(data);
    const CommandRun played = run_shell("cd " + shell_quote(run.work.string()) +
                                        " && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=played.raw script -qec \"'" +
                                        ZEMBROL_BIN_DIR "/zembrol-render' song.org --fade 0.5 --play\" /dev/null");
    ASSERT_EQ(played.status, 0) << played.err;
    struct Shown {
        const char* what;
        int first, last;  // the seconds it may be shown at
    };
    const Shown allowed[] = {{"pass 1 of 2", 0, 1}, {"pass 2 of 2", 1, 3}, {"fading out", 3, 3}};
    std::set<std::string> seen;
    // "\r0:01 / 0:03  pass 1 of 2   "
    for (size_t at = played.out.find('\r'); at != std::string::npos; at = played.out.find('\r', at + 1)) {
        const std::string line = played.out.substr(at + 1, played.out.find_first_of("\r\n", at + 1) - at - 1);
        if (line.size() < 14 || line.compare(4, 3, " / ") != 0)
            continue;
        const int seconds = std::atoi(line.c_str()) * 60 + std::atoi(line.c_str() + 2);
        const Shown* known = nullptr;
        for (const Shown& shown : allowed)
            if (line.compare(13, std::strlen(shown.what), shown.what) == 0)
                known = &shown;
        ASSERT_NE(known, nullptr) << line;
        EXPECT_TRUE(seconds >= known->first && seconds <= known->last) << line;
        seen.insert(known->what);
    }
    EXPECT_EQ(seen.size(), 3u) << played.out;
}

// --sample-rate: the engine's frames at that rate (with a fade counted in
// them), in every format, each header saying the rate; refused where the
// export would need 44100.
TEST(RenderCommand, AnotherSampleRateIsTheEnginesAndEveryHeaderSaysIt)
{
    ASSERT_TRUE(tool_found("sox") && tool_found("soxi"));
    RenderRun run;
    const CommandRun raw = run.run("song.org --loops 40 --fade 0.01 --sample-rate 22050 -o song.raw");
    ASSERT_EQ(raw.status, 0) << raw.err;
    // 164 steps of 45 frames at 44100 are 3690 frames at 22050, and the
    // fade's 0.01 s another 221 (220.5 rounded).
    EXPECT_TRUE(contains(raw.out, "Wrote 3911 frames")) << raw.out;
    EXPECT_TRUE(contains(raw.out, "at 22050 Hz")) << raw.out;
    const std::vector<uint8_t> raw_bytes = read_file((run.work / "song.raw").string());
    const std::unique_ptr<Engine> engine = engine_with_song((run.work / "song.org").string());
    engine->fade_frames = 221;
    ASSERT_TRUE(set_output_rate(*engine, 22050).ok);
    EXPECT_EQ(first_frame_difference(render_in_pieces(*engine, 40, {chunk_frames}), raw_bytes), "");

    for (const char* file : {"song.wav", "song.aiff", "song.flac"}) {
        SCOPED_TRACE(file);
        const CommandRun result = run.run(std::string("song.org --loops 40 --fade 0.01 --sample-rate 22050 -o ") + file);
        ASSERT_EQ(result.status, 0) << result.err;
        expect_decodes_to((run.work / file).string(), raw_bytes, 22050);
        EXPECT_EQ(run_shell("soxi -r " + shell_quote((run.work / file).string())).out, "22050\n");
    }
    for (const char* file : {"song.ogg", "song.mp3"}) {
        SCOPED_TRACE(file);
        const CommandRun result = run.run(std::string("song.org --loops 40 --sample-rate 24000 -o ") + file);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(run_shell("soxi -r " + shell_quote((run.work / file).string())).out, "24000\n");
    }
    for (const char* refused : {"--stems stems", "--loop-points -o a.wav", "--split-loop -o a.wav", "-o a.mid",
                                "-o a.mp3 --sample-rate 44101"}) {
        SCOPED_TRACE(refused);
        const CommandRun result = run.run(std::string("song.org --sample-rate 48000 ") + refused);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(contains(result.err, "--sample-rate")) << result.err;
    }
}
