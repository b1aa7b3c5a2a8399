// -f mid read back by an independent reader (Python's mido): a track per
// track that plays, as many notes as the song plays at the loop count, the
// export's length, the drums on channel 10.
#include "support/process.h"
#include "support/render_run.h"
#include "support/sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char mido_reader[] = R"(
import json, sys, mido
song = mido.MidiFile(sys.argv[1])
tracks = []
for track in song.tracks:
    name, notes, channels, keys = "", 0, set(), set()
    for message in track:
        if message.type == "track_name":
            name = message.name
        if message.type == "note_on" and message.velocity > 0:
            notes += 1
            channels.add(message.channel)
            keys.add(message.note)
    tracks.append({"name": name, "notes": notes, "channels": sorted(channels), "keys": sorted(keys)})
print(json.dumps({"type": song.type, "seconds": song.length, "tracks": tracks}))
)";

nlohmann::json read_with_mido(const std::string& path)
{
    const CommandRun read = run_command({"/usr/bin/python3", "-c", mido_reader, path});
    EXPECT_EQ(read.status, 0) << read.err;
    return read.status == 0 ? nlohmann::json::parse(read.out) : nlohmann::json::object();
}

// Notes that start a sound, counted from the song's own notes: every pass
// plays the notes from the loop start to the loop end, the first pass those
// from step 0 too.
int notes_played(const TestTrack& track, bool melody, const TestSong& song, int loops)
{
    if (melody && track.wave_index >= 100)
        return 0;
    int first = 0, looped = 0;
    for (const TestNote& note : track.notes) {
        const bool sounds = melody ? note.key < 96 : note.key != 255;
        if (!sounds || note.position >= song.loop_end)
            continue;
        ++first;
        looped += note.position >= song.loop_start;
    }
    return first + loops * looped;
}

const nlohmann::json* track_named(const nlohmann::json& file, const std::string& prefix)
{
    for (const nlohmann::json& track : file["tracks"])
        if (track["name"].get<std::string>().rfind(prefix, 0) == 0)
            return &track;
    return nullptr;
}

}  // namespace

TEST(MidiExport, TheNotesTheSongPlaysAtTheLoopCount)
{
    ASSERT_EQ(run_command({"/usr/bin/python3", "-c", "import mido"}).status, 0) << "python3-mido reads the files (scripts/test-all)";
    TestSong song;
    song.step_ms = 10;  // 442 frames a step
    song.loop_start = 2;
    song.loop_end = 6;
    song.tracks[0].wave_index = 12;
    // An intro note, a loop note, a volume change with no key, a key out of
    // range and a note past the loop end: two notes play, one of them each pass.
    song.tracks[0].notes = {{0, 45, 1, 200, 6}, {3, 50, 2, 254, 0}, {4, 255, 0, 100}, {5, 120, 1}, {7, 48, 1}};
    song.tracks[1].wave_index = 100;  // silent: no track in the file
    song.tracks[1].notes = {{2, 45, 1}};
    song.tracks[8].notes = {{1, 40, 0, 220, 6}, {4, 40, 0, 220, 6}};
    song.tracks[13].notes = {{2, 20, 0, 180, 4}, {3, 255, 0, 10}};  // the second only changes the volume
    RenderRun run(song);

    for (const int loops : {0, 1, 3}) {
        SCOPED_TRACE(loops);
        const std::string arguments = "song.org -o song.mid --loops " + std::to_string(loops);
        const CommandRun result = run.run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        const nlohmann::json file = read_with_mido((run.work / "song.mid").string());
        ASSERT_TRUE(file.contains("tracks"));
        EXPECT_EQ(file["type"], 1);
        // The tempo track, m1, d1, d6.
        ASSERT_EQ(file["tracks"].size(), 4u) << file.dump();

        const nlohmann::json* m1 = track_named(file, "m1");
        const nlohmann::json* d1 = track_named(file, "d1");
        const nlohmann::json* d6 = track_named(file, "d6");
        ASSERT_TRUE(m1 != nullptr && d1 != nullptr && d6 != nullptr) << file.dump();
        EXPECT_EQ((*m1)["notes"], notes_played(song.tracks[0], true, song, loops));
        EXPECT_EQ((*d1)["notes"], notes_played(song.tracks[8], false, song, loops));
        EXPECT_EQ((*d6)["notes"], notes_played(song.tracks[13], false, song, loops));
        EXPECT_EQ((*m1)["channels"], nlohmann::json::array({0}));
        EXPECT_EQ((*d1)["channels"], nlohmann::json::array({9}));
        EXPECT_EQ((*d6)["channels"], nlohmann::json::array({9}));
        // A4 (key 45) is MIDI note 69, D5 (key 50) 74; bass drum 36, clap 39.
        EXPECT_EQ((*m1)["keys"], nlohmann::json::array({69, 74}));
        EXPECT_EQ((*d1)["keys"], nlohmann::json::array({36}));
        EXPECT_EQ((*d6)["keys"], nlohmann::json::array({39}));

        ASSERT_EQ(run.run("song.org -o song.raw --loops " + std::to_string(loops)).status, 0);
        const double export_seconds =
            static_cast<double>(read_file((run.work / "song.raw").string()).size() / 4) / 44100.0;
        EXPECT_NEAR(file["seconds"].get<double>(), export_seconds, 442.0 / 44100.0);
    }

    // Muted tracks stay out; -f mid names the format without the extension.
    ASSERT_EQ(run.run("song.org --mute d1-d8 -f mid -o tune").status, 0);
    const nlohmann::json tune = read_with_mido((run.work / "tune").string());
    ASSERT_TRUE(tune.contains("tracks"));
    EXPECT_EQ(tune["tracks"].size(), 2u);
    EXPECT_EQ(run.run("song.org -f mid --stems stems").status, 2);
}

