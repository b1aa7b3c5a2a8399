// Loudness in --info measured back by an independent meter: ffmpeg's
// ebur128 filter on the export the command writes with the same options.
#include "support/audio_oracle.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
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
