// Loudness in --info measured back by an independent meter: ffmpeg's
// ebur128 filter on the export the command writes with the same options.
#include "support/audio_oracle.h"
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    const auto tag_value = [](const std::string& listed, const std::string& name) {
        // "NAME=value", or ffprobe's "TAG:NAME=value".
        const size_t at = listed.find(name + "=");
        return at == std::string::npos ? std::string() : listed.substr(at + name.size() + 1, 
                                                                       listed.find('\n', at) - at - name.size() - 1);
    };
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
        const std::string f = format;
        const CommandRun listed =
            f == "flac" ? run_command({"metaflac", "--export-tags-to=-", tagged})
            : f == "ogg" ? run_command({"vorbiscomment", "-l", tagged})
                         : run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of",
                                        "default=nw=1", tagged});
        const std::string gain = tag_value(listed.out, "REPLAYGAIN_TRACK_GAIN");
        const std::string peak = tag_value(listed.out, "REPLAYGAIN_TRACK_PEAK");
        ASSERT_FALSE(gain.empty() || peak.empty()) << listed.out;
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
            EXPECT_GE(measured.true_peak, c.ceiling - 0.3);
            EXPECT_LT(measured.integrated, c.target - 0.5);
        } else {
            EXPECT_NEAR(measured.integrated, c.target, 0.5);
        }
        EXPECT_EQ(read_file(normalized).size(), read_file(exact).size());
        EXPECT_FALSE(read_file(normalized) == read_file(exact));
    }
}