TEST(MidiExport, TheExamplesLastAsLongAsTheirExports)
{
    ASSERT_EQ(run_command({"/usr/bin/python3", "-c", "import mido"}).status, 0) << "python3-mido reads the files (scripts/test-all)";
    ScratchDir scratch;
    for (const char* name : {"demo", "dense", "oneshot", "version1"}) {
        SCOPED_TRACE(name);
        const std::string song = std::string(ZEMBROL_SOURCE_DIR) + "/examples/" + name + ".org";
        const std::string mid = scratch.file("song.mid");
        const std::string info = scratch.file("info.json");
        const CommandRun made = run_command({ZEMBROL_BIN_DIR "/zembrol-render", song, "--loops", "2", "-o", mid});
        ASSERT_EQ(made.status, 0) << made.err;
        const CommandRun described =
            run_command({ZEMBROL_BIN_DIR "/zembrol-render", song, "--loops", "2", "--info", "--json"});
        ASSERT_EQ(described.status, 0) << described.err;
        const nlohmann::json report = nlohmann::json::parse(described.out)["songs"][0];
        const nlohmann::json file = read_with_mido(mid);
        ASSERT_TRUE(file.contains("tracks"));
        const double step_seconds = report["step_frames"].get<double>() / 44100.0;
        EXPECT_NEAR(file["seconds"].get<double>(), report["seconds"].get<double>(), step_seconds);
        // Each track's notes, counted from the song as read.
        const std::vector<uint8_t> bytes = read_file(song);
        Song read;
        ASSERT_TRUE(read_song_file(read, bytes.data(), bytes.size()).ok);
        for (int t = 0; t < track_count; ++t) {
            TestTrack counted;
            counted.wave_index = read.tracks[t].wave_index;
            for (const Note* note = read.tracks[t].first_note; note != nullptr; note = note->next)
                counted.notes.push_back({note->position, note->key});
            TestSong header;
            header.loop_start = read.loop_start;
            header.loop_end = read.loop_end;
            const int expected = notes_played(counted, t < melody_track_count, header, 2);
            const nlohmann::json* track = track_named(file, (t < 8 ? "m" : "d") + std::to_string(t % 8 + 1) + " ");
            EXPECT_EQ(track == nullptr ? 0 : (*track)["notes"].get<int>(), expected) << "track " << t;
        }
        for (const nlohmann::json& track : file["tracks"]) {
            const std::string track_name = track["name"];
            // Song tracks are named "m3 waveform 12", "d2 snare drum"; the
            // first track has the song's name.
            const bool song_track = track_name.size() > 3 && track_name[2] == ' ';
            if (song_track && track_name[0] == 'd')
                EXPECT_EQ(track["channels"], nlohmann::json::array({9})) << track_name;
            else if (song_track && track_name[0] == 'm')
                EXPECT_EQ(track["channels"], nlohmann::json::array({track_name[1] - '1'})) << track_name;
            else
                EXPECT_EQ(track_name, name);
        }
    }
}

