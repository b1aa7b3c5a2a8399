// --tag: the tags each format holds, read back by each format's own tools
// (metaflac, vorbiscomment) or ffprobe, and the audio left as it was.
#include "app/render/render_options.h"
#include "support/audio_oracle.h"
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// "NAME=value" lines (ffprobe's "TAG:name=value"), names in capitals.
std::map<std::string, std::string> tag_lines(const std::string& text)
{
    std::map<std::string, std::string> tags;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("TAG:", 0) == 0)
            line = line.substr(4);
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        tags[name] = line.substr(equals + 1);
    }
    return tags;
}

std::map<std::string, std::string> read_tags(const std::string& path, const std::string& format)
{
    if (format == "flac")
        return tag_lines(run_command({"metaflac", "--export-tags-to=-", path}).out);
    if (format == "ogg")
        return tag_lines(run_command({"vorbiscomment", "-l", path}).out);
    return tag_lines(
        run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", path}).out);
}

// The frames a file decodes to, as 16-bit stereo.
std::string decoded(const std::string& path)
{
    return run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-ar", "44100", "-"}).out;
}

}  // namespace

// Each format keeps what it has a place for: FLAC, Ogg and MP3 every name
// (MP3's own frames, or user text frames), WAV's LIST/INFO and AIFF's text
// chunks their fixed few. TITLE is the song's name unless given.
TEST(Tags, EachFormatHoldsTheTagsItHasAPlaceFor)
{
    ASSERT_TRUE(tool_found("metaflac") && tool_found("vorbiscomment") && tool_found("ffprobe"));
    RenderRun run;
    struct Case {
        const char* format;
        std::map<std::string, std::string> expected;  // as the reader names them
        bool custom;                                  // MOOD kept
        const char* left_out;                         // what the warning names; "": no warning
    };
    // A whole date: an MP3's year frame holds four digits, so the day goes
    // to a frame of its own and readers show the date whole.
    const std::string artist = "Ünïcode Ørchestra";
    const std::vector<Case> cases = {
        {"flac", {{"TITLE", "song"}, {"ARTIST", artist}, {"COMMENT", "a note"}, {"DATE", "2026-05-01"}}, true, ""},
        {"ogg", {{"TITLE", "song"}, {"ARTIST", artist}, {"COMMENT", "a note"}, {"DATE", "2026-05-01"}}, true, ""},
        {"mp3", {{"TITLE", "song"}, {"ARTIST", artist}, {"COMMENT", "a note"}, {"DATE", "2026-05-01"}}, true, ""},
        {"wav", {{"TITLE", "song"}, {"ARTIST", artist}, {"COMMENT", "a note"}, {"DATE", "2026-05-01"}}, false,
         "wav files have no place for MOOD: it is left out"},
        {"aiff", {{"TITLE", "song"}, {"AUTHOR", artist}, {"COMMENT", "a note"}}, false,
         "aiff files have no place for DATE, MOOD: they are left out"},
        {"raw", {}, false, "raw files have no place for ARTIST, COMMENT, DATE, MOOD: they are left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string name = std::string("tagged.") + c.format;
        const CommandRun rendered = run.run("song.org --tag 'artist=" + artist +
                                            "' --tag 'COMMENT=a note' --tag DATE=2026-05-01 --tag MOOD=calm -o " + name);
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        if (*c.left_out == '\0')
            EXPECT_EQ(rendered.err.find("no place"), std::string::npos) << rendered.err;
        else
            EXPECT_EQ(rendered.err, std::string("zembrol-render: ") + c.left_out + "\n");
        if (std::string(c.format) == "raw")
            continue;
        const std::map<std::string, std::string> tags = read_tags((run.work / name).string(), c.format);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(tags.count(key) ? tags.at(key) : "(none)", value) << key;
        EXPECT_EQ(tags.count("MOOD") ? tags.at("MOOD") : "", c.custom ? "calm" : "");
    }
    // A year alone stays a year; text that is no date is kept whole.
    for (const char* date : {"2026", "late 2026"}) {
        ASSERT_EQ(run.run(std::string("song.org --tag 'DATE=") + date + "' -o dated.mp3").status, 0);
        const std::map<std::string, std::string> tags = read_tags((run.work / "dated.mp3").string(), "mp3");
        EXPECT_EQ(tags.count("DATE") ? tags.at("DATE") : "(none)", date);
    }

    // The tags change no frame: an MP3's tag goes in front of the LAME
    // header, which still trims the encoder's delay to the song's length.
    ASSERT_EQ(run.run("song.org -o plain.mp3").status, 0);
    ASSERT_EQ(run.run("song.org -o plain.raw").status, 0);
    const std::vector<uint8_t> raw = read_file((run.work / "plain.raw").string());
    const std::string plain(raw.begin(), raw.end());
    const std::string tagged = decoded((run.work / "tagged.mp3").string());
    EXPECT_EQ(tagged.size(), plain.size());
    EXPECT_TRUE(tagged == decoded((run.work / "plain.mp3").string()));
    for (const char* lossless : {"tagged.flac", "tagged.wav", "tagged.aiff"})
        EXPECT_TRUE(decoded((run.work / lossless).string()) == plain) << lossless;
}

// A setting a format has no place for is said in one line, and the export
// goes on; where the format holds it, nothing is said.
TEST(Tags, ASettingAFormatDropsIsSaidOnce)
{
    RenderRun run;
    struct Case {
        const char* arguments;
        const char* warning;  // "": none
    };
    const Case cases[] = {
        {"-f mid --fade 1 -o faded.mid", "zembrol-render: mid files hold notes, not a fade: --fade is left out\n"},
        {"-f mid -o plain.mid", ""},
        {"--fade 1 -o faded.wav", ""},
        {"--fade 1 -o faded.flac", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun rendered = run.run(std::string("song.org ") + c.arguments);
        EXPECT_EQ(rendered.status, 0) << rendered.err;
        EXPECT_EQ(rendered.err, c.warning);
    }
}

// A batch numbers its songs in the order given; --tag TITLE and
// TRACKNUMBER win over those defaults; a malformed tag, ReplayGain
// where no tag of it fits, and --album without --replaygain or with --play
// are refused.
TEST(Tags, ABatchIsNumberedInOrderAndGivenTagsWin)
{
    ASSERT_TRUE(tool_found("metaflac"));
    RenderRun run;
    for (const char* name : {"a.org", "b.org"})
        std::filesystem::copy_file(run.work / "song.org", run.work / name);
    ASSERT_EQ(run.run("b.org a.org --output-dir out -f flac --tag ALBUM=Set").status, 0);
    const auto b = read_tags((run.work / "out" / "b.flac").string(), "flac");
    const auto a = read_tags((run.work / "out" / "a.flac").string(), "flac");
    EXPECT_EQ(b.at("TRACKNUMBER"), "1");
    EXPECT_EQ(a.at("TRACKNUMBER"), "2");
    EXPECT_EQ(a.at("TITLE"), "a");
    EXPECT_EQ(a.at("ALBUM"), "Set");

    ASSERT_EQ(run.run("song.org --tag TITLE=Harbour --tag TRACKNUMBER=7 --loop-points -o given.flac").status, 0);
    const auto given = read_tags((run.work / "given.flac").string(), "flac");
    EXPECT_EQ(given.at("TITLE"), "Harbour");
    EXPECT_EQ(given.at("TRACKNUMBER"), "7");
    EXPECT_EQ(given.count("LOOPSTART"), 1u) << "the loop's comments stay beside the tags";

    for (const char* wrong : {"--tag =x -o x.flac", "--tag NOVALUE -o x.flac", "--tag A=b -f mid -o x.mid",
                          "--replaygain -o x.wav", "--replaygain --stems stems -f flac",
                          "--true-peak -3 -o x.flac", "--normalize -16 --stems stems -f flac",
                          "--album -o x.flac", "--replaygain --album --play -o x.flac"}) {
        const CommandRun refused = run.run(std::string("song.org ") + wrong);
        EXPECT_EQ(refused.status, 2) << wrong;
        EXPECT_TRUE(refused.err.find("--tag") != std::string::npos ||
                    refused.err.find("--replaygain") != std::string::npos ||
                    refused.err.find("--album") != std::string::npos ||
                    refused.err.find("--true-peak") != std::string::npos ||
                    refused.err.find("--normalize") != std::string::npos)
            << refused.err;
    }
}

// A WAV keeps long tags whole up to the bound, and tags beyond it are
// refused before anything is written: libsndfile would write a broken LIST
// chunk there, and every tag, the title too, would be lost.
TEST(Tags, LongTagsAreKeptWholeOrRefused)
{
    RenderRun run;
    const std::string comment(most_sound_tag_bytes - 200, 'c');
    const CommandRun kept = run.run("song.org -f wav -o long.wav --tag ARTIST=Me --tag COMMENT=" + comment);
    ASSERT_EQ(kept.status, 0) << kept.err;
    const std::map<std::string, std::string> tags = read_tags((run.work / "long.wav").string(), "wav");
    EXPECT_EQ(tags.count("TITLE") == 1 ? tags.at("TITLE") : "", "song");
    EXPECT_EQ(tags.count("ARTIST") == 1 ? tags.at("ARTIST") : "", "Me");
    EXPECT_EQ(tags.count("COMMENT") == 1 ? tags.at("COMMENT").size() : 0u, comment.size());

    for (const char* format : {"wav", "aiff"}) {
        SCOPED_TRACE(format);
        const std::string too_long(most_sound_tag_bytes, 'c');
        const CommandRun refused =
            run.run(std::string("song.org -f ") + format + " -o refused." + format + " --tag COMMENT=" + too_long);
        EXPECT_EQ(refused.status, 2);
        EXPECT_TRUE(refused.err.find("--tag: a WAV or AIFF file holds at most 32768 bytes of tags; these take 32776") !=
                    std::string::npos)
            << refused.err;
        EXPECT_FALSE(std::filesystem::exists(run.work / (std::string("refused.") + format)));
    }
}
