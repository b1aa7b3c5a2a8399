// -f mid read back by an independent reader (Python's mido): a track per
// track that plays, as many notes as the song plays at the loop count, the
// export's length, the drums on channel 10.
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