namespace {

}  // namespace

// The writer takes the engine's events now; the files of the examples are
// the bytes the writer that sequenced the song itself made.
TEST(MidiExport, TheExamplesKeepTheirBytes)
{
    ScratchDir scratch;
    std::ifstream in(ZEMBROL_SOURCE_DIR "/tests/golden/midi.sha256");
    ASSERT_TRUE(in.good());
    int checked = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string hash, song, loops, option;
        fields >> hash >> song >> loops;
        std::vector<std::string> arguments = {ZEMBROL_BIN_DIR "/zembrol-render",
                                              ZEMBROL_SOURCE_DIR "/examples/" + song + ".org", "--loops", loops,
                                              "-o", scratch.file("song.mid")};
        while (fields >> option)
            arguments.push_back(option);
        const CommandRun made = run_command(arguments);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(sha256_hex(read_file(scratch.file("song.mid"))), hash) << line;
        ++checked;
    }
    EXPECT_EQ(checked, 13);
}

// Steps of one frame: one tempo rounded to a microsecond a quarter drifts by
// tens of steps over a long file. Every note must start within a tick of
// its step's true time, to the file's end.
TEST(MidiExport, TinyStepsStayWithinATickOfTheirTime)
{
    ASSERT_EQ(run_command({"/usr/bin/python3", "-c", "import mido"}).status, 0) << "python3-mido reads the files (scripts/test-all)";
    for (const uint16_t step_ms : {0, 1, 7}) {
        SCOPED_TRACE(step_ms);
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = 0;
        song.loop_end = 3000;
        song.tracks[8].notes.clear();
        for (int32_t step = 0; step < song.loop_end; ++step)
            song.tracks[8].notes.push_back({step, 40, 0, 200, 6});
        RenderRun run(song);
        ASSERT_EQ(run.run("song.org --loops 4 -o song.mid").status, 0);
        // Each note-on's time as a reader plays the file, against step n's
        // first frame; and a tick's length where it sounds.
        const char reader[] = R"(
import sys, mido
song = mido.MidiFile(sys.argv[1])
tempo, seconds, worst, ticks = 500000, 0.0, 0.0, 0
merged = mido.merge_tracks(song.tracks)
n = 0
step = float(sys.argv[2]) / 44100.0
for message in merged:
    seconds += mido.tick2second(message.time, song.ticks_per_beat, tempo)
    if message.type == "set_tempo":
        tempo = message.tempo
    if message.type == "note_on" and message.velocity > 0:
        tick = tempo / 1e6 / song.ticks_per_beat
        worst = max(worst, abs(seconds - n * step) / tick)
        n += 1
print(n, worst)
)";
        const int64_t step_frames = 1 + int64_t{step_ms} * 44100 / 1000;
        const CommandRun read = run_command(
            {"/usr/bin/python3", "-c", reader, (run.work / "song.mid").string(), std::to_string(step_frames)});
        ASSERT_EQ(read.status, 0) << read.err;
        std::istringstream result(read.out);
        int notes = 0;
        double worst = 99;
        result >> notes >> worst;
        EXPECT_EQ(notes, 5 * 3000);
        EXPECT_LT(worst, 1.0) << "ticks off at worst";
    }
}

