// Loudness in --info measured back by an independent meter: ffmpeg's
// ebur128 filter on the export the command writes with the same options.
#include "support/audio_oracle.h"
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

struct Measured {
    double integrated = 0.0;  // LUFS
    double range = 0.0;       // LU
    double true_peak = 0.0;   // dBFS, oversampled
};

// The value after label in ffmpeg's summary ("I:", "LRA:", "Peak:").
double summary_value(const std::string& text, const std::string& label)
{
    const size_t summary = text.rfind("Summary:");
    const size_t at = text.find(label, summary == std::string::npos ? 0 : summary);
    EXPECT_NE(at, std::string::npos) << label << " in\n" << text;
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

Measured measure_with_ffmpeg(const std::string& raw)
{
    const CommandRun run = run_command({"ffmpeg", "-hide_banner", "-nostats", "-f", "s16le", "-ar", "44100", "-ac",
                                        "2", "-i", raw, "-af", "ebur128=peak=true", "-f", "null", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    return {summary_value(run.err, "I:"), summary_value(run.err, "LRA:"), summary_value(run.err, "Peak:")};
}

// A file's tags as its format's own tool lists them: "NAME=value" lines
// (ffprobe's "TAG:NAME=value").
std::string listed_tags(const std::string& path, const std::string& format)
{
    if (format == "flac")
        return run_command({"metaflac", "--export-tags-to=-", path}).out;
    if (format == "ogg")
        return run_command({"vorbiscomment", "-l", path}).out;
    return run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", path}).out;
}

// The value of the tag name in such a list; "" when it has none.
std::string tag_value(const std::string& listed, const std::string& name)
{
    const size_t at = listed.find(name + "=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size() + 1;
    return listed.substr(start, listed.find('\n', start) - start);
}

}  // namespace

TEST(Loudness, InfoAgreesWithAnIndependentMeter)
{
    ASSERT_TRUE(tool_found("ffmpeg")) << "ffmpeg measures loudness (scripts/test-all)";
    struct Case {
        const char* song;
        const char* options;
    };
    // A shipped song at two loop counts, with a fade, and with its drums
    // muted: each export is measured as written.
    const Case cases[] = {
        {"examples/oneshot.org", ""},
        {"examples/version1.org", "--loops 2 --fade 3"},
        {"examples/demo.org", "--mute d1-d8"},
    };
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " " + c.options);
        const std::string raw = scratch.file("export.raw");
        const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                    shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " + c.song + " " + c.options;
        ASSERT_EQ(run_shell(command + " -o " + shell_quote(raw)).status, 0);
        const CommandRun info = run_shell(command + " --info --json");
        ASSERT_EQ(info.status, 0) << info.err;
        const nlohmann::json song = nlohmann::json::parse(info.out)["songs"][0];
        ASSERT_TRUE(song["integrated_lufs"].is_number()) << song.dump();
        const Measured ffmpeg = measure_with_ffmpeg(raw);
        EXPECT_NEAR(song["integrated_lufs"].get<double>(), ffmpeg.integrated, 0.5);
        EXPECT_NEAR(song["loudness_range_lu"].get<double>(), ffmpeg.range, 0.5);
        EXPECT_NEAR(song["true_peak_dbtp"].get<double>(), ffmpeg.true_peak, 0.5);
        EXPECT_DOUBLE_EQ(song["replaygain_track_gain_db"].get<double>(), -18.0 - song["integrated_lufs"].get<double>());
    }
}

TEST(Loudness, ASilentSongHasNoLoudness)
{
    TestSong silent;
    silent.step_ms = 10;
    silent.loop_end = 8;
    RenderRun run(silent);
    const CommandRun info = run.run("song.org --info --json");
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json song = nlohmann::json::parse(info.out)["songs"][0];
    EXPECT_TRUE(song["integrated_lufs"].is_null()) << song.dump();
    EXPECT_TRUE(song["true_peak_dbtp"].is_null()) << song.dump();
    const CommandRun text = run.run("song.org --info");
    EXPECT_NE(text.out.find("loudness     -inf LUFS integrated"), std::string::npos) << text.out;
}

// --replaygain: the track gain and peak tags agree with ffmpeg's meter on
// the same export, in each format that holds them; the Ogg and MP3 frames,
// encoded once the gain is known, are those of the file without the tags,
// and a silent song gets no gain.
TEST(Loudness, ReplayGainTagsAgreeWithAnIndependentMeter)
{
    ASSERT_TRUE(tool_found("ffmpeg") && tool_found("metaflac") && tool_found("vorbiscomment"));
    ScratchDir scratch;
    const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " examples/oneshot.org ";
    const std::string raw = scratch.file("export.raw");
    ASSERT_EQ(run_shell(command + "-o " + shell_quote(raw)).status, 0);
    const Measured ffmpeg = measure_with_ffmpeg(raw);
    const auto decoded = [](const std::string& path) {
        return run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-"}).out;
    };
    for (const char* format : {"flac", "ogg", "mp3"}) {
        SCOPED_TRACE(format);
        // The same file name each time, so that Ogg's serial number is too.
        const std::string tagged = scratch.file(std::string("tagged/song.") + format);
        const std::string plain = scratch.file(std::string("plain/song.") + format);
        std::filesystem::create_directories(scratch.path / "tagged");
        std::filesystem::create_directories(scratch.path / "plain");
        ASSERT_EQ(run_shell(command + "--replaygain -o " + shell_quote(tagged)).status, 0);
        ASSERT_EQ(run_shell(command + "-o " + shell_quote(plain)).status, 0);
        const std::string listed = listed_tags(tagged, format);
        const std::string gain = tag_value(listed, "REPLAYGAIN_TRACK_GAIN");
        const std::string peak = tag_value(listed, "REPLAYGAIN_TRACK_PEAK");
        ASSERT_FALSE(gain.empty() || peak.empty()) << listed;
        EXPECT_NE(gain.find(" dB"), std::string::npos) << gain;
        EXPECT_NEAR(std::strtod(gain.c_str(), nullptr), -18.0 - ffmpeg.integrated, 0.5);
        EXPECT_NEAR(20.0 * std::log10(std::strtod(peak.c_str(), nullptr)), ffmpeg.true_peak, 0.5);
        const std::string frames = decoded(tagged);
        EXPECT_FALSE(frames.empty());
        EXPECT_TRUE(frames == decoded(plain));
    }

    TestSong silent;
    silent.step_ms = 10;
    silent.loop_end = 8;
    RenderRun run(silent);
    ASSERT_EQ(run.run("song.org --replaygain -o silent.flac").status, 0);
    const CommandRun listed = run_command({"metaflac", "--export-tags-to=-", (run.work / "silent.flac").string()});
    EXPECT_EQ(listed.out.find("REPLAYGAIN"), std::string::npos) << listed.out;
}

// A lossy file's peak tag is the peak of what it decodes to: a song near
// full scale rings past its own peak once encoded, and a player that trusts
// the tag must not clip. ffmpeg decodes (its own decoders, to floats).
TEST(Loudness, ALossyFilesPeakIsThatOfWhatItDecodesTo)
{
    ASSERT_TRUE(tool_found("ffmpeg") && tool_found("vorbiscomment") && tool_found("ffprobe"));
    ScratchDir scratch;
    const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " examples/dense.org --loops 0 ";
    const std::string raw = scratch.file("export.raw");
    ASSERT_EQ(run_shell(command + "-o " + shell_quote(raw)).status, 0);
    const double source_peak = std::pow(10.0, measure_with_ffmpeg(raw).true_peak / 20.0);
    for (const char* format : {"ogg", "mp3"}) {
        SCOPED_TRACE(format);
        const std::string tagged = scratch.file(std::string("song.") + format);
        ASSERT_EQ(run_shell(command + "--replaygain -o " + shell_quote(tagged)).status, 0);
        const double peak = std::strtod(tag_value(listed_tags(tagged, format), "REPLAYGAIN_TRACK_PEAK").c_str(), nullptr);
        const std::string decoded =
            run_command({"ffmpeg", "-v", "error", "-i", tagged, "-f", "f32le", "-c:a", "pcm_f32le", "-"}).out;
        ASSERT_GT(decoded.size(), 0u);
        double largest = 0.0;
        for (size_t at = 0; at + 4 <= decoded.size(); at += 4) {
            float sample;
            std::memcpy(&sample, decoded.data() + at, 4);
            largest = std::max(largest, static_cast<double>(std::fabs(sample)));
        }
        // The song passes full scale, and its Ogg encoding rings further.
        if (std::string(format) == "ogg") {
            ASSERT_GT(largest, source_peak * 1.005) << "the fixture no longer shows the fault";
        }
        // Never below what a player meets (LAME's decoder and ffmpeg's
        // differ in the fifth digit), nor above the higher of the two peaks.
        EXPECT_GE(peak, largest * (1 - 2e-4));
        EXPECT_LE(peak, std::max(largest, source_peak) * 1.01);
    }
}

// --album: every file of a batch carries the same album gain and peak, in
// each format; the gain agrees with ffmpeg's meter on the batch's audio end
// to end and lies between the songs' own, the peak is the largest of theirs.
// A song alone (here on standard output) is its own album.
TEST(Loudness, AlbumTagsMeasureTheWholeBatch)
{
    ASSERT_TRUE(tool_found("ffmpeg") && tool_found("metaflac") && tool_found("vorbiscomment") &&
                tool_found("ffprobe"));
    ScratchDir scratch;
    // Two songs two dB apart, so that neither's gain passes for the album's.
    const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") +
                                " examples/oneshot.org examples/demo.org --jobs 2 --output-dir ";
    const std::string raw_dir = scratch.file("raw");
    ASSERT_EQ(run_shell(command + shell_quote(raw_dir) + " -f raw").status, 0);
    const std::string batch = scratch.file("batch.raw");
    ASSERT_EQ(run_shell("cat " + shell_quote(raw_dir + "/oneshot.raw") + " " + shell_quote(raw_dir + "/demo.raw") +
                        " > " + shell_quote(batch))
                  .status,
              0);
    const double album_gain = -18.0 - measure_with_ffmpeg(batch).integrated;

    for (const std::string format : {"flac", "ogg", "mp3"}) {
        SCOPED_TRACE(format);
        const std::string folder = scratch.file(format);
        const CommandRun rendered = run_shell(command + shell_quote(folder) + " -f " + format + " --replaygain --album");
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        std::vector<std::string> gains, peaks;
        std::vector<double> track_gains, track_peaks;
        for (const char* song : {"oneshot", "demo"}) {
            const std::string listed = listed_tags(folder + "/" + song + "." + format, format);
            gains.push_back(tag_value(listed, "REPLAYGAIN_ALBUM_GAIN"));
            peaks.push_back(tag_value(listed, "REPLAYGAIN_ALBUM_PEAK"));
            track_gains.push_back(std::strtod(tag_value(listed, "REPLAYGAIN_TRACK_GAIN").c_str(), nullptr));
            track_peaks.push_back(std::strtod(tag_value(listed, "REPLAYGAIN_TRACK_PEAK").c_str(), nullptr));
            ASSERT_FALSE(gains.back().empty() || peaks.back().empty()) << listed;
        }
        EXPECT_EQ(gains[0], gains[1]);
        EXPECT_EQ(peaks[0], peaks[1]);
        EXPECT_NE(gains[0].find(" dB"), std::string::npos) << gains[0];
        const double gain = std::strtod(gains[0].c_str(), nullptr);
        EXPECT_NEAR(gain, album_gain, 0.5);
        EXPECT_GT(gain, std::min(track_gains[0], track_gains[1]));
        EXPECT_LT(gain, std::max(track_gains[0], track_gains[1]));
        EXPECT_EQ(std::strtod(peaks[0].c_str(), nullptr), std::max(track_peaks[0], track_peaks[1]));
    }

    const std::string alone = scratch.file("alone.flac");
    ASSERT_EQ(run_shell(std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                        shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") +
                        " examples/oneshot.org -f flac --replaygain --album -o - > " + shell_quote(alone))
                  .status,
              0);
    const std::string listed = listed_tags(alone, "flac");
    EXPECT_FALSE(tag_value(listed, "REPLAYGAIN_ALBUM_GAIN").empty()) << listed;
    EXPECT_EQ(tag_value(listed, "REPLAYGAIN_ALBUM_GAIN"), tag_value(listed, "REPLAYGAIN_TRACK_GAIN"));
    EXPECT_EQ(tag_value(listed, "REPLAYGAIN_ALBUM_PEAK"), tag_value(listed, "REPLAYGAIN_TRACK_PEAK"));
}

// --album writes the batch whole or not at all: when the last song's file
// can't be made, the songs already rendered are dropped, an earlier file
// keeps its contents and no temporary file stays behind.
TEST(Loudness, AnAlbumWithAFailingFileChangesNothing)
{
    RenderRun run;
    for (const char* name : {"a.org", "b.org", "c.org"})
        std::filesystem::copy_file(run.work / "song.org", run.work / name);
    std::filesystem::create_directories(run.work / "out" / "c.flac" / "inside");
    write_text((run.work / "out" / "a.flac").string(), "old a");
    const CommandRun failed = run.run("a.org b.org c.org --replaygain --album --output-dir out -f flac --jobs 1");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Couldn't open out/c.flac"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("none of the 3 songs written"), std::string::npos) << failed.err;
    EXPECT_EQ(read_text((run.work / "out" / "a.flac").string()), "old a");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(run.work / "out"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"a.flac", "c.flac"}));
}

