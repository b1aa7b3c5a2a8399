// What makes an export trustworthy, tried as a user (or someone trying to
// break it) would: MP3 that decodes to the song, the same bytes on every
// run, standard output written and never replaced, no song overwritten, no
// link followed that the kernel would refuse, and files of a group that
// appear together or not at all.
#include "app/render/output_file.h"
#include "support/audio_oracle.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Signal-to-noise of decoded against expected (both s16le stereo), in dB;
// infinity when they are equal.
double signal_to_noise(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& decoded)
{
    double signal = 0.0, noise = 0.0;
    const size_t samples = std::min(expected.size(), decoded.size()) / 2;
    for (size_t i = 0; i < samples; ++i) {
        const double want = sample_at(expected, i / 2, static_cast<int>(i % 2));
        const double got = sample_at(decoded, i / 2, static_cast<int>(i % 2));
        signal += want * want;
        noise += (want - got) * (want - got);
    }
    return noise == 0.0 ? INFINITY : 10.0 * std::log10(signal / noise);
}

// LAME's own decoder, which trims the encoder delay and padding the file's
// LAME header states: raw s16le frames.
std::vector<uint8_t> decode_mp3(const fs::path& mp3)
{
    const fs::path raw = mp3.string() + ".decoded";
    const CommandRun decoded = run_command({"lame", "--quiet", "--decode", "-t", mp3.string(), raw.string()});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    return read_file(raw.string());
}

// A song every track of which plays at full volume at once: the mix clips.
TestSong loud_song()
{
    TestSong data;
    data.step_ms = 50;
    data.loop_end = 16;
    for (int t = 0; t < track_count; ++t) {
        if (t < 8) {
            data.tracks[t].wave_index = static_cast<uint8_t>(t * 7);
            data.tracks[t].notes = {{0, static_cast<uint8_t>(30 + t * 3), 16, 254, 6}};
        } else {
            for (int step = 0; step < 16; step += 2)
                data.tracks[t].notes.push_back({step, 60, 0, 254, 6});
        }
    }
    return data;
}

// One melody track on waveform 0 of the shipped bank, a sine.
TestSong sine_song()
{
    TestSong data;
    data.step_ms = 100;
    data.loop_end = 32;
    data.tracks[0].wave_index = 0;
    data.tracks[0].notes = {{0, 45, 16, 200, 6}, {16, 52, 16, 200, 6}};
    return data;
}

TestSong silent_song()
{
    TestSong data;
    data.loop_end = 16;
    return data;
}

}  // namespace