// A note without a volume plays at its own voice's volume (a melody track
// alternates two voices a key, each keeping its own): the velocity says what
// the engine plays, where the writer of before carried the track's latest
// volume on.
TEST(MidiExport, AVelocityIsTheVolumeTheVoicePlaysAt)
{
    ASSERT_EQ(run_command({"/usr/bin/python3", "-c", "import mido"}).status, 0) << "python3-mido reads the files (scripts/test-all)";
    TestSong song;
    song.step_ms = 50;
    song.loop_start = 0;
    song.loop_end = 4;
    song.tracks[0].wave_index = 5;
    // C4 at volume 100 is held when D4 starts: D4 takes the other voice,
    // which has never had a volume set (full, velocity 127). On the second
    // pass C4 starts on that voice, and D4 goes back to the first.
    song.tracks[0].notes = {{0, 48, 4, 100, 3}, {1, 50, 1}};
    song.tracks[8].notes.clear();
    RenderRun run(song);
    ASSERT_EQ(run.run("song.org --loops 1 -o song.mid").status, 0);
    const CommandRun read = run_command(
        {"/usr/bin/python3", "-c",
         "import sys, mido\nprint(' '.join(str(m.velocity) for t in mido.MidiFile(sys.argv[1]).tracks for m in t "
         "if m.type == 'note_on'))",
         (run.work / "song.mid").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    const int level = static_cast<int>(std::lround((100 / 255.0 * 0.796 + 0.204) * 127));
    EXPECT_EQ(read.out, std::to_string(level) + " 127 " + std::to_string(level) + " " + std::to_string(level) + "\n");
}

TEST(MidiExport, IsHeldToMaxSecondsBeforeAnythingIsWritten)
{
    // 4000 steps of 45 frames a pass: 100 passes last 408 seconds.
    TestSong song;
    song.step_ms = 1;
    song.loop_start = 0;
    song.loop_end = 4000;
    RenderRun run(song);
    const CommandRun refused = run.run("song.org --loops 99 --max-seconds 400 -o song.mid");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("longer than --max-seconds allows"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(run.work / "song.mid"));
    EXPECT_EQ(run.run("song.org --loops 99 --max-seconds 410 -o song.mid").status, 0);
}

TEST(MidiExport, ATrackPastAMebibyteGoesThroughTheScratchPlaceWhole)
{
    // A note on each of 4000 steps, 41 passes: 164000 notes, some 1.3 MB of
    // one track, more than is held in memory, so most of it goes out to a
    // scratch file in TMPDIR and back.
    TestSong song;
    song.step_ms = 1;
    song.loop_end = 4000;
    song.tracks[0].wave_index = 12;
    for (int32_t step = 0; step < song.loop_end; ++step)
        song.tracks[0].notes.push_back({step, static_cast<uint8_t>(24 + step % 48), 1});
    RenderRun run(song);
    std::filesystem::create_directory(run.work / "scratch");

    ASSERT_EQ(run.run("song.org --loops 40 -o song.mid", "", "TMPDIR=scratch").status, 0);
    const std::vector<uint8_t> file = read_file((run.work / "song.mid").string());
    // Every chunk's length is the bytes it holds, and the song track is whole:
    // it ends with its end-of-track event.
    size_t at = 14;
    bool long_track = false;
    while (at + 8 <= file.size()) {
        ASSERT_EQ(std::string(file.begin() + at, file.begin() + at + 4), "MTrk");
        const size_t length = (size_t{file[at + 4]} << 24) | (size_t{file[at + 5]} << 16) |
                              (size_t{file[at + 6]} << 8) | file[at + 7];
        at += 8 + length;
        ASSERT_LE(at, file.size());
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + at - 3, file.begin() + at), (std::vector<uint8_t>{0xFF, 0x2F, 0}));
        long_track = long_track || length > (size_t{1} << 20);
    }
    EXPECT_EQ(at, file.size());
    EXPECT_TRUE(long_track);
    EXPECT_TRUE(std::filesystem::is_empty(run.work / "scratch")) << "the scratch file has no name";

    // A scratch place that isn't there is a failed export, not a track cut short.
    const CommandRun refused = run.run("song.org --loops 40 -o other.mid", "", "TMPDIR=missing");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(run.work / "other.mid"));
}
