// zembrol-render's plan: command lines to what each song's engine is set to
// and the files it writes, and the rules between options to their one-line
// usage errors. Nothing is read or written: the plan is made before that.
#include "app/render/export_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds both results of one parse: plan_from_command_line returns the outcome and fills the plan
// through its last argument, so a test can check the outcome first and then read the plan that
// belongs to it.
struct Planned {
    OptionsOutcome outcome;
    ExportPlan plan;
};

// Takes the list by value because the program name has to go in front of it: the parse works on a
// copy, and a table row keeps its words as written.
Planned plan_of(std::vector<const char*> words)
{
    // The first word is where main's argv holds the program name, so a test lists just what
    // follows it. An empty list still gives a count of 1, which is how the row expecting "SONG is
    // required" reaches the parser.
    words.insert(words.begin(), "zembrol-render");
    Planned planned;
    // No null pointer follows the last word, as one does in main's argv, so the count is the sole
    // bound on what may be read.
    planned.outcome = plan_from_command_line(static_cast<int>(words.size()), words.data(), planned.plan);
    return planned;
}

// "mix export.raw", "stem st/a-m1.wav", ...: an output as the table says it.
std::string shown(const PlannedOutput& output)
{
    // Indexed by the role's number, so the names must stand in the order of the enumerators,
    // counted from 0. A role added to the enum needs its name at the same place here, or later
    // roles get the wrong name or an index past the end.
    static const char* const roles[] = {"mix", "stem", "intro", "loop", "loop_description", "midi", "device"};
    // An output without a path shows its role with no trailing space, as "device" does when a song
    // is played. Standard output does have a path, so it shows as "mix -".
    return std::string(roles[static_cast<int>(output.role)]) + (output.path.empty() ? "" : " " + output.path);
}

// Keeps the plan's order, so comparing two lists also checks that the mix comes before the stems
// and the intro before the loop.
std::vector<std::string> shown_outputs(const SongPlan& song)
{
    std::vector<std::string> outputs;
    for (const PlannedOutput& output : song.outputs)
        outputs.push_back(shown(output));
    return outputs;
}

// The longest export, in frames, when --max-seconds is not given: 158760000 at 44100 Hz. Widening
// 3600 first makes the product 64-bit, whatever the rate.
constexpr int64_t hour_at(int rate) { return int64_t{3600} * rate; }

}  // namespace