// The raw export is the reference; the MP3 decodes, after the delay its
// header states, to the same number of frames and at least 20 dB above the
// difference. A silent song decodes to silence.
TEST(ExportTrust, Mp3DecodesToTheSong)
{
    ASSERT_TRUE(tool_found("lame")) << "lame decodes the MP3s (scripts/test-all installs it)";
    struct Case {
        const char* name;
        std::string song;  // a shipped example, or empty for the test song
        TestSong data;
    };
    const Case cases[] = {
        {"demo", ZEMBROL_SOURCE_DIR "/examples/demo.org", {}},
        {"dense", ZEMBROL_SOURCE_DIR "/examples/dense.org", {}},
        {"oneshot", ZEMBROL_SOURCE_DIR "/examples/oneshot.org", {}},
        {"version1", ZEMBROL_SOURCE_DIR "/examples/version1.org", {}},
        {"loud", "", loud_song()},
        {"sine", "", sine_song()},
        {"silent", "", silent_song()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderRun run(c.data);
        const std::string song = c.song.empty() ? "song.org" : shell_quote(c.song);
        ASSERT_EQ(run.run(song + " --loops 0 -o song.raw").status, 0);
        const CommandRun encoded = run.run(song + " --loops 0 -o song.mp3");
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        const std::vector<uint8_t> raw = read_file((run.work / "song.raw").string());
        const std::vector<uint8_t> decoded = decode_mp3(run.work / "song.mp3");
        EXPECT_EQ(decoded.size(), raw.size()) << "the LAME header trims delay and padding";
        if (std::string(c.name) == "silent") {
            int16_t most = 0;
            for (size_t i = 0; i < decoded.size() / 2; ++i)
                most = std::max<int16_t>(most, static_cast<int16_t>(std::abs(sample_at(decoded, i / 2, i % 2))));
            EXPECT_LE(most, 1) << "silence within one step of the last bit";
            EXPECT_GT(decoded.size(), 0u);
        } else {
            const double snr = signal_to_noise(raw, decoded);
            EXPECT_GE(snr, 20.0);
            std::printf("%s: MP3 signal-to-noise %.1f dB\n", c.name, snr);
        }
    }
}

// Every quality gives an MP3 (the lowest two at an average rate, where the
// Info header fits), and each decodes to the song's frames, trimmed exactly,
// at least 20 dB above the difference.
TEST(ExportTrust, Mp3DecodesToTheSongAtEveryQuality)
{
    ASSERT_TRUE(tool_found("lame")) << "lame decodes the MP3s (scripts/test-all installs it)";
    RenderRun run(sine_song());
    ASSERT_EQ(run.run("song.org --loops 0 -o song.raw").status, 0);
    const std::vector<uint8_t> raw = read_file((run.work / "song.raw").string());
    for (int quality = 0; quality <= 10; ++quality) {
        SCOPED_TRACE(quality);
        const CommandRun encoded = run.run("song.org --loops 0 -q " + std::to_string(quality) + " -o song.mp3");
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        const std::vector<uint8_t> decoded = decode_mp3(run.work / "song.mp3");
        EXPECT_EQ(decoded.size(), raw.size()) << "the LAME header trims delay and padding";
        const double snr = signal_to_noise(raw, decoded);
        EXPECT_GE(snr, 20.0);
        std::printf("quality %d: MP3 signal-to-noise %.1f dB\n", quality, snr);
    }
    // At other rates a frame's size differs, and so does where the header fits.
    for (const char* rate : {"48000", "22050"}) {
        ASSERT_EQ(run.run(std::string("song.org --loops 0 --sample-rate ") + rate + " -o rate.raw").status, 0);
        const std::vector<uint8_t> at_rate = read_file((run.work / "rate.raw").string());
        for (int quality : {0, 1, 2}) {
            SCOPED_TRACE(std::string(rate) + " Hz, quality " + std::to_string(quality));
            const CommandRun encoded = run.run(std::string("song.org --loops 0 --sample-rate ") + rate + " -q " +
                                               std::to_string(quality) + " -o rate.mp3");
            ASSERT_EQ(encoded.status, 0) << encoded.err;
            const std::vector<uint8_t> decoded = decode_mp3(run.work / "rate.mp3");
            EXPECT_EQ(decoded.size(), at_rate.size()) << "the LAME header trims delay and padding";
            EXPECT_GE(signal_to_noise(at_rate, decoded), 20.0);
        }
    }
}

// The same song, options and output name give the same bytes in every
// format, run after run and whatever the number of jobs.
TEST(ExportTrust, EveryFormatGivesTheSameBytesEachRun)
{
    RenderRun run;
    fs::copy_file(run.work / "song.org", run.work / "other.org");
    for (const char* format : {"raw", "wav", "aiff", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(format);
        std::vector<std::vector<uint8_t>> outputs;
        for (const char* jobs : {"1", "2", "2"}) {
            fs::remove_all(run.work / "out");
            const CommandRun result = run.run(std::string("song.org other.org --loop-points -j ") + jobs +
                                              " --output-dir out -f " + format);
            // Loop points where the format keeps them; the others are told so.
            if (result.status != 0) {
                const CommandRun plain =
                    run.run(std::string("song.org other.org -j ") + jobs + " --output-dir out -f " + format);
                ASSERT_EQ(plain.status, 0) << plain.err;
            }
            outputs.push_back(read_file((run.work / "out" / (std::string("song.") + format)).string()));
            ASSERT_FALSE(outputs.back().empty());
        }
        EXPECT_TRUE(outputs[0] == outputs[1] && outputs[1] == outputs[2]);
    }
    // Stems too, each its own stream; the float ones a second apart, since
    // libsndfile stamps a float file's peak chunk with the time it was made.
    for (const char* format : {"ogg", "wav", "aiff"}) {
        SCOPED_TRACE(std::string("stems ") + format);
        std::vector<uint8_t> first;
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && std::string(format) != "ogg")
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            fs::remove_all(run.work / "stems");
            ASSERT_EQ(run.run(std::string("song.org --stems stems -f ") + format).status, 0);
            const std::vector<uint8_t> stem = read_file((run.work / "stems" / ("song-m1." + std::string(format))).string());
            ASSERT_FALSE(stem.empty());
            EXPECT_TRUE(i == 0 || stem == first);
            first = stem;
        }
    }
}

