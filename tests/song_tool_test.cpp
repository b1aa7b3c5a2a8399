// The song-writing tool: exact bytes of a small song, the shipped examples
// rebuilt from their texts, the examples read back by the player's own
// reader, and faulty texts refused with their line.
#include "song/song.h"
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string source_dir = ZEMBROL_SOURCE_DIR;

// Writes `text` to the scratch file input and runs write_song on it.
CommandRun write_song_from(const std::string& text, const std::string& input, const std::string& output)
{
    write_text(input, text);
    return run_command({program_path("write_song"), input, output});
}

// Reads a song file the way the player does.
void read_song(Song& song, const std::string& path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    const Result result = read_song_file(song, bytes.data(), bytes.size());
    ASSERT_TRUE(result.ok) << path << ": " << result.message;
}

std::string bytes_of(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

TEST(SongTool, WritesTheExactBytesOfASmallSong)
{
    const std::string text =
        "# every header field, two tracks, defaults, '-' and left-out columns\n"
        "version 1\n"
        "step_ms 300\n"
        "meter 3 2\n"
        "loop 2 260\n"
        "track 1 lead\n"
        "  wave 7\n"
        "  fine_tune 990\n"
        "  volume 200\n"
        "  258 C#1 1 254\n"   // written out of order: the tool sorts
        "  0 A4 2 - 12\n"
        "  3 - 0\n"           // no key: takes the track's volume, no pan
        "track 9\n"
        "  1 0 0 -\n";
    std::string expected = "Org-01" + bytes_of({0x2C, 0x01, 3, 2, 2, 0, 0, 0, 0x04, 0x01, 0, 0});
    for (int track = 0; track < 16; ++track) {
        if (track == 1)
            expected += bytes_of({0xDE, 0x03, 7, 0, 3, 0});
        else
            expected += bytes_of({0xE8, 0x03, 0, 0, track == 9 ? 1 : 0, 0});
    }
    expected += bytes_of({0, 0, 0, 0, 3, 0, 0, 0, 0x02, 0x01, 0, 0});  // positions 0, 3, 258
    expected += bytes_of({45, 255, 1});       // keys: A4 is 45, C#1 is 1
    expected += bytes_of({2, 0, 1});          // lengths
    expected += bytes_of({255, 200, 254});    // volumes
    expected += bytes_of({12, 255, 255});     // pans
    expected += bytes_of({1, 0, 0, 0, 0, 0, 255, 255});  // track 9's single note

    ScratchDir dir;
    const CommandRun run = write_song_from(text, dir.file("song.txt"), dir.file("small.org"));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string written = read_text(dir.file("small.org"));
    EXPECT_EQ(first_difference(written, expected), -1) << "first difference at byte "
                                                       << first_difference(written, expected);
}

TEST(SongTool, ExpandsPatternsWithRepeatsTransposeAndDefaults)
{
    const std::string text =
        "version 2\nstep_ms 100\nloop 0 64\n"
        "pattern riff length 8\n"
        "  0 C4 2\n"
        "  4 E4 2 90\n"
        "pattern twice\n"
        "  play riff at 0 times 2 transpose 12 pan 3\n"
        "track 2\n"
        "  volume 150\n"
        "  play twice at 16 transpose -1 volume 60\n";
    ScratchDir dir;
    const CommandRun run = write_song_from(text, dir.file("song.txt"), dir.file("patterns.org"));
    ASSERT_EQ(run.status, 0) << run.err;
    Song song;
    ASSERT_NO_FATAL_FAILURE(read_song(song, dir.file("patterns.org")));
    const Track& track = song.tracks[2];
    ASSERT_EQ(track.note_count, 4);
    const struct { int position, key, volume, pan; } expected[] = {
        {16, 47, 60, 3}, {20, 51, 90, 3}, {24, 47, 60, 3}, {28, 51, 90, 3}};
    for (int i = 0; i < 4; ++i) {
        const Note& note = track.notes[i];
        EXPECT_EQ(note.position, expected[i].position) << i;
        EXPECT_EQ(note.key, expected[i].key) << i;
        EXPECT_EQ(note.length, 2) << i;
        EXPECT_EQ(note.volume, expected[i].volume) << i;
        EXPECT_EQ(note.pan, expected[i].pan) << i;
    }
}

TEST(SongTool, RefusesFaultyTextsWithTheirLine)
{
    const std::string head = "version 2\nstep_ms 100\nloop 0 64\n";  // lines 1-3
    // Nested repeats that would ask for 65535 x 1000 notes, and a chain of 65
    // patterns each playing the one before: both stopped early.
    const std::string blow_up =
        "version 2\nstep_ms 100\nloop 0 200000\npattern a length 1\n  0 C4 1\n"
        "pattern b\n  play a at 0 times 65535 every 1\n"
        "pattern c\n  play b at 0 times 1000 every 65535\n"
        "track 0\n  play c at 0\n";
    std::string chain = head + "pattern p0\n  0 C4 1\n";
    for (int k = 1; k <= 64; ++k)
        chain += "pattern p" + std::to_string(k) + "\n  play p" + std::to_string(k - 1) + " at 0\n";
    const struct { std::string text; const char* message; } cases[] = {
        {head + "track 0\n  0 H4 1\n", ":5: 'H4' is not a note name"},
        {head + "track 0\n  0 C4 1 255\n", ":5: volume 255 is out of range (0 to 254)"},
        {head + "track 0\n  0 C4 1 100 13\n", ":5: pan 13 is out of range (0 to 12)"},
        {head + "track 0\n  0 C4\n", ":5: a note is 'POSITION KEY LENGTH [VOLUME [PAN]]'"},
        {head + "track 0\n  4 C4 1\n  4 D4 1\n", ":6: track 0 has two notes at step 4"},
        {head + "track 3\n  64 C4 1\n", ":5: track 3 has a note at step 64, at or after the loop end 64"},
        {head + "track 8\n  wave 3\n", ":5: track 8 is a drum track"},
        {head + "track 0\n  play verse at 0\n", ":5: no pattern 'verse' is defined before this line"},
        {head + "pattern p length 4\n  4 C4 1\n", ":5: position 4 lies beyond the pattern's length 4"},
        // A transposed pattern can leave the melody range only where it is played.
        {head + "pattern p\n  0 A8 1\ntrack 1\n  play p at 0 transpose 3\n", ":7: track 1 gets key 96, outside C1 to B8 (0 to 95) (from the note at line 5)"},
        {head + "track 0\n  wave 100\n", ":5: wave 100 is out of range (0 to 99)"},
        {head + "track 0\nstep_ms 90\n", ":5: 'step_ms' belongs to the song's header"},
        {"version 1\nstep_ms 100\nloop 0 64\ntrack 0\n  one_shot 1\n", ":5: one_shot needs version 2"},
        {"version 2\nstep_ms 100\nloop 8 8\n", ":3: the loop must end after it starts"},
        {"version 2\nloop 0 8\n", ":2: the song needs a 'step_ms MILLISECONDS' line"},
        {"version 3\n", ":1: version 3 is out of range (1 to 2)"},
        {blow_up, ":11: track 0 gets more than 65535 notes (from the note at line 5)"},
        {chain, ":133: patterns nest more than 64 deep here"},
    };
    ScratchDir dir;
    const std::string input = dir.file("song.txt");
    for (const auto& entry : cases) {
        const CommandRun run = write_song_from(entry.text, input, dir.file("faulty.org"));
        EXPECT_EQ(run.status, 1) << entry.text;
        EXPECT_NE(run.err.find(input + entry.message), std::string::npos)
            << entry.text << "got: " << run.err;
    }
}

std::vector<std::string> example_songs()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir + "/examples"))
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SongTool, RebuildsEveryExampleByteForByte)
{
    const std::vector<std::string> names = example_songs();
    for (const char* expected : {"demo", "dense", "oneshot", "version1"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    ScratchDir dir;
    for (const std::string& name : names) {
        const std::string output = dir.file(name + ".org");
        const CommandRun run = run_command(
            {program_path("write_song"), source_dir + "/examples/" + name + ".txt", output});
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        const std::string built = read_text(output);
        const std::string shipped = read_text(source_dir + "/examples/" + name + ".org");
        EXPECT_EQ(first_difference(built, shipped), -1)
            << name << ".org differs from its text at byte " << first_difference(built, shipped)
            << "; rebuild with: write_song examples/" << name << ".txt examples/" << name << ".org";
    }
}

// What the player relies on and does not check itself: notes in strictly
// ascending position, melody keys within the bank's eight octaves, pans
// within the pan table, and no note past the loop end.
TEST(SongTool, ExamplesKeepWhatThePlayerReliesOn)
{
    for (const std::string& name : example_songs()) {
        Song song;
        ASSERT_NO_FATAL_FAILURE(read_song(song, source_dir + "/examples/" + name + ".org"));
        EXPECT_LT(song.loop_start + 1, song.loop_end) << name;
        for (int t = 0; t < track_count; ++t) {
            const Track& track = song.tracks[t];
            for (int i = 0; i < track.note_count; ++i) {
                const Note& note = track.notes[i];
                SCOPED_TRACE(name + ", track " + std::to_string(t) + ", note " + std::to_string(i));
                if (i > 0) {
                    ASSERT_LT(track.notes[i - 1].position, note.position);
                }
                ASSERT_GE(note.position, 0);
                ASSERT_LT(note.position, song.loop_end);
                if (t < melody_track_count) {
                    ASSERT_TRUE(note.key <= 95 || note.key == 255);
                }
                ASSERT_TRUE(note.pan <= 12 || note.pan == 255);
            }
        }
    }
}

}  // namespace

// Both authoring tools write through the file transaction: the input named
// again as the output (directly or through a link) is refused and kept, a
// file-size limit met mid-way (as a full disk) leaves the earlier output
// whole and no temporary file beside it, and with standard output and
// error closed a success still writes exactly the output.
TEST(SongTool, TheToolsKeepTheirInputAndTheEarlierOutput)
{
    ScratchDir dir;
    const std::string text = "version 1\nstep_ms 300\nloop 0 4\ntrack 1\n  0 A4 2\n";  // a song of 122 bytes
    write_text(dir.file("demo.txt"), text);
    write_text(dir.file("waves.txt"), read_text(source_dir + "/tools/waveforms/waveforms.txt"));
    std::filesystem::create_symlink("demo.txt", dir.file("link.org"));
    write_text(dir.file("old.org"), "earlier");
    write_text(dir.file("old.dat"), "earlier");
    const struct {
        const char* what;
        std::string line;
        int status;
        const char* err;   // in standard error
        const char* kept;  // a file that must still hold what it held
    } cases[] = {
        {"the song's text as its output", "write_song demo.txt demo.txt", 1, "Refusing to overwrite the input demo.txt",
         "demo.txt"},
        {"a link to the text as the output", "write_song demo.txt link.org", 1,
         "Refusing to overwrite the input demo.txt", "demo.txt"},
        {"the description as its bank", "make_waveforms waves.txt waves.txt", 1,
         "Refusing to overwrite the input waves.txt", "waves.txt"},
        // The limit holds for standard error too: its words go through a pipe.
        {"a song on a full disk", "{ trap '' XFSZ; prlimit --fsize=20 write_song demo.txt old.org; echo exit $?; } 2>&1 | cat >&2",
         0, "Couldn't write to old.org\nexit 1", "old.org"},
        {"a bank on a full disk",
         "{ trap '' XFSZ; prlimit --fsize=1000 make_waveforms waves.txt old.dat; echo exit $?; } 2>&1 | cat >&2", 0,
         "Couldn't write to old.dat\nexit 1", "old.dat"},
        {"closed standard streams", "write_song demo.txt new.org 1>&- 2>&-", 0, "", "demo.txt"},
    };
    const std::string path = "PATH=" + shell_quote(ZEMBROL_BIN_DIR) + ":$PATH; ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept = read_text(dir.file(c.kept));
        const std::set<std::string> before = [&] {
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path))
                names.insert(entry.path().filename().string());
            return names;
        }();
        const CommandRun run = run_shell(path + c.line, dir.path.string());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(read_text(dir.file(c.kept)), kept);
        std::set<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            after.insert(entry.path().filename().string());
        if (c.status == 0 && c.line.find("new.org") != std::string::npos) {
            after.erase("new.org");
            Song song;
            read_song(song, dir.file("new.org"));
        }
        EXPECT_EQ(after, before) << "a file is left";
    }
}