// --normalize: an independent meter finds the target loudness, the true
// peak at or under the ceiling; where the ceiling binds, it wins over the
// loudness. Normalized, the file is no longer the exact render.
TEST(Loudness, NormalizeReachesTheTargetUnderTheCeiling)
{
    ASSERT_TRUE(tool_found("ffmpeg"));
    struct Case {
        const char* song;
        double target;
        double ceiling;
        bool ceiling_binds;
    };
    const Case cases[] = {
        {"examples/demo.org", -16.0, -1.0, false},
        {"examples/version1.org", -23.0, -1.0, false},
        {"examples/demo.org", -5.0, -1.0, true},
        {"examples/oneshot.org", -10.0, -6.0, true},
    };
    ScratchDir scratch;
    const std::string exact = scratch.file("exact.raw");
    const std::string normalized = scratch.file("normalized.raw");
    for (const Case& c : cases) {
        char options[96];
        std::snprintf(options, sizeof options, " --normalize %g --true-peak %g -o ", c.target, c.ceiling);
        SCOPED_TRACE(std::string(c.song) + options);
        const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                    shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " + c.song;
        ASSERT_EQ(run_shell(command + options + shell_quote(normalized)).status, 0);
        ASSERT_EQ(run_shell(command + " -o " + shell_quote(exact)).status, 0);
        const Measured measured = measure_with_ffmpeg(normalized);
        EXPECT_LE(measured.true_peak, c.ceiling);
        if (c.ceiling_binds) {
            // A tenth of a dB to spare under the ceiling (ffmpeg shows
            // tenths): what a meter of its own finds stays under it.
            EXPECT_LE(measured.true_peak, c.ceiling - 0.05);
            EXPECT_GE(measured.true_peak, c.ceiling - 0.3);
            EXPECT_LT(measured.integrated, c.target - 0.5);
        } else {
            EXPECT_NEAR(measured.integrated, c.target, 0.5);
        }
        EXPECT_EQ(read_file(normalized).size(), read_file(exact).size());
        EXPECT_FALSE(read_file(normalized) == read_file(exact));
    }
}