TEST(ExportPlan, OptionsBecomeSettingsAndOutputs)
{
    struct Case {
        std::vector<const char*> words;
        RunKind kind;
        // In the mask, bits 0 to 7 are m1 to m8 and bits 8 to 15 are d1 to d8. Soloing m1-m3 and
        // d2 sets bits 0, 1, 2 and 9, which is 0x0207; muting m2 then clears bit 1 and leaves
        // 0x0205. Muting d1-d8 alone leaves 0x00FF.
        EngineSettings engine;                 // rate, mask, loops, fade, longest
        std::vector<std::string> first_song;   // its outputs, in order
    };
    // The name in a pattern drops the folder and the last extension, so dir/a.b.org becomes a.b,
    // and FLAC in capitals still gives the extension flac. Without -o the file is export.raw even
    // for mid. The mid row asks for a 2 second fade but expects 0 fade frames, since notes cannot
    // fade.
    const Case cases[] = {
        {{"a.org"}, RunKind::export_songs, {44100, 0xFFFF, 1, 0, hour_at(44100)}, {"mix export.raw"}},
        {{"dir/a.b.org", "--loops=3", "--fade", "2.5", "--solo", "m1-m3,d2", "--mute=m2", "-o",
          "x/{name}-{loops}.{ext}", "-f", "FLAC"},
         RunKind::export_songs,
         {44100, 0x0205, 3, 110250, hour_at(44100)},
         {"mix x/a.b-3.flac"}},
        // Every count is at the export's rate.
        {{"a.org", "--sample-rate", "48000", "--fade", "1", "--max-seconds", "10", "-o", "a.wav"},
         RunKind::export_songs,
         {48000, 0xFFFF, 1, 48000, 480000},
         {"mix a.wav"}},
        {{"a.org", "--stems", "st/", "-f", "wav", "--fade", "1"},
         RunKind::export_songs,
         {44100, 0xFFFF, 1, 44100, hour_at(44100)},
         {"mix st/a-mix.wav", "stem st/a-m1.wav", "stem st/a-m2.wav", "stem st/a-m3.wav", "stem st/a-m4.wav",
          "stem st/a-m5.wav", "stem st/a-m6.wav", "stem st/a-m7.wav", "stem st/a-m8.wav", "stem st/a-d1.wav",
          "stem st/a-d2.wav", "stem st/a-d3.wav", "stem st/a-d4.wav", "stem st/a-d5.wav", "stem st/a-d6.wav",
          "stem st/a-d7.wav", "stem st/a-d8.wav"}},
        // One pass of the loop after the intro, and no fade.
        {{"a.org", "--split-loop", "--loop-points", "--loops", "1", "-o", "m/a.flac"},
         RunKind::export_songs,
         {44100, 0xFFFF, 1, 0, hour_at(44100)},
         {"intro m/a-intro.flac", "loop m/a-loop.flac", "loop_description m/a.loop.json"}},
        // Standard output has nothing beside it to describe the loop in.
        {{"a.org", "--loop-points", "-o", "-", "-f", "wav"},
         RunKind::export_songs,
         {44100, 0xFFFF, 1, 0, hour_at(44100)},
         {"mix -"}},
        {{"a.org", "-f", "mid", "--fade", "2", "--loops", "0"},
         RunKind::export_songs,
         {44100, 0xFFFF, 0, 0, hour_at(44100)},
         {"midi export.raw"}},
        {{"a.org", "--play", "--fade", "1"}, RunKind::play, {44100, 0xFFFF, 1, 44100, hour_at(44100)}, {"device"}},
        {{"a.org", "--play", "-o", "a.ogg", "--mute", "d1-d8"},
         RunKind::play,
         {44100, 0x00FF, 1, 0, hour_at(44100)},
         {"device", "mix a.ogg"}},
        // A report counts at the engine's own rate, whatever the export's.
        {{"a.org", "--info", "--fade", "1", "--sample-rate", "48000", "--loops", "2"},
         RunKind::song_report,
         {44100, 0xFFFF, 2, 44100, hour_at(44100)},
         {}},
    };
    for (const Case& c : cases) {
        std::string line;
        // Rows have no names of their own, so the command line itself identifies a failing one. An
        // empty word shows up as two spaces in a row.
        for (const char* word : c.words)
            line += std::string(word) + " ";
        SCOPED_TRACE(line);
        const Planned planned = plan_of(c.words);
        // A failed parse leaves no plan worth comparing, so this ends the test at once and prints
        // the parser's message as the reason.
        ASSERT_TRUE(planned.outcome.proceed) << planned.outcome.err_text;
        const ExportPlan& plan = planned.plan;
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.engine.rate, c.engine.rate);
        EXPECT_EQ(plan.engine.track_mask, c.engine.track_mask);
        EXPECT_EQ(plan.engine.loop_count, c.engine.loop_count);
        // Seconds times the rate: 2.5 s at 44100 Hz is 110250 frames, and 1 s at 48000 Hz is
        // 48000.
        EXPECT_EQ(plan.engine.fade_frames, c.engine.fade_frames);
        EXPECT_EQ(plan.engine.most_frames, c.engine.most_frames);
        // Must hold before songs[0] is read below; an empty list would be indexed out of range.
        ASSERT_EQ(plan.songs.size(), 1u);
        EXPECT_EQ(shown_outputs(plan.songs[0]), c.first_song);
    }
}

