// The bytes of what zembrol-render writes, format by format, against hashes
// stored in tests/golden/outputs.sha256: files and streams, stems, the
// parts of --split-loop, loop marks, tags, ReplayGain and the album, the
// sidecar and the playlist. The frames themselves are pinned by the golden
// exports; these pin what the output layer makes of them.
#include "support/golden_commands.h"
#include "support/render_run.h"
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char golden_file[] = ZEMBROL_SOURCE_DIR "/tests/golden/outputs.sha256";

// About 0.6 s at 20 ms a step: long enough for several FLAC blocks, Ogg
// pages and MP3 frames, with three melody tracks and two drums, a loop the
// finder can find and notes that pan and change volume. Changing it
// changes every hash below.
TestSong golden_song()
{
    TestSong song;
    song.step_ms = 20;
    song.loop_start = 8;
    song.loop_end = 24;
    song.tracks[0].wave_index = 12;
    song.tracks[0].notes = {{0, 45, 4, 200, 2}, {4, 52, 4, 160, 10}, {8, 57, 6}, {16, 60, 3, 230, 6}};
    song.tracks[1].wave_index = 40;
    song.tracks[1].notes = {{2, 33, 8, 180, 6}, {12, 40, 10, 140, 0}};
    song.tracks[2].wave_index = 77;
    song.tracks[2].fine_tune = 1010;
    song.tracks[2].notes = {{10, 69, 2}, {14, 64, 2, 255, 12}, {20, 72, 4}};
    song.tracks[8].notes = {{0, 40, 0, 220, 6}, {8, 40, 0, 220, 6}, {16, 40, 0, 250, 6}};
    song.tracks[10].notes = {{4, 70, 0, 180, 9}, {12, 60, 0, 255, 2}, {20, 65, 0, 200, 4}};
    return song;
}

// A file's hash, or for a folder (stems) the hash of its files' names and
// hashes in name order.
std::string hash_of(const fs::path& path)
{
    if (!fs::is_directory(path))
        return fs::exists(path) ? sha256_hex(read_file(path.string())) : "missing";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names)
        listing += name + " " + sha256_hex(read_file((path / name).string())) + "\n";
    return sha256_hex(std::vector<uint8_t>(listing.begin(), listing.end()));
}

}  // namespace

// Each line: hash, the file or folder hashed, and the arguments that make
// it. With ZEMBROL_REGENERATE_GOLDEN set, writes today's hashes instead
// (keeping the comment lines) and fails, so that regenerating is never
// mistaken for passing.
TEST(GoldenOutputs, EveryFormatAndOutputKeepsItsBytes)
{
    GoldenCommandFile golden = read_golden_commands(golden_file);
    std::vector<GoldenCommandLine>& outputs = golden.lines;
    ASSERT_FALSE(outputs.empty());

    const bool regenerate = std::getenv("ZEMBROL_REGENERATE_GOLDEN") != nullptr;
    RenderRun run(golden_song());
    fs::copy_file(run.work / "song.org", run.work / "other.org");
    for (GoldenCommandLine& entry : outputs) {
        SCOPED_TRACE(entry.command);
        clear_command_outputs(run.work);
        const CommandRun result = run.run(entry.command);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string hash = hash_of(run.work / entry.file);
        if (regenerate)
            entry.hash = hash;
        else
            EXPECT_EQ(hash, entry.hash) << entry.file;
    }
    if (regenerate) {
        write_golden_commands(golden_file, golden);
        FAIL() << "regenerated " << golden_file << "; unset ZEMBROL_REGENERATE_GOLDEN to check it";
    }
}
