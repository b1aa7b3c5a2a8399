// Seamless-loop exports through the command: where the loop is, as other
// tools read it from each format, and whether jumping from its end back to
// its start plays what the song plays there.
#include "app/render/export_length.h"
#include "support/audio_oracle.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The first loop of a WAV file's sampler chunk, read from the bytes without
// libsndfile: its start and its last frame (the chunk names the last frame
// played, not the one after it).
struct SamplerLoop {
    bool found = false;
    uint32_t type = 0;        // 0: forward
    uint32_t start = 0;
    uint32_t last = 0;
    uint32_t play_count = 0;  // 0: for ever
};

SamplerLoop read_sampler_loop(const std::vector<uint8_t>& wav)
{
    SamplerLoop loop;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const std::string id(wav.begin() + static_cast<long>(at), wav.begin() + static_cast<long>(at + 4));
        const uint32_t size = get_le32(&wav[at + 4]);
        const uint8_t* body = &wav[at + 8];
        if (id == "smpl" && size >= 36 + 24 && get_le32(body + 28) >= 1) {
            const uint8_t* first = body + 36;
            loop.found = true;
            loop.type = get_le32(first + 4);
            loop.start = get_le32(first + 8);
            loop.last = get_le32(first + 12);
            loop.play_count = get_le32(first + 20);
        }
        at += 8 + size + (size & 1);
    }
    return loop;
}

// "NAME=value" lines as a tool prints them, the value of name; -1 if none.
long long tag_value(const std::string& lines, const std::string& name)
{
    const std::string key = name + "=";
    for (size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at + 1))
        if (at == 0 || lines[at - 1] == '\n' || lines[at - 1] == ' ')
            return std::atoll(lines.c_str() + at + key.size());
    return -1;
}

struct LoopTagsRead {
    long long start = -1;
    long long length = -1;
};

// The loop as the format's own tool reads it: metaflac, vorbiscomment, or
// the sampler chunk.
LoopTagsRead read_loop(const std::string& path, const std::string& format)
{
    LoopTagsRead loop;
    if (format == "wav") {
        const SamplerLoop sampler = read_sampler_loop(read_file(path));
        if (sampler.found && sampler.type == 0 && sampler.play_count == 0) {
            loop.start = sampler.start;
            loop.length = static_cast<long long>(sampler.last) - sampler.start + 1;
        }
        return loop;
    }
    const CommandRun listed = format == "flac" ? run_command({"metaflac", "--export-tags-to=-", path})
                                               : run_command({"vorbiscomment", "-l", path});
    EXPECT_EQ(listed.status, 0) << listed.err;
    loop.start = tag_value(listed.out, "LOOPSTART");
    loop.length = tag_value(listed.out, "LOOPLENGTH");
    return loop;
}

// Samples of a and b (s16le stereo) that differ over count frames from
// frame a_first and b_first, and the largest difference.
struct Difference {
    long samples = 0;
    int largest = 0;
    long first_frame = -1;  // counted from the seam
    long last_frame = -1;
};

Difference compare_frames(const std::vector<uint8_t>& a, size_t a_first, const std::vector<uint8_t>& b,
                          size_t b_first, size_t count)
{
    Difference difference;
    for (size_t f = 0; f < count; ++f)
        for (int channel = 0; channel < 2; ++channel) {
            const int gap = std::abs(sample_at(a, a_first + f, channel) - sample_at(b, b_first + f, channel));
            if (gap == 0)
                continue;
            ++difference.samples;
            difference.largest = std::max(difference.largest, gap);
            if (difference.first_frame < 0)
                difference.first_frame = static_cast<long>(f);
            difference.last_frame = static_cast<long>(f);
        }
    return difference;
}

std::ostream& operator<<(std::ostream& out, const Difference& d)
{
    return out << d.samples << " samples differ, by up to " << d.largest << ", from frame " << d.first_frame
               << " to " << d.last_frame << " after the seam";
}

// The loop --info finds for the song in a run's folder, with options.
struct InfoLoop {
    long long start = -1;
    long long length = -1;
    bool exact = false;
};