// The normalized mix is the exact render times one gain, converted to 16
// bits as the engine's master gain is: truncated toward zero. Each sample
// clipped in neither file bounds the gain (|normalized| <= gain * |exact|
// < |normalized| + 1), and one gain must lie within every bound: rounding,
// or a gain that changed along the song, leaves none.
TEST(Loudness, NormalizeIsTheExactMixTimesOneGainTruncated)
{
    struct Case {
        const char* song;    // and the tracks heard, in both files
        const char* options;
    };
    const Case cases[] = {
        {"examples/demo.org", " --normalize -24"},              // quieter
        {"examples/dense.org --solo d1", " --normalize -16"},  // louder
    };
    ScratchDir scratch;
    const std::string exact = scratch.file("exact.raw");
    const std::string normalized = scratch.file("normalized.raw");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.song) + c.options);
        const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                    shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " + c.song;
        ASSERT_EQ(run_shell(command + c.options + " -o " + shell_quote(normalized)).status, 0);
        ASSERT_EQ(run_shell(command + " -o " + shell_quote(exact)).status, 0);
        const std::vector<uint8_t> plain = read_file(exact);
        const std::vector<uint8_t> scaled = read_file(normalized);
        ASSERT_EQ(plain.size(), scaled.size());
        double lowest = 0.0, highest = 1e9;  // the gains every sample so far allows
        size_t compared = 0;
        for (size_t i = 0; i < plain.size() / 2; ++i) {
            const int from = sample_at(plain, i / 2, static_cast<int>(i % 2));
            const int to = sample_at(scaled, i / 2, static_cast<int>(i % 2));
            if (from == 0 || std::abs(from) >= 32767 || std::abs(to) >= 32767)
                continue;
            ASSERT_TRUE(to == 0 || (to > 0) == (from > 0)) << "sample " << i << ": " << from << " became " << to;
            lowest = std::max(lowest, std::abs(to) / static_cast<double>(std::abs(from)));
            highest = std::min(highest, (std::abs(to) + 1) / static_cast<double>(std::abs(from)));
            ++compared;
        }
        EXPECT_GT(compared, plain.size() / 4);
        EXPECT_LT(lowest, highest) << "no one gain gives every sample";
        EXPECT_GT(std::abs(lowest - 1.0), 0.1) << "the case scales nothing: gain " << lowest;
    }
}