TEST(ExportPlan, ABatchNumbersItsSongsAndSaysWhatItsFilesLeaveOut)
{
    // Two songs share one name pattern, so {n} and {name} have to tell their files apart. The
    // second song, b.org, becomes "02 b.aiff": its number is padded to two digits and {ext}
    // follows -f.
    const Planned batch = plan_of({"a.org", "b.org", "--output-dir", "out", "--name", "{n} {name}.{ext}", "-f", "aiff",
                                   "--tag", "album=Two", "--tag", "TITLE=Same", "--playlist", "p.m3u8", "-j", "3"});
    ASSERT_TRUE(batch.outcome.proceed) << batch.outcome.err_text;
    const ExportPlan& plan = batch.plan;
    ASSERT_EQ(plan.songs.size(), 2u);
    EXPECT_EQ(shown_outputs(plan.songs[1]), std::vector<std::string>{"mix out/02 b.aiff"});
    // Places in a batch count from 1, which leaves 0 free to mean a song exported alone, as
    // checked further down.
    EXPECT_EQ(plan.songs[0].track_number, 1);
    EXPECT_EQ(plan.songs[1].track_number, 2);
    // --tag's keys in capitals; TITLE given, so no default; each song's place.
    EXPECT_EQ(plan.songs[1].tags, (std::vector<std::string>{"ALBUM=Two", "TITLE=Same", "TRACKNUMBER=2"}));
    EXPECT_EQ(plan.new_folders, std::vector<std::string>{"out"});
    // The playlist's path stays as given: --output-dir moves the audio files into out, not the
    // list.
    EXPECT_EQ(plan.playlist_path, "p.m3u8");
    EXPECT_EQ(plan.jobs, 3);
    // Of the tags given: the defaults go where a file has room for them.
    EXPECT_EQ(plan.warnings, std::vector<std::string>{"zembrol-render: aiff files have no place for ALBUM: it is left out"});

    // Alone, a song has no place in a batch; its title is its name.
    const Planned alone = plan_of({"songs/Tune.org", "-f", "mid", "--fade", "3", "--normalize", "-16"});
    EXPECT_FALSE(alone.outcome.proceed);  // --normalize scales a mix
    // The same command without --normalize is accepted: a fade that mid cannot hold costs a
    // warning, while --normalize stops the run.
    const Planned notes = plan_of({"songs/Tune.org", "-f", "mid", "--fade", "3"});
    ASSERT_TRUE(notes.outcome.proceed);
    EXPECT_EQ(notes.plan.songs[0].track_number, 0);
    // The default title is the file name without its folder and extension. There is no
    // TRACKNUMBER, since the song's place is 0.
    EXPECT_EQ(notes.plan.songs[0].tags, std::vector<std::string>{"TITLE=Tune"});
    EXPECT_EQ(notes.plan.warnings,
              std::vector<std::string>{"zembrol-render: mid files hold notes, not a fade: --fade is left out"});

    // Played without -o, nothing is written, so nothing is said of files.
    const Planned played = plan_of({"a.org", "--play", "-f", "aiff", "--tag", "ALBUM=x"});
    ASSERT_TRUE(played.outcome.proceed);
    EXPECT_TRUE(played.plan.warnings.empty());
    // The device is the one output here, and it does not count as a file.
    EXPECT_FALSE(writes_files(played.plan.songs[0]));

    // The word after --normalize or --true-peak is taken as its value even though it starts with a
    // dash.
    const Planned normalized = plan_of({"a.org", "--normalize", "-16", "--true-peak", "-2", "-o", "a.flac"});
    ASSERT_TRUE(normalized.outcome.proceed);
    EXPECT_TRUE(normalized.plan.normalize.on);
    // Exact comparison works because -16 and -2 have exact binary forms; a value such as -16.1
    // would rest on how the text is rounded.
    EXPECT_EQ(normalized.plan.normalize.target_lufs, -16.0);
    EXPECT_EQ(normalized.plan.normalize.ceiling_dbtp, -2.0);
    EXPECT_FALSE(plan_of({"a.org", "-o", "a.flac"}).plan.normalize.on);

    // --version does not hide a malformed value: "x" is no loop count, so the run still ends with
    // status 2.
    EXPECT_EQ(plan_of({"--version", "--loops", "x"}).outcome.exit_status, 2);
    // The empty folder that is an error for an export passes here, so --version is settled before
    // the rules between options are applied.
    EXPECT_EQ(plan_of({"--version", "--stems", ""}).plan.kind, RunKind::version);
    // Without a song, --info is accepted when --json joins it and asks for the data report; the
    // earlier table shows --info with a song giving a song report.
    EXPECT_EQ(plan_of({"--info", "--json"}).plan.kind, RunKind::data_report);
}