InfoLoop info_loop(const RenderRun& run, const std::string& options = "")
{
    const CommandRun info = run.run("song.org --info --json " + options);
    EXPECT_EQ(info.status, 0) << info.err;
    const nlohmann::json song = nlohmann::json::parse(info.out, nullptr, false)["songs"][0];
    InfoLoop loop;
    if (!song.is_object() || !song["loop_start_frame"].is_number())
        return loop;
    loop.start = song["loop_start_frame"];
    loop.length = song["loop_length_frames"];
    loop.exact = song["loop_exact"];
    return loop;
}

// The command run from the project folder on a shipped song.
CommandRun render_example(const std::string& arguments)
{
    return run_shell("cd " + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                     shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " + arguments);
}

}  // namespace

// The loop's place, read back by each format's own tool, is the exact
// loop --info reports, also written to OUT.loop.json. The audio is the
// plain export's.
TEST(LoopPoints, EachFormatSaysWhereTheLoopIs)
{
    ASSERT_TRUE(tool_found("sox") && tool_found("metaflac") && tool_found("vorbiscomment") && tool_found("ogginfo"))
        << "sox, flac and vorbis-tools read the files (scripts/test-all)";
    RenderRun run;
    // 4 steps of 45 frames, the loop from step 0: wraps at frames 180, 360.
    // Its note held nine steps rings across the wraps: the loop starts
    // within the second pass.
    const InfoLoop found = info_loop(run);
    ASSERT_TRUE(found.exact);
    ASSERT_EQ(found.length, 180);
    ASSERT_GT(found.start, 0);
    ASSERT_LE(found.start, 180);
    const long long start = found.start;
    ASSERT_EQ(run.run("song.org -o plain.raw").status, 0);
    const std::vector<uint8_t> plain = read_file((run.work / "plain.raw").string());
    ASSERT_EQ(plain.size(), 360u * 4);

    struct Case {
        const char* arguments;
        const char* file;
        const char* format;
        long long start, length;
        bool plain_audio;  // lossless and the plain export's frames
    };
    const Case cases[] = {
        {"-o song.wav", "song.wav", "wav", start, 180, true},
        {"-o song.flac", "song.flac", "flac", start, 180, true},
        {"-o song.ogg -q 3", "song.ogg", "ogg", start, 180, false},
        {"--loops 3 -o long.flac", "long.flac", "flac", start, 180, false},   // the same loop
        {"--fade 0.5 -o faded.wav", "faded.wav", "wav", start, 180, false},   // a player that doesn't loop fades out
        {"--stems stems -f wav", "stems/song-m1.wav", "wav", start, 180, false},
        {"--stems stems -f ogg", "stems/song-d6.ogg", "ogg", start, 180, false},
        {"--split-loop -o split.flac", "split-loop.flac", "flac", 0, 180, false},  // the loop file loops whole
        {"--split-loop -o split.wav", "split-loop.wav", "wav", 0, 180, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun result = run.run(std::string("song.org --loop-points ") + c.arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string path = (run.work / c.file).string();
        const LoopTagsRead loop = read_loop(path, c.format);
        EXPECT_EQ(loop.start, c.start);
        EXPECT_EQ(loop.length, c.length);
        if (std::string(c.format) == "flac") {
            EXPECT_EQ(test_with_flac(path).status, 0) << "flac -t finds the file unsound";
        }
        if (std::string(c.format) == "ogg") {
            const CommandRun checked = run_command({"ogginfo", path});
            EXPECT_EQ(checked.status, 0) << checked.out;
            EXPECT_FALSE(contains(checked.out, "WARNING") || contains(checked.out, "ERROR")) << checked.out;
        }
        if (c.plain_audio) {
            const Decoded decoded = decode_with_sox(path);
            ASSERT_TRUE(decoded.ok) << decoded.messages;
            EXPECT_EQ(first_frame_difference(plain, decoded.frames), "");
        }
    }
    // The closing report says where the loop is, and OUT.loop.json beside
    // the file says it for engines that read no tags.
    const CommandRun said = run.run("song.org --loop-points -o said.wav");
    EXPECT_TRUE(contains(said.out, "Loop: 180 frames from frame " + std::to_string(start))) << said.out;
    EXPECT_TRUE(contains(said.out, ", exact, 1 pass\n")) << said.out;
    const nlohmann::json described =
        nlohmann::json::parse(read_text((run.work / "said.loop.json").string()), nullptr, false);
    ASSERT_TRUE(described.is_object());
    EXPECT_EQ(described["sample_rate"], 44100);
    EXPECT_EQ(described["loop_start_frame"], start);
    EXPECT_EQ(described["loop_length_frames"], 180);
    EXPECT_DOUBLE_EQ(described["loop_start_seconds"].get<double>(), start / 44100.0);
    EXPECT_DOUBLE_EQ(described["loop_end_seconds"].get<double>(), (start + 180) / 44100.0);
    EXPECT_EQ(described["exact"], true);
    EXPECT_EQ(described["proven"], true);
    EXPECT_EQ(described["passes"], 1);
    EXPECT_EQ(described["file"], "said.wav");

    // Split, the description is of the loop's own file, counted from its
    // start, and says where that was in the song.
    ASSERT_EQ(run.run("song.org --loop-points --split-loop -o cut.wav").status, 0);
    const nlohmann::json cut = nlohmann::json::parse(read_text((run.work / "cut.loop.json").string()), nullptr, false);
    ASSERT_TRUE(cut.is_object());
    EXPECT_EQ(cut["file"], "cut-loop.wav");
    EXPECT_EQ(cut["intro_file"], "cut-intro.wav");
    EXPECT_EQ(cut["loop_start_frame"], 0);
    EXPECT_EQ(cut["loop_start_seconds"], 0.0);
    EXPECT_EQ(cut["loop_length_frames"], 180);
    EXPECT_EQ(cut["song_loop_start_frame"], start);

    // Through a pipe, where the comments are added on the way out.
    for (const char* format : {"flac", "ogg"}) {
        SCOPED_TRACE(format);
        const std::string piped = std::string("piped.") + format;
        const CommandRun result =
            run.run(std::string("song.org --loop-points -o - -f ") + format + " > " + piped);
        ASSERT_EQ(result.status, 0) << result.err;
        const LoopTagsRead loop = read_loop((run.work / piped).string(), format);
        EXPECT_EQ(loop.start, start);
        EXPECT_EQ(loop.length, 180);
    }
}

// The comment block of a FLAC file and the comment header of an Ogg
// Vorbis file hold the title and the song's exact loop, each once, and
// nothing else of ours.
TEST(LoopPoints, TheCommentsAreTheTitleAndTheLoopOnce)
{
    ASSERT_TRUE(tool_found("metaflac") && tool_found("vorbiscomment"));
    RenderRun run;
    const InfoLoop found = info_loop(run);
    ASSERT_EQ(found.length, 180);
    for (const char* format : {"flac", "ogg"}) {
        SCOPED_TRACE(format);
        const std::string path = (run.work / (std::string("first.") + format)).string();
        ASSERT_EQ(run.run("song.org --loop-points -o " + path).status, 0);
        const CommandRun listed = std::string(format) == "flac"
                                      ? run_command({"metaflac", "--export-tags-to=-", path})
                                      : run_command({"vorbiscomment", "-l", path});
        EXPECT_EQ(listed.out, "TITLE=song\nLOOPSTART=" + std::to_string(found.start) + "\nLOOPLENGTH=180\n");
    }
}

// --split-loop: the intro up to the exact loop, then the loop, which
// played one after the other are the start of a render with more loops.
TEST(SplitLoop, TheTwoFilesAreTheIntroAndTheLoop)
{
    ASSERT_TRUE(tool_found("sox"));
    TestSong data = RenderRun::simple_song();
    data.loop_start = 1;  // 4 steps of intro and loop, then 3 steps a pass
    RenderRun run(data);
    // m1's note held nine steps is struck again each pass while it still
    // sounds, on the other of its two voices: the passes differ until the
    // held notes have run their course, some ninety passes on, and the
    // loop starts there.
    const InfoLoop found = info_loop(run);
    ASSERT_EQ(found.length, 135);
    EXPECT_TRUE(found.exact);
    const size_t start = static_cast<size_t>(found.start);
    ASSERT_EQ(run.run("song.org --loops 99 -o longer.raw").status, 0);
    const std::vector<uint8_t> longer = read_file((run.work / "longer.raw").string());
    ASSERT_GE(longer.size(), 4 * (start + 2 * 135));
    EXPECT_EQ(first_frame_difference(std::vector<uint8_t>(longer.begin() + 4 * start, longer.begin() + 4 * (start + 135)),
                                     std::vector<uint8_t>(longer.begin() + 4 * (start + 135),
                                                          longer.begin() + 4 * (start + 270))),
              "");
    EXPECT_NE(first_frame_difference(std::vector<uint8_t>(longer.begin() + 4 * (start - 1), longer.begin() + 4 * start),
                                     std::vector<uint8_t>(longer.begin() + 4 * (start + 134),
                                                          longer.begin() + 4 * (start + 135))),
              "");

    // --loops 1 is the default, and may be said.
    const CommandRun split = run.run("song.org --split-loop --loops 1 -o out.raw");
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_TRUE(contains(split.out, "Wrote " + std::to_string(start) + " frames")) << split.out;
    EXPECT_TRUE(contains(split.out, "Wrote 135 frames")) << split.out;
    EXPECT_FALSE(contains(split.err, "not exact")) << split.err;
    const std::vector<uint8_t> intro = read_file((run.work / "out-intro.raw").string());
    const std::vector<uint8_t> loop = read_file((run.work / "out-loop.raw").string());
    EXPECT_EQ(first_frame_difference(std::vector<uint8_t>(longer.begin(), longer.begin() + 4 * start), intro), "");
    EXPECT_EQ(first_frame_difference(
                  std::vector<uint8_t>(longer.begin() + 4 * start, longer.begin() + 4 * (start + 135)), loop),
              "");
    EXPECT_FALSE(std::filesystem::exists(run.work / "out.raw"));

    // Names from a pattern and a batch folder split the same way; a name
    // without an extension gets the part at its end.
    ASSERT_EQ(run.run("song.org --split-loop --output-dir parts -f flac").status, 0);
    const Decoded flac_loop = decode_with_sox((run.work / "parts" / "song-loop.flac").string());
    ASSERT_TRUE(flac_loop.ok) << flac_loop.messages;
    EXPECT_EQ(first_frame_difference(loop, flac_loop.frames), "");
    ASSERT_EQ(run.run("song.org --split-loop -o bare -f wav").status, 0);
    EXPECT_TRUE(std::filesystem::exists(run.work / "bare-intro"));
    EXPECT_TRUE(std::filesystem::exists(run.work / "bare-loop"));
}

// In a longer render, the frames that follow the loop's end are the frames
// at the loop's start, for every shipped song: a player that jumps back
// plays on exactly what the song plays. Each shipped song repeats from
// within its first pass, so the intro ends before the first wrap, near the
// loop section's start (before it, where the intro's last steps sound as
// the loop section's do): the figures say how near.
TEST(LoopPoints, AfterTheLoopEndComesTheLoopStart)
{
    ScratchDir scratch;
    for (const char* song : {"examples/demo.org", "examples/dense.org", "examples/oneshot.org",
                             "examples/version1.org"}) {
        SCOPED_TRACE(song);
        const std::string wav = scratch.file("looped.wav");
        const std::string longer = scratch.file("longer.raw");
        ASSERT_EQ(render_example(std::string(song) + " --loop-points -o " + shell_quote(wav)).status, 0);
        ASSERT_EQ(render_example(std::string(song) + " --loops 3 -o " + shell_quote(longer)).status, 0);
        const SamplerLoop loop = read_sampler_loop(read_file(wav));
        ASSERT_TRUE(loop.found);
        const size_t start = loop.start;
        const size_t end = static_cast<size_t>(loop.last) + 1;
        const size_t length = end - start;
        const std::vector<uint8_t> frames = read_file(longer);
        ASSERT_GE(frames.size() / 4, end + length);

        // Two passes on: past the second jump back as well.
        EXPECT_EQ(compare_frames(frames, end, frames, start, length).samples, 0)
            << compare_frames(frames, end, frames, start, length);
        EXPECT_EQ(compare_frames(frames, end + length, frames, start, length).samples, 0);

        // The first pass of the loop section begins at loop_start's step;
        // the header holds loop_start and loop_end at bytes 10 and 14.
        const std::vector<uint8_t> header = read_file(std::string(ZEMBROL_SOURCE_DIR) + "/" + song);
        const size_t loop_start = get_le32(&header[10]);
        const size_t step_frames = length / (get_le32(&header[14]) - loop_start);
        const size_t first_pass = loop_start * step_frames;
        EXPECT_LT(start, first_pass + length);
        std::cout << "[ figures  ] " << song << ": the loop starts "
                  << static_cast<long long>(start) - static_cast<long long>(first_pass)
                  << " frames after the loop section's first pass begins (" << step_frames << " frames a step)\n";
    }
}

// Sounds held across the wraps: a note held longer than the loop from
// before it (its voice's phase runs on from pass to pass, and it ends far
// past the passes searched) and a bass drum hit in the intro that rings
// past the sixth wrap. The drum dies away, so its loop is exact from there;
// the note never settles, and the command says how far its loop is off, as
// a longer render shows.
TEST(LoopPoints, ALoopIsExactOrTheCommandSaysHowFarOff)
{
    TestSong data;
    data.step_ms = 10;  // 442 frames a step, the loop 4 steps from step 1
    data.loop_start = 1;
    data.loop_end = 5;
    data.tracks[0].wave_index = 12;
    data.tracks[0].notes = {{1, 45, 2, 200, 4}, {3, 50, 9}};  // in the loop, the second held into the next pass
    data.tracks[1].wave_index = 0;
    data.tracks[1].notes = {{0, 45, 255, 200, 6}};  // A4 from step 0 for 255 steps
    data.tracks[8].notes = {{0, 40, 0, 220, 6}};    // a bass drum hit of 12118 frames, in the intro
    data.tracks[13].notes = {{2, 20, 0, 180, 4}};   // a hand clap longer than a pass, in the loop
    RenderRun run(data);
    const int64_t length = 4 * 442;

    struct Case {
        const char* options;
        bool exact;
        int64_t earliest;  // the loop starts here or later
        int64_t passes;
    };
    const Case cases[] = {
        {"--mute m2,d1", true, 0, 1},  // what the loop itself holds, held notes and long sounds included
        {"--solo d1", true, 12118 - 442, 1},
        {"--solo m2", true, 255 * 442 - 4 * 442, 1},  // once the long A4 has ended
        {"", true, 255 * 442 - 4 * 442, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandRun marked = run.run(std::string("song.org --loop-points -o marked.wav ") + c.options);
        ASSERT_EQ(marked.status, 0) << marked.err;
        const SamplerLoop loop = read_sampler_loop(read_file((run.work / "marked.wav").string()));
        ASSERT_TRUE(loop.found);
        const size_t start = loop.start;
        const int64_t marked_length = static_cast<int64_t>(loop.last) + 1 - loop.start;
        ASSERT_EQ(marked_length % length, 0);
        EXPECT_EQ(marked_length / length, c.passes);
        const int64_t length = marked_length;
        EXPECT_GE(static_cast<int64_t>(start), c.earliest);
        ASSERT_EQ(run.run(std::string("song.org --loops 80 -o longer.raw ") + c.options).status, 0);
        const std::vector<uint8_t> frames = read_file((run.work / "longer.raw").string());
        ASSERT_GE(frames.size() / 4, start + 3 * length);
        const Difference difference = compare_frames(frames, start + length, frames, start, length);
        if (c.exact) {
            EXPECT_EQ(difference.samples, 0) << difference;
            EXPECT_EQ(compare_frames(frames, start + 2 * length, frames, start, length).samples, 0);
            if (start > 0) {
                EXPECT_GT(compare_frames(frames, start - 1 + length, frames, start - 1, 1).samples, 0)
                    << "the loop could start a frame earlier";
            }
            EXPECT_FALSE(contains(marked.err, "not exact")) << marked.err;
        } else {
            EXPECT_GT(difference.samples, 0);
            EXPECT_TRUE(contains(marked.err, "song.org: the loop is not exact: " + std::to_string(difference.samples) +
                                                 " samples differ after the jump (largest step " +
                                                 std::to_string(difference.largest) + ")\n"))
                << marked.err << difference;
            EXPECT_TRUE(contains(marked.out, ", not exact\n")) << marked.out;
        }
    }
}

// A marked export holds the whole loop: the loop count is raised to the
// least whose end reaches the loop's end, and not past it. A bass drum hit
// in the intro rings on into the loop section; the loop starts where it has
// died away.
TEST(LoopPoints, TheLoopCountIsRaisedToTheLeastThatHoldsTheLoop)
{
    struct Case {
        const char* what;
        int step_ms, loop_end, key;
        int loops;  // the count the marked export plays
    };
    const Case cases[] = {
        // The hit dies at the first wrap (frame 11328 of 177-frame steps):
        // the loop ends exactly at the second, so one loop holds it.
        {"the loop ends on a wrap", 4, 64, 42, 1},
        // It dies at frame 11893, in the seventh pass: the loop ends in
        // the eighth.
        {"the loop ends within a pass", 10, 5, 40, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSong data;
        data.step_ms = static_cast<uint16_t>(c.step_ms);
        data.loop_start = 1;
        data.loop_end = c.loop_end;
        data.tracks[8].notes = {{0, static_cast<uint8_t>(c.key), 0, 220, 6}};
        RenderRun run(data);
        const CommandRun marked = run.run("song.org --loop-points -o marked.wav");
        ASSERT_EQ(marked.status, 0) << marked.err;
        const std::vector<uint8_t> wav = read_file((run.work / "marked.wav").string());
        const SamplerLoop loop = read_sampler_loop(wav);
        ASSERT_TRUE(loop.found);
        const Decoded decoded = decode_with_sox((run.work / "marked.wav").string());
        ASSERT_TRUE(decoded.ok) << decoded.messages;
        const std::string plain = "song.org -o plain.raw --loops " + std::to_string(c.loops);
        ASSERT_EQ(run.run(plain).status, 0);
        EXPECT_TRUE(decoded.frames == read_file((run.work / "plain.raw").string()))
            << "not the export at --loops " << c.loops << ": " << decoded.frames.size() / 4 << " frames";
        ASSERT_EQ(run.run("song.org -o shorter.raw --loops " + std::to_string(c.loops - 1)).status, 0);
        EXPECT_LE(loop.last + 1, decoded.frames.size() / 4);
        EXPECT_GT(loop.last + 1, read_file((run.work / "shorter.raw").string()).size() / 4)
            << "a loop fewer holds the loop";
    }
}

// A song whose voices come back the same only every second pass (a low
// note struck again while held, its two voices taking turns, the released
// one still sounding when its turn comes): the command marks a loop of two
// passes, and every format and the description carry it.
TEST(LoopPoints, ALoopOfTwoPassesIsCarriedWhole)
{
    ASSERT_TRUE(tool_found("metaflac"));
    TestSong data;
    data.step_ms = 10;  // 442 frames a step, a pass of 2 steps
    data.loop_start = 0;
    data.loop_end = 2;
    data.tracks[0].wave_index = 0;
    data.tracks[0].notes = {{0, 0, 2, 200, 6}, {1, 0, 1, 255, 255}};
    RenderRun run(data);
    const InfoLoop found = info_loop(run);
    ASSERT_TRUE(found.exact);
    ASSERT_EQ(found.length, 2 * 884);
    const CommandRun text = run.run("song.org --info");
    EXPECT_TRUE(contains(text.out, "exact, 2 passes\n")) << text.out;

    ASSERT_EQ(run.run("song.org --loop-points -o two.wav").status, 0);
    const SamplerLoop smpl = read_sampler_loop(read_file((run.work / "two.wav").string()));
    ASSERT_TRUE(smpl.found);
    EXPECT_EQ(smpl.start, static_cast<uint64_t>(found.start));
    EXPECT_EQ(smpl.last + 1 - smpl.start, 2u * 884);
    const nlohmann::json described =
        nlohmann::json::parse(read_text((run.work / "two.loop.json").string()), nullptr, false);
    EXPECT_EQ(described["passes"], 2);
    EXPECT_EQ(described["loop_length_frames"], 2 * 884);

    // The loop's file is the two passes; played on from its end, the song
    // plays what the file starts with.
    ASSERT_EQ(run.run("song.org --split-loop -o cut.raw").status, 0);
    ASSERT_EQ(run.run("song.org --loops 20 -o longer.raw").status, 0);
    const std::vector<uint8_t> loop = read_file((run.work / "cut-loop.raw").string());
    const std::vector<uint8_t> longer = read_file((run.work / "longer.raw").string());
    ASSERT_EQ(loop.size(), 4u * 2 * 884);
    const size_t start = static_cast<size_t>(found.start);
    ASSERT_GE(longer.size(), 4 * (start + 3 * 2 * 884));
    for (size_t pass = 0; pass < 3; ++pass)
        EXPECT_EQ(first_frame_difference(std::vector<uint8_t>(longer.begin() + 4 * (start + pass * 1768),
                                                              longer.begin() + 4 * (start + (pass + 1) * 1768)),
                                         loop),
                  "")
            << pass;
}