// Standard output is a descriptor to write to: text around an export in
// one redirection survives, two exports append, >> appends, and the
// device link /dev/stdout stays the link it was.
TEST(ExportTrust, StandardOutputIsWrittenNeverReplaced)
{
    RenderRun run;
    ASSERT_EQ(run.run("song.org -o plain.raw").status, 0);
    const std::vector<uint8_t> plain = read_file((run.work / "plain.raw").string());
    ASSERT_EQ(run.run("song.org -o plain.wav").status, 0);
    const std::vector<uint8_t> wav = read_file((run.work / "plain.wav").string());
    ASSERT_EQ(run.run("song.org -o plain.mid").status, 0);
    const std::vector<uint8_t> mid = read_file((run.work / "plain.mid").string());
    struct stat before;
    ASSERT_EQ(lstat("/dev/stdout", &before), 0);

    const std::string render = shell_quote(ZEMBROL_BIN_DIR "/zembrol-render");
    const struct {
        const char* command;  // run in the working folder
        std::string expected;
    } cases[] = {
        {"{ printf BEFORE; R song.org -o -; printf AFTER; } > f.out",
         "BEFORE" + std::string(plain.begin(), plain.end()) + "AFTER"},
        {"{ R song.org -o -; R song.org -o - -f wav; } > f.out",
         std::string(plain.begin(), plain.end()) + std::string(wav.begin(), wav.end())},
        {"printf LOG > f.out; R song.org -o /dev/stdout >> f.out; R song.org -o /dev/fd/1 -f wav >> f.out",
         "LOG" + std::string(plain.begin(), plain.end()) + std::string(wav.begin(), wav.end())},
        // MIDI is an output like the others.
        {"{ printf BEFORE; R song.org -f mid -o /dev/stdout; R song.org -f mid -o -; printf AFTER; } > f.out",
         "BEFORE" + std::string(mid.begin(), mid.end()) + std::string(mid.begin(), mid.end()) + "AFTER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string command = c.command;
        for (size_t at; (at = command.find("R song")) != std::string::npos;)
            command.replace(at, 1, render);
        const CommandRun result = run_shell("cd " + shell_quote(run.work.string()) + " && " + command);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> got = read_file((run.work / "f.out").string());
        EXPECT_TRUE(std::string(got.begin(), got.end()) == c.expected) << got.size() << " bytes, not " << c.expected.size();
    }
    struct stat after;
    ASSERT_EQ(lstat("/dev/stdout", &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(run.names().count("f.out") == 1 && run.names().size() == 6) << "no temporary file left";
}

// An output that is a song of the run, by any name, is refused before
// anything is rendered; the song keeps its bytes.
TEST(ExportTrust, NoSongIsOverwritten)
{
    RenderRun run;
    fs::create_symlink("song.org", run.work / "link.org");
    fs::create_directory(run.work / "sub");
    fs::copy_file(run.work / "song.org", run.work / "sub" / "two.org");
    const std::vector<uint8_t> song = read_file((run.work / "song.org").string());
    const struct {
        const char* arguments;
        const char* named;  // the song the message names
    } cases[] = {
        {"song.org -o song.org", "song.org"},
        {"song.org -o link.org", "song.org"},
        {"song.org -o ./song.org -f wav", "song.org"},
        {"song.org --output-dir . --name {name}.org", "song.org"},
        {"song.org sub/two.org --output-dir sub --name {name}.org", "sub/two.org"},  // the batch's other song
        {"sub/two.org song.org -o {name}.org -f raw", "song.org"},
        {"song.org --split-loop -o song.org", nullptr},  // writes song-intro.org and song-loop.org: allowed
        {"song.org -o x.raw --playlist link.org", "song.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun result = run.run(c.arguments);
        if (c.named == nullptr) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, std::string("Refusing to overwrite the song ") + c.named + "\n");
        }
        EXPECT_TRUE(read_file((run.work / "song.org").string()) == song);
        EXPECT_TRUE(read_file((run.work / "sub" / "two.org").string()) == song);
    }
}

// A MIDI file, a playlist and a loop description are outputs with an
// export's rules: a link leads to the file it names and stays a link, a
// read-only file is kept (and fails the export before anything is
// rendered), and the temporary name is one of the command's own, not a
// neighbour's.
TEST(ExportTrust, MidiPlaylistAndLoopDescriptionAreWrittenAsExportsAre)
{
    RenderRun run;
    fs::create_directory(run.work / "real");
    fs::create_symlink("real/list.m3u8", run.work / "list.m3u8");
    for (const char* kept : {"kept.m3u8", "kept.loop.json"}) {
        write_text((run.work / kept).string(), "keep me");
        ASSERT_EQ(chmod((run.work / kept).c_str(), 0444), 0);
    }
    write_text((run.work / "a.mid.part").string(), "keep me");
    const struct {
        const char* arguments;
        int status;
        const char* err;        // the whole of standard error
        const char* written;    // a file that then begins with begins
        const char* begins;
    } cases[] = {
        {"song.org -o x.raw --playlist list.m3u8", 0, "", "real/list.m3u8", "#EXTM3U\n"},
        {"song.org -o y.raw --playlist kept.m3u8", 1, "Couldn't open kept.m3u8\n", "kept.m3u8", "keep me"},
        {"song.org -o a.mid", 0, "", "a.mid", "MThd"},
        {"song.org --loop-points -o kept.wav", 1, "Couldn't open kept.loop.json\n", "kept.loop.json", "keep me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun result = run.run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_text((run.work / c.written).string()).rfind(c.begins, 0), 0u);
    }
    EXPECT_TRUE(fs::is_symlink(run.work / "list.m3u8"));
    EXPECT_FALSE(fs::exists(run.work / "y.raw")) << "the playlist is opened before rendering";
    EXPECT_FALSE(fs::exists(run.work / "kept.wav")) << "the loop description is one of the export's files";
    EXPECT_EQ(read_text((run.work / "a.mid.part").string()), "keep me");
    for (const std::string& name : run.names())
        EXPECT_NE(name[0], '.') << name << ": a temporary file left";
}

// Hostile places: another user's link in a sticky world-writable folder is
// not followed (its target stays), a link of one's own is, and a name of
// 254 bytes works (its temporary name stays within the limit).
TEST(ExportTrust, LinksAreFollowedOnlyAsTheKernelWould)
{
    RenderRun run;
    const fs::path shared = run.work / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_text((run.work / "target.txt").string(), "keep me");
    fs::create_symlink(run.work / "target.txt", shared / "planted.raw");
    fs::create_symlink(run.work / "target.txt", shared / "mine.raw");
    // Another user's link: nobody's, whoever runs the test (root in CI).
    const uid_t other = getuid() == 65534 ? 65533 : 65534;
    if (lchown((shared / "planted.raw").c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "can't give a link to another user here (needs root)";

    const CommandRun refused = run.run("song.org -o shared/planted.raw");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Refusing to follow the link shared/planted.raw\n");
    EXPECT_EQ(read_text((run.work / "target.txt").string()), "keep me");

    const CommandRun own = run.run("song.org -o shared/mine.raw");
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(fs::file_size(run.work / "target.txt"), 360u * 4);
    EXPECT_TRUE(fs::is_symlink(shared / "mine.raw"));

    // ZEMBROL_DATA naming a file is a mistake told, not a place passed over.
    const CommandRun file_as_data = run.run("song.org -o x.raw", "", "ZEMBROL_DATA=song.org");
    EXPECT_EQ(file_as_data.status, 1);
    EXPECT_EQ(file_as_data.err, "ZEMBROL_DATA names song.org, which is not a folder\n");

    const std::string long_name = std::string(250, 'n') + ".wav";
    const CommandRun long_one = run.run("song.org -o " + long_name);
    EXPECT_EQ(long_one.status, 0) << long_one.err;
    EXPECT_TRUE(fs::exists(run.work / long_name));
}

// A group of files is committed whole: when the last can't be moved into
// place, the earlier ones keep their old contents and no temporary file
// stays behind.
TEST(ExportTrust, AGroupAppearsWholeOrNotAtAll)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path;
    write_text((folder / "a.raw").string(), "old a");
    const uint8_t frame[4] = {1, 2, 3, 4};

    OutputFile files[3];
    const char* names[3] = {"a.raw", "b.raw", "c.raw"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(open_output_file(files[i], (folder / names[i]).string(), {}).ok);
        ASSERT_TRUE(write_mix_frames(files[i], frame, 1).ok);
        ASSERT_TRUE(seal_output_file(files[i]).ok);
    }
    // The last file's place has become a folder with something in it, which
    // no rename can replace.
    fs::create_directories(folder / "c.raw" / "inside");
    const Result committed = commit_output_files({&files[0], &files[1], &files[2]});
    EXPECT_FALSE(committed.ok);
    EXPECT_EQ(committed.message, "Couldn't write to " + (folder / "c.raw").string());
    EXPECT_EQ(read_text((folder / "a.raw").string()), "old a");
    EXPECT_FALSE(fs::exists(folder / "b.raw"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.raw", "c.raw"}));

    // And when every file can move, all do.
    fs::remove_all(folder / "c.raw");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(open_output_file(files[i], (folder / names[i]).string(), {}).ok);
        ASSERT_TRUE(write_mix_frames(files[i], frame, 1).ok);
        ASSERT_TRUE(seal_output_file(files[i]).ok);
    }
    ASSERT_TRUE(commit_output_files({&files[0], &files[1], &files[2]}).ok);
    for (const char* name : names)
        EXPECT_EQ(read_file((folder / name).string()), std::vector<uint8_t>(frame, frame + 4));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

// -o - streams: the first 64 KiB come out while the song is still being
// rendered (before half of the whole run's time), in every format; a WAV or
// AIFF sent down a pipe is byte for byte the file written to a name, and a
// FLAC stream, which can't go back to its header, differs from the file in
// that header alone: it decodes to the same frames.
TEST(ExportTrust, StandardOutputStreams)
{
    const std::string render = "cd " + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                               shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " examples/dense.org --loops 1 ";
    ScratchDir scratch;
    for (const char* format : {"raw", "wav", "aiff", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(format);
        using clock = std::chrono::steady_clock;
        const clock::time_point started = clock::now();
        FILE* pipe = popen((render + "-o - -f " + format + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        // Past any header: frames, not just what the format says first.
        std::vector<uint8_t> streamed(1 << 16);
        ASSERT_EQ(std::fread(streamed.data(), 1, streamed.size(), pipe), streamed.size());
        const clock::duration first = clock::now() - started;
        uint8_t buffer[1 << 16];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            streamed.insert(streamed.end(), buffer, buffer + got);
        EXPECT_EQ(pclose(pipe), 0);
        const clock::duration whole = clock::now() - started;
        EXPECT_LT(first, whole / 2);

        if (std::string(format) == "wav" || std::string(format) == "aiff") {
            const std::string path = (scratch.path / (std::string("dense.") + format)).string();
            ASSERT_EQ(run_shell(render + "-o " + shell_quote(path)).status, 0);
            EXPECT_TRUE(read_file(path) == streamed) << "the stream is the file";
        }
        if (std::string(format) == "flac") {
            const std::string path = (scratch.path / "dense.flac").string();
            const std::string piped = (scratch.path / "piped.flac").string();
            ASSERT_EQ(run_shell(render + "-o " + shell_quote(path)).status, 0);
            write_file(piped, streamed);
            const Decoded file = decode_with_sox(path);
            const Decoded stream = decode_with_sox(piped);
            ASSERT_TRUE(file.ok && stream.ok) << file.messages << stream.messages;
            EXPECT_TRUE(file.frames == stream.frames);
            EXPECT_EQ(test_with_flac(piped).status, 0) << "flac -t finds the stream unsound";
        }
    }
}

// Data files are read only from regular files and only up to a bound: a
// FIFO, /dev/zero, a folder or an oversized file as the waveform bank or as a drum
// file fails at once with a message naming it, in bounded memory (the
// address space is capped, and timeout only stops a hang from stalling the
// suite), and nothing is written.
TEST(ExportTrust, HostileDataFilesFailAtOnce)
{
    const struct {
        const char* file;  // in the data folder
        const char* kind;
    } cases[] = {
        {"Wave100.dat", "fifo"},        {"Wave100.dat", "zero"},        {"Wave100.dat", "oversized"},
        {"Sound/96.pxt", "fifo"},       {"Sound/96.pxt", "zero"},       {"Sound/9B.pxt", "oversized"},
        {"Sound/96.pxt", "folder"},     {"Wave100.dat", "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " as " << c.kind);
        RenderRun run;
        // A data folder of real files, one of which is replaced.
        const fs::path data = run.work / "data";
        fs::remove(data / "Sound");
        fs::copy(ZEMBROL_SOURCE_DIR "/data/Sound", data / "Sound");
        const fs::path hostile = data / c.file;
        fs::remove(hostile);
        const std::string kind = c.kind;
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(hostile.c_str(), 0600), 0);
        else if (kind == "zero")
            fs::create_symlink("/dev/zero", hostile);
        else if (kind == "folder")
            fs::create_directory(hostile);
        else
            write_file(hostile.string(), std::vector<uint8_t>((16u << 20) + 1, 'x'));  // one past the bound
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer cannot start under an address-space limit:
        // there the message and the time are checked, not the memory.
        const char* limits = "timeout 20";
#else
        const char* limits = "ulimit -v 400000; timeout 20";
#endif
        const CommandRun result = run.run("song.org -o out.raw", "", limits);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, std::string("data/") + c.file)) << result.err;
        EXPECT_FALSE(fs::exists(run.work / "out.raw"));
    }
}

// A song file cut short plays what is there and the rest as silence, as
// before, but says so: the export warns, --info flags it, --strict refuses
// it. The whole file says nothing.
TEST(ExportTrust, DamageIsReported)
{
    const std::vector<uint8_t> whole = read_file(ZEMBROL_SOURCE_DIR "/examples/demo.org");
    ASSERT_GT(whole.size(), 400u);
    const struct {
        const char* where;
        size_t bytes;
    } cuts[] = {
        {"the header alone", 6},
        {"inside the track table", 60},  // the header is 18 bytes, the table 96
        {"inside the notes", whole.size() / 2},
        {"one byte short", whole.size() - 1},
        {"whole", whole.size()},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.where);
        RenderRun run;
        write_file((run.work / "cut.org").string(), std::vector<uint8_t>(whole.begin(), whole.begin() + c.bytes));
        const bool damaged = c.bytes < whole.size();
        const std::string said = "cut.org ends early: " + std::to_string(c.bytes) + " of ";

        const CommandRun exported = run.run("cut.org --loops 0 -o cut.raw");
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(contains(exported.err, said), damaged) << exported.err;
        EXPECT_EQ(contains(exported.err, "bytes; the rest plays as silence\n"), damaged) << exported.err;
        EXPECT_TRUE(fs::exists(run.work / "cut.raw"));

        const CommandRun info = run.run("cut.org --info --json");
        const nlohmann::json report = nlohmann::json::parse(info.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << info.out;
        const nlohmann::json& song = report["songs"][0];
        EXPECT_EQ(song["damaged"], damaged);
        EXPECT_EQ(song["file_bytes"], c.bytes);
        EXPECT_EQ(song["expected_bytes"] > song["file_bytes"], damaged) << song["expected_bytes"];

        const CommandRun strict = run.run("cut.org --strict -o strict.raw");
        EXPECT_EQ(strict.status, damaged ? 1 : 0) << strict.err;
        EXPECT_EQ(fs::exists(run.work / "strict.raw"), !damaged);
        EXPECT_EQ(contains(strict.err, said), damaged) << strict.err;
    }
}