// --normalize says what it reached and what limited it; a song shorter
// than the loudness measure's 400 ms window still has its true peak held
// under the ceiling (by its peak alone), and says so.
TEST(Loudness, NormalizeSaysWhatLimitedIt)
{
    ASSERT_TRUE(tool_found("ffmpeg"));
    RenderRun run;  // a song of a few hundred frames
    const CommandRun whole = run.run("song.org --loops 0 -o exact.raw");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const double peak = measure_with_ffmpeg((run.work / "exact.raw").string()).true_peak;
    ASSERT_GT(peak, -20.0);
    const double ceiling = peak - 6.0;
    char options[120];
    std::snprintf(options, sizeof options, "song.org --loops 0 --normalize -14 --true-peak %.1f -o short.raw", ceiling);
    const CommandRun short_run = run.run(options);
    ASSERT_EQ(short_run.status, 0) << short_run.err;
    EXPECT_NE(short_run.err.find("too short for a loudness measure"), std::string::npos) << short_run.err;
    const Measured measured = measure_with_ffmpeg((run.work / "short.raw").string());
    EXPECT_LE(measured.true_peak, ceiling);
    EXPECT_GE(measured.true_peak, ceiling - 1.0);

    const std::string command = std::string("cd ") + shell_quote(ZEMBROL_SOURCE_DIR) + " && " +
                                shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " examples/demo.org -o " +
                                shell_quote((run.work / "demo.raw").string());
    const CommandRun bound = run_shell(command + " --normalize -5");
    ASSERT_EQ(bound.status, 0) << bound.err;
    EXPECT_NE(bound.err.find("not -5.0: the true-peak ceiling of -1.0 dBTP limits it"), std::string::npos)
        << bound.err;
    const CommandRun reached = run_shell(command + " --normalize -20");
    ASSERT_EQ(reached.status, 0) << reached.err;
    EXPECT_NE(reached.out.find("normalized to -20.0 LUFS"), std::string::npos) << reached.out;
}