// Each rule between options, broken alone, gives its own line; where two
// are broken, the first in the order of the checks.
TEST(ExportPlan, ConflictsAreOneLineUsageErrors)
{
    struct Case {
        std::vector<const char*> words;
        const char* message;  // between "zembrol-render: " and " (see zembrol-render --help)"
    };
    // Messages show values as parsed, not as typed: tag keys appear in capitals, and an export
    // with no -f or -o counts as raw. The row with both --json and an empty --stems fixes the
    // order of checks, since each is an error by itself. A change of that order can therefore
    // break a row whose own rule is untouched.
    const Case cases[] = {
        {{"a.org", "--json"}, "--json: goes with --info"},
        {{"a.org", "--json", "--stems", ""}, "--json: goes with --info"},
        {{}, "SONG is required"},
        {{"a.org", "--stems", "s", "-o", "x.raw"}, "--stems: writes its own files; leave out --output and --output-dir"},
        {{"a.org", "--name", "x"}, "--name: names files inside --output-dir; give that too"},
        {{"a.org", "-o", ""}, "--output: needs a file name"},
        {{"a.org", "b.org", "--stems", ""}, "--stems: needs a folder"},
        {{"a.org", "--output-dir", ""}, "--output-dir: needs a folder"},
        {{"a.org", "--format", "opus"}, "--format: takes raw, wav, aiff, flac, ogg, mp3 or mid, not 'opus'"},
        {{"a.org", "--quality", "5"}, "--quality: only ogg and mp3 have a quality; this export is raw"},
        {{"a.org", "--split-loop", "--play", "-o", "a.wav"}, "--split-loop: can't be joined with --play"},
        {{"a.org", "--split-loop", "--stems", "s", "-f", "wav"}, "--split-loop: can't be joined with --stems"},
        {{"a.org", "--split-loop", "--loops", "2", "-o", "a.wav"},
         "--split-loop: writes one pass of the loop after the intro; leave out --fade, and --loops or give it as 1"},
        {{"a.org", "--split-loop", "-o", "-"}, "--split-loop: writes two files; give --output a file name"},
        {{"a.org", "--loop-points", "-o", "a.mp3"},
         "--loop-points: mp3 adds silence before the audio, so its loop can't be seamless; choose wav, flac or ogg"},
        {{"a.org", "--loop-points", "-o", "a.aiff"},
         "--loop-points: only wav, flac and ogg files can say where their loop is; this export is aiff"},
        {{"a.org", "--loop-points", "--loops", "0", "-o", "a.wav"},
         "--loop-points: the file holds the intro and the loop; --loops must be 1 or more"},
        {{"a.org", "-f", "mid", "--stems", "s"}, "-f mid: writes the song's notes as one file; can't be joined with --stems"},
        {{"a.org", "--tag", "ab~c=1"}, "--tag: a key is printable ASCII without '=': AB~c"},
        {{"a.org", "--tag", "abc"}, "--tag: give KEY=VALUE, e.g. --tag ARTIST=Someone; not abc"},
        {{"a.org", "--tag", "a=x\ny"}, "--tag: a value is one line: A"},
        {{"a.org", "--tag", "a=\xff"}, "--tag: a value is UTF-8 text; A's is not"},
        {{"a.org", "--sample-rate", "48000", "--stems", "s"},
         "--sample-rate: can't be joined with --stems, which stays at 44100 Hz"},
        {{"a.org", "--sample-rate", "48000", "--play"}, "--sample-rate: can't be joined with --play, which stays at 44100 Hz"},
        {{"a.org", "--sample-rate", "44000", "-o", "a.mp3"},
         "--sample-rate: an MP3 file holds 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz"},
        {{"a.org", "--true-peak", "-2"}, "--true-peak: the ceiling of --normalize; give --normalize too"},
        {{"a.org", "--normalize", "-16", "-f", "mid"}, "--normalize: scales the mix; can't be joined with -f mid"},
        {{"a.org", "--replaygain", "-o", "a.wav"},
         "--replaygain: tags the mix of flac, ogg and mp3 files; this export is wav"},
        {{"a.org", "--replaygain", "--stems", "s", "-f", "flac"},
         "--replaygain: tags the mix of flac, ogg and mp3 files; this export is stems"},
        {{"a.org", "--album", "-o", "a.flac"}, "--album: the album's ReplayGain beside each track's; give --replaygain too"},
        {{"a.org", "--album", "--replaygain", "--play", "-o", "a.flac"},
         "--album: measures a batch of files; can't be joined with --play"},
        {{"a.org", "-f", "mid", "--tag", "A=b"}, "--tag: audio files hold tags; a MIDI file has only its track names"},
        {{"a.org", "--playlist", "p.m3u8", "-o", "-"},
         "--playlist: lists the audio files of a batch; give it a file name, and no --play, --stems, --split-loop, mid "
         "or standard output"},
        {{"a.org", "b.org", "--play"}, "--play: plays one song at a time"},
        {{"a.org", "--play", "--stems", "s"}, "--play: can't be joined with --stems"},
        {{"a.org", "b.org"}, "--output: several songs need {name} in the file name, or --output-dir"},
        {{"a.org", "b.org", "--output-dir", "d", "--name", "x.raw"},
         "--name: several songs get the same file name; put {name} in it"},
        {{"a.org", "--mute", "m9"}, "--mute: 'm9' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const char* word : c.words)
            line += std::string(word) + " ";
        SCOPED_TRACE(line);
        const Planned planned = plan_of(c.words);
        EXPECT_FALSE(planned.outcome.proceed);
        EXPECT_EQ(planned.outcome.exit_status, 2);
        // Usage errors go to the error text alone, so output piped to another program stays empty.
        EXPECT_EQ(planned.outcome.out_text, "");
        // Compares the whole text, line end included, so a second message or a missing hint fails
        // as surely as a wrong one.
        EXPECT_EQ(planned.outcome.err_text,
                  std::string("zembrol-render: ") + c.message + " (see zembrol-render --help)\n");
    }
}
