// --info: the report on a song, as functions and through the command.
#include "app/render/song_info.h"
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A song with something to say about each kind of track.
TestSong reported_song()
{
    TestSong data;
    // Steps 8 to 24 make a loop of 16 steps after a first run of 24, so a render with two loops
    // lasts 24 + 2 * 16 = 56 steps. The frame counts expected below are built from these numbers.
    data.step_ms = 50;  // 2206 frames a step
    data.loop_start = 8;
    data.loop_end = 24;
    data.tracks[0].wave_index = 12;
    // Each entry starts with position, key and length, sometimes followed by volume. The note with
    // key 255 counts as a note but stays out of the key range, so this track reports four notes
    // from 21 to 95.
    data.tracks[0].notes = {{0, 45, 2}, {4, 255, 0, 100}, {8, 21, 4}, {12, 95, 1}};  // A4, none, A2, B8
    data.tracks[1].wave_index = 40;
    data.tracks[1].one_shot = 1;
    data.tracks[1].notes = {{0, 120, 1}};  // no octave of the bank: plays nothing
    data.tracks[2].wave_index = 100;       // a silent waveform number
    data.tracks[9].notes = {{0, 55, 0}, {2, 40, 0}, {6, 255, 0, 30}};
    return data;
}

}  // namespace

TEST(SongInfo, KeysAreNamedAsSongsWriteThem)
{
    struct Case {
        int key;
        const char* name;
    };
    // Twelve keys make an octave and octaves count from 1: key 45 is 3 * 12 + 9, the tenth name of
    // octave 4, so A4.
    const Case cases[] = {{0, "C1"}, {1, "C#1"}, {11, "B1"}, {12, "C2"}, {45, "A4"}, {95, "B8"}};
    for (const Case& c : cases)
        EXPECT_EQ(key_name(c.key), c.name) << c.key;
}

TEST(SongInfo, DescribesTheSongAndEachTrack)
{
    // Through the interface, as the command reads it, over the shipped data.
    zembrol_data* data = nullptr;
    ASSERT_EQ(zembrol_data_load(ZEMBROL_SOURCE_DIR "/data/", &data), ZEMBROL_OK) << zembrol_data_error(data);
    zembrol_engine* engine = nullptr;
    ASSERT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
    const std::vector<uint8_t> bytes = song_bytes(reported_song());
    ASSERT_EQ(zembrol_load_song_memory(engine, bytes.data(), bytes.size()), ZEMBROL_OK);
    // Two loops and a fade of 44100 frames. The engine and its data are freed before the report is
    // checked, so the report must not point into either.
    const SongInfo info = describe_song("a.org", engine, 2, 44100);
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    EXPECT_FALSE(info.damaged);
    EXPECT_EQ(info.file_bytes, bytes.size());
    EXPECT_EQ(info.step_ms, 50);
    EXPECT_EQ(info.step_frames, 2206);
    EXPECT_EQ(info.loop_start, 8);
    EXPECT_EQ(info.loop_end, 24);
    // 56 steps of 2206 frames are 123536. The fade is kept apart and added only in the text's
    // "with fade" figure, 167636.
    EXPECT_EQ(info.frames, (24 + 2 * 16) * 2206);
    EXPECT_EQ(info.fade_frames, 44100);
    // The repeating stretch is reported from frame 52944, the end of the first run, not from step
    // 8 at frame 17648. It is one loop long, 35296 frames.
    EXPECT_EQ(info.loop.loop_start, 24u * 2206);
    EXPECT_EQ(info.loop.loop_length, 16u * 2206);

    // A lowest and highest of -1 mean that no note of the track has a key that plays.
    struct Expected {
        int track;
        const char* name;
        int notes;
        int lowest, highest;
        bool one_shot;
    };
    const Expected expected[] = {
        {0, "m1", 4, 21, 95, false},
        {1, "m2", 1, -1, -1, true},  // key 120 plays nothing
        {2, "m3", 0, -1, -1, false},
        {9, "d2", 3, 40, 55, false},  // 255 is no hit
        {15, "d8", 0, -1, -1, false},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const TrackInfo& track = info.tracks[e.track];
        EXPECT_EQ(track.name, e.name);
        EXPECT_EQ(track.notes, e.notes);
        EXPECT_EQ(track.lowest_key, e.lowest);
        EXPECT_EQ(track.highest_key, e.highest);
        EXPECT_EQ(track.one_shot, e.one_shot);
    }
    EXPECT_EQ(info.tracks[1].waveform, 40);
    // The name is relative to the data folder. The folder passed to song_info_text is put in front
    // of it, giving the "data/Sound/97.pxt" looked for in the text.
    EXPECT_EQ(info.tracks[9].drum_file, "Sound/97.pxt");

    const std::string text = song_info_text(info, "data/");
    for (const char* part : {"a.org\n", "50 ms a step (2206 frames)", "steps 8 to 24", "123536 frames, 2.80 s",
                             "at --loops 2", "with fade    167636 frames", "waveform 12", "A2-B8",
                             "waveform 40, one-shot", "waveform 100 (silent)", "data/Sound/97.pxt", "keys 40-55"})
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
}

// Through the command: text and JSON, a song that can't be read, and no
// audio written whatever output options come along.
TEST(SongInfo, TheCommandReportsAndWritesNothing)
{
    RenderRun run(reported_song());
    write_file((run.work / "bad.org").string(), {'O', 'r', 'g', '-', '0', '3', 0, 0});
    // Taken once both input files exist, so that any name added by a later command shows up in the
    // last comparison.
    const std::set<std::string> before = run.names();

    const CommandRun text = run.run("song.org --info --loops 0 -o out.wav --stems stems");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "data folder  data/")) << text.out;
    // With no repeats only the first run of 24 steps is left: 24 * 2206 = 52944 frames, or 1.20 s
    // at 44100 frames a second.
    EXPECT_TRUE(contains(text.out, "52944 frames, 1.20 s, at --loops 0")) << text.out;
    EXPECT_TRUE(contains(text.out, "  d2   data/Sound/97.pxt")) << text.out;
    EXPECT_TRUE(contains(text.out, "  loop         steps 8 to 24; frames ")) << text.out;
    EXPECT_TRUE(contains(text.out, "), exact, 1 pass\n")) << text.out;

    // One unreadable song makes the status 1, yet the report still comes out whole. Its error text
    // goes to the error stream, which leaves the output parseable as JSON.
    const CommandRun json = run.run("song.org bad.org --info --json --fade 2");
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(contains(json.err, "bad.org: File given is invalid version")) << json.err;
    // The last argument turns exceptions off: malformed output gives a discarded value, which the
    // next line reports along with the text.
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["data_folder"], "data/");
    // Must stop the test on failure, since indexing a const array past its end is undefined.
    ASSERT_EQ(report["songs"].size(), 2u);
    const nlohmann::json& song = report["songs"][0];
    EXPECT_EQ(song["path"], "song.org");
    EXPECT_EQ(song["step_ms"], 50);
    EXPECT_EQ(song["loop_start_step"], 8);
    EXPECT_EQ(song["loop_end_step"], 24);
    EXPECT_EQ(song["loops"], 1);
    // Without --loops one repeat is rendered: 40 steps, or 88240 frames. The two-second fade adds
    // 88200.
    EXPECT_EQ(song["frames"], (24 + 16) * 2206);
    EXPECT_EQ(song["frames_with_fade"], (24 + 16) * 2206 + 88200);
    // The exact loop: one pass long, and what a longer render repeats.
    ASSERT_EQ(song["loop_length_frames"], 16 * 2206);
    ASSERT_TRUE(song["loop_start_frame"].is_number()) << song.dump();
    const size_t loop_start = song["loop_start_frame"];
    const size_t loop_length = 16 * 2206;
    EXPECT_EQ(song["loop_exact"], true);
    EXPECT_EQ(song["loop_passes"], 1);
    EXPECT_EQ(song["loop_proven"], true);
    // The render must reach two loop lengths past the loop's start for the comparison below. Four
    // repeats give 88 steps, 194128 frames.
    ASSERT_EQ(run.run("song.org --loops 4 -o longer.raw").status, 0);
    const std::vector<uint8_t> longer = read_file((run.work / "longer.raw").string());
    // The samples are already in memory. The file has to go, or the final check of names would
    // find it.
    std::filesystem::remove(run.work / "longer.raw");
    ASSERT_GE(longer.size(), 4 * (loop_start + 2 * loop_length));
    // A frame takes four bytes, so frame numbers are multiplied by 4. The pass from loop_start
    // must equal the one right after it, byte for byte.
    EXPECT_TRUE(std::equal(longer.begin() + 4 * static_cast<long>(loop_start),
                           longer.begin() + 4 * static_cast<long>(loop_start + loop_length),
                           longer.begin() + 4 * static_cast<long>(loop_start + loop_length)));
    ASSERT_EQ(song["tracks"].size(), 16u);
    EXPECT_EQ(song["tracks"][0]["name"], "m1");
    EXPECT_EQ(song["tracks"][0]["lowest_note"], "A2");
    EXPECT_EQ(song["tracks"][0]["highest_note"], "B8");
    EXPECT_EQ(song["tracks"][1]["one_shot"], true);
    // A missing key is null in the JSON, where the struct holds -1.
    EXPECT_TRUE(song["tracks"][1]["lowest_key"].is_null());
    EXPECT_EQ(song["tracks"][9]["kind"], "drum");
    EXPECT_EQ(song["tracks"][9]["drum_sound"], "data/Sound/97.pxt");
    EXPECT_EQ(song["tracks"][9]["lowest_key"], 40);
    // The refused song keeps its place in the list, with an error entry.
    EXPECT_EQ(report["songs"][1]["path"], "bad.org");
    EXPECT_TRUE(report["songs"][1].contains("error"));

    // Without a song: where the data is read from.
    const CommandRun places = run.run("--info");
    EXPECT_EQ(places.status, 0) << places.err;
    EXPECT_TRUE(contains(places.out, "data folder")) << places.out;
    EXPECT_EQ(run.names(), before) << "--info writes nothing";
}
