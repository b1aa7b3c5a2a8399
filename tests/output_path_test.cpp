// Where zembrol-render's outputs go, judged by what a path resolves to:
// every spelling of standard output and error is written where it stands
// (an append stays an append), a link anywhere on the way is followed only
// as the kernel's protected_symlinks rule would, a song is never written
// over however it is reached (descriptors included), a replaced file keeps
// its owner, and closed standard descriptors never let a report line into
// an export. Run as root and, where the test can make one, as an
// unprivileged user of its own.
#include "support/files.h"
#include "support/process.h"
#include "support/render_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A user of the test's own, made when the test runs as root and removed
// with it; absent (uid 0) otherwise.
struct TestUser {
    std::string name = "zembrol-t" + std::to_string(getpid());
    uid_t uid = 0;
    gid_t gid = 0;

    TestUser()
    {
        if (geteuid() != 0)
            return;
        // Tests running at once may hold the password file's lock: retried.
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name;
        bool added = false;
        for (int tries = 0; tries < 20 && !added; ++tries) {
            added = run_shell(add).status == 0;
            if (!added)
                usleep(100000);
        }
        if (!added)
            return;
        if (const passwd* entry = getpwnam(name.c_str())) {
            uid = entry->pw_uid;
            gid = entry->pw_gid;
        }
    }
    ~TestUser()
    {
        for (int tries = 0; uid != 0 && tries < 20 && getpwnam(name.c_str()) != nullptr; ++tries) {
            if (run_shell("userdel " + name + " 2>/dev/null").status != 0)
                usleep(100000);
        }
    }
    // A command line run as this user.
    std::string as(const std::string& line) const
    {
        return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups " +
               line;
    }
};

// The working folder and everything the command needs, readable by any
// user: the program and the data are copied in.
struct PathRun {
    RenderRun render;
    const fs::path& work = render.work;
    std::string program = (render.work / "zembrol-render").string();
    std::vector<uint8_t> reference;  // the song's export, as raw

    explicit PathRun(const TestSong& data = RenderRun::simple_song()) : render(data)
    {
        fs::remove(work / "data" / "Sound");
        fs::copy(ZEMBROL_SOURCE_DIR "/data/Sound", work / "data" / "Sound");
        fs::remove(work / "data" / "Wave100.dat");
        fs::copy_file(ZEMBROL_SOURCE_DIR "/data/Wave100.dat", work / "data" / "Wave100.dat");
        fs::copy_file(program_path("zembrol-render"), program);
        for (fs::path folder = work; folder != folder.parent_path(); folder = folder.parent_path())
            if (folder.string().rfind(testing::TempDir(), 0) == 0)
                chmod(folder.c_str(), 0755);
        EXPECT_EQ(run("song.org -o reference.raw").status, 0);
        reference = read_file((work / "reference.raw").string());
        fs::remove(work / "reference.raw");
    }

    // The command in the working folder; line holds its arguments and any
    // redirections; prefix goes in front (another user).
    CommandRun run(const std::string& line, const std::string& prefix = "") const
    {
        return run_shell(prefix + " " + shell_quote(program) + " --data data " + line, work.string());
    }
};

}  // namespace

// Every name for standard output or error is that descriptor's file: the
// export is appended after what the file held ("LOG"), never renamed over
// it, as the plain redirection does.
TEST(OutputPaths, EverySpellingOfStandardOutputAndErrorIsWrittenWhereItStands)
{
    PathRun run;
    fs::create_symlink("/dev/stdout", run.work / "my_stdout");
    fs::create_directory(run.work / "links");
    fs::create_symlink("../my_stdout", run.work / "links" / "out");
    const struct {
        const char* output;
        bool error;  // standard error's spellings: log is descriptor 2
    } cases[] = {
        {"-", false},
        {"/dev/stdout", false},
        {"//dev/stdout", false},
        {"/dev/./stdout", false},
        {"/dev//stdout", false},
        {"/dev/../dev/stdout", false},
        {"/proc/self/fd/1", false},
        {"/proc/thread-self/fd/1", false},
        {"/dev/fd/1", false},
        {"my_stdout", false},
        {"links/out", false},
        {"/dev/stderr", true},
        {"/proc/self/fd/2", true},
    };
    TestUser user;
    for (bool unprivileged : {false, true}) {
        if (unprivileged && user.uid == 0) {
            std::printf("(the rows as an unprivileged user need root to make one: skipped)\n");
            continue;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.output) + (unprivileged ? ", unprivileged" : ", root"));
            write_text((run.work / "log").string(), "LOG");
            if (unprivileged)
                chown((run.work / "log").c_str(), user.uid, user.gid);
            const std::string redirect = c.error ? " 2>>log >/dev/null" : " >>log 2>/dev/null";
            const CommandRun result =
                run.run("song.org -o " + shell_quote(c.output) + redirect, unprivileged ? user.as("") : "");
            EXPECT_EQ(result.status, 0);
            std::vector<uint8_t> expected = {'L', 'O', 'G'};
            expected.insert(expected.end(), run.reference.begin(), run.reference.end());
            const std::vector<uint8_t> log = read_file((run.work / "log").string());
            EXPECT_EQ(log.size(), expected.size());
            EXPECT_TRUE(log == expected) << "the redirected file was replaced or written over";
        }
    }
}

// A link at any component of the path is followed only as the kernel would:
// another user's link in a sticky world-writable folder is refused, whether
// it stands for the file, a folder on the way, --output-dir or --stems, and
// the file it leads to is untouched; one's own links anywhere are followed.
// A song is never written over, however reached: by a link, by
// /dev/stdout, by the descriptor "-" stands for. A file replaced keeps its
// owner.
TEST(OutputPaths, LinksAtEveryComponentAndTheSongsOfTheRun)
{
    PathRun run;
    TestUser user;
    const fs::path& work = run.work;
    // Another user's territory: a folder holding a private file.
    fs::create_directory(work / "victim");
    write_text((work / "victim" / "x.raw").string(), "private");
    chmod((work / "victim" / "x.raw").c_str(), 0600);
    // One's own links: a folder link and a file link, followed.
    fs::create_directory(work / "real");
    fs::create_directory_symlink("real", work / "mine");
    fs::create_symlink("real/own.raw", work / "own.raw");
    fs::create_symlink("song.org", work / "song_link.org");

    struct Case {
        const char* what;
        std::string arguments;
        int status;
        std::string message;  // in standard error
        std::string written;  // a file that then holds the export ("" none)
    };
    const auto rows = [](const std::string& shared) {
        return std::vector<Case>{
            {"a planted folder link on the way", "song.org -o " + shared + "/album/x.raw", 1,
             "Refusing to follow the link " + shared + "/album/x.raw", ""},
            {"a planted link as --output-dir", "song.org --output-dir " + shared + "/album", 1,
             "Refusing to follow the link", ""},
            {"a planted link as --stems", "song.org --stems " + shared + "/album", 1, "Refusing to follow the link",
             ""},
            {"a planted link as the file", "song.org -o " + shared + "/file.raw", 1,
             "Refusing to follow the link " + shared + "/file.raw", ""},
            {"one's own folder link", "song.org -o mine/x.raw", 0, "", "real/x.raw"},
            {"one's own file link", "song.org -o own.raw", 0, "", "real/own.raw"},
            {"the song through a link", "song.org -o song_link.org", 1, "Refusing to overwrite the song song.org", ""},
            {"the song through /dev/stdout", "song.org -o /dev/stdout 1<>song.org", 1,
             "Refusing to overwrite the song song.org", ""},
            {"the song as the descriptor of -", "song.org -o - 1<>song.org", 1,
             "Refusing to overwrite the song song.org", ""},
            {"the song through /proc/self/fd", "song.org -o /proc/self/fd/5 5<>song.org", 1,
             "Refusing to overwrite the song song.org", ""},
        };
    };
    const std::vector<uint8_t> song = read_file((work / "song.org").string());
    for (bool unprivileged : {false, true}) {
        if (unprivileged && user.uid == 0) {
            std::printf("(the rows as an unprivileged user need root to make one: skipped)\n");
            continue;
        }
        // Sticky and world-writable; the planted links belong to someone
        // who neither runs the command nor owns the folder: as root, the
        // test's user plants them in root's folder; as the user, root
        // plants them in the user's folder.
        const std::string shared = unprivileged ? "user_shared" : "root_shared";
        fs::create_directory(work / shared);
        chmod((work / shared).c_str(), 01777);
        fs::create_directory_symlink(fs::absolute(work / "victim"), work / shared / "album");
        fs::create_symlink(fs::absolute(work / "victim" / "x.raw"), work / shared / "file.raw");
        if (unprivileged) {
            chown((work / shared).c_str(), user.uid, user.gid);
            for (const char* name : {"real", "."})
                chown((work / name).c_str(), user.uid, user.gid);
            chown((work / "song.org").c_str(), user.uid, user.gid);
        } else if (user.uid != 0) {
            for (const char* name : {"album", "file.raw"})
                lchown((work / shared / name).c_str(), user.uid, user.gid);
        } else {
            std::printf("(a link of another user's needs root: the planted rows are skipped)\n");
        }
        for (const Case& c : rows(shared)) {
            if (!unprivileged && user.uid == 0 && contains(c.what, "planted"))
                continue;
            SCOPED_TRACE(std::string(c.what) + (unprivileged ? ", unprivileged" : ", root"));
            const CommandRun result = run.run(c.arguments, unprivileged ? user.as("") : "");
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_TRUE(contains(result.err, c.message)) << result.err;
            EXPECT_EQ(read_text((work / "victim" / "x.raw").string()), "private");
            EXPECT_TRUE(read_file((work / "song.org").string()) == song) << "the song was written over";
            if (!c.written.empty()) {
                EXPECT_TRUE(read_file((work / c.written).string()) == run.reference);
                fs::remove(work / c.written);
            }
        }
    }

    // Root replacing another user's file gives the new one that user's
    // owner, group and permissions.
    if (user.uid == 0)
        return;
    write_text((work / "theirs.raw").string(), "old");
    chown((work / "theirs.raw").c_str(), user.uid, user.gid);
    chmod((work / "theirs.raw").c_str(), 0640);
    ASSERT_EQ(run.run("song.org -o theirs.raw").status, 0);
    struct stat info;
    ASSERT_EQ(stat((work / "theirs.raw").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid);
    EXPECT_EQ(info.st_gid, user.gid);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_TRUE(read_file((work / "theirs.raw").string()) == run.reference);
}

// With standard output and error closed, a batch's report lines have
// nowhere to go and land in no export: every file is exactly the song's
// export, and the playlist only the playlist. Forty songs of some 280 KB,
// four at a time, with a missing one every eighth: its message (standard
// error is unbuffered) comes while other songs' files are open.
TEST(OutputPaths, ClosedStandardDescriptorsKeepReportsOutOfTheExports)
{
    TestSong data = RenderRun::simple_song();
    data.step_ms = 100;
    data.loop_end = 8;
    PathRun run(data);
    std::string songs;
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        fs::copy_file(run.work / "song.org", run.work / ("s" + std::to_string(i) + ".org"));
        songs += " s" + std::to_string(i) + ".org" + (i % 8 == 3 ? " missing" + std::to_string(i) + ".org" : "");
    }
    const CommandRun result =
        run.run(songs + " --jobs 4 --output-dir out --playlist list.m3u8 1>&- 2>&- 0<&-");
    EXPECT_EQ(result.status, 1) << "the missing songs fail";
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(read_file((run.work / "out" / ("s" + std::to_string(i) + ".raw")).string()) == run.reference)
            << "a report line or another song's bytes inside the export";
    }
    const std::string list = read_text((run.work / "list.m3u8").string());
    EXPECT_FALSE(contains(list, "Wrote") || contains(list, "missing")) << list;
    EXPECT_EQ(list.rfind("#EXTM3U\n", 0), 0u) << list;
}

// A playlist that would land on one of the run's own exports (or on its
// loop description), however spelled, is refused before anything is
// written: neither file appears.
TEST(OutputPaths, APlaylistNeverTakesTheNameOfAnExport)
{
    PathRun run;
    fs::create_directory(run.work / "out");
    fs::create_symlink("out/song.raw", run.work / "list_link");
    const struct {
        const char* arguments;
        const char* playlist;
    } cases[] = {
        {"song.org -o x.raw --playlist x.raw", "x.raw"},
        {"song.org -o x.raw --playlist ./x.raw", "./x.raw"},
        {"song.org --output-dir out --playlist list_link", "list_link"},
        {"song.org --output-dir out --playlist out//song.raw", "out//song.raw"},
        {"song.org --loop-points -o x.wav --playlist x.loop.json", "x.loop.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::set<std::string> before = run.render.names();
        const CommandRun result = run.run(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, std::string("Refusing to write the playlist ") + c.playlist)) << result.err;
        EXPECT_EQ(run.render.names(), before);
        EXPECT_TRUE(fs::is_empty(run.work / "out"));
    }
}

// Names are bytes: a song, a data folder and an output named in Latin-1
// work as any others; --info --json stays valid UTF-8 JSON (U+FFFD in the
// text, the name's own bytes beside it); a FLAC's title made from such a
// name is UTF-8; a tag given in another encoding is refused with a message.
TEST(OutputPaths, NamesThatAreNotUtf8)
{
    PathRun run;
    const std::string latin = "caf\xe9";  // "café" in Latin-1
    fs::copy_file(run.work / "song.org", run.work / (latin + ".org"));
    fs::create_directory(run.work / (latin + "-data"));
    fs::copy(run.work / "data", run.work / (latin + "-data"), fs::copy_options::recursive);
    const std::vector<int> name_bytes = {'c', 'a', 'f', 0xe9, '.', 'o', 'r', 'g'};

    const CommandRun info = run.run(shell_quote(latin + ".org") + " --info --json");
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json report = nlohmann::json::parse(info.out);  // throws on bytes that aren't UTF-8
    EXPECT_EQ(report["songs"][0]["path"], "caf\xef\xbf\xbd.org");
    EXPECT_EQ(report["songs"][0]["path_bytes"].get<std::vector<int>>(), name_bytes);

    const std::string environment = "ZEMBROL_DATA=" + shell_quote((run.work / (latin + "-data")).string());
    const CommandRun places =
        run_shell(environment + " " + shell_quote(run.program) + " --info --json", run.work.string());
    ASSERT_EQ(places.status, 0) << places.err;
    const nlohmann::json data = nlohmann::json::parse(places.out);
    EXPECT_EQ(data["data_place"], "ZEMBROL_DATA") << places.out;
    EXPECT_TRUE(data.contains("data_folder_bytes")) << places.out;
    const CommandRun rendered = run_shell(environment + " " + shell_quote(run.program) + " song.org -o from_data.raw",
                                          run.work.string());
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_TRUE(read_file((run.work / "from_data.raw").string()) == run.reference);

    const CommandRun flac = run.run(shell_quote(latin + ".org") + " -f flac -o " + shell_quote(latin + ".flac"));
    EXPECT_EQ(flac.status, 0) << flac.err;
    const std::vector<uint8_t> file = read_file((run.work / (latin + ".flac")).string());
    const std::string bytes(file.begin(), file.end());
    EXPECT_TRUE(contains(bytes, "TITLE=caf\xef\xbf\xbd")) << "the title from the name, as UTF-8";

    const CommandRun tagged = run.run("song.org -f flac -o tagged.flac --tag " + shell_quote("ARTIST=" + latin));
    EXPECT_EQ(tagged.status, 2);
    EXPECT_TRUE(contains(tagged.err, "--tag: a value is UTF-8 text; ARTIST's is not")) << tagged.err;
    EXPECT_FALSE(fs::exists(run.work / "tagged.flac"));
}

// A name the folder can't take fails before any work: with --loop-points,
// the loop description's name (the export's stem + ".loop.json") is too
// long for a 251-byte stem, and that is said before the loop search, whose
// own failure (a song longer than --max-seconds) would otherwise come
// first. And a song whose name holds a line break is one playlist entry.
TEST(OutputPaths, NamesThatCantBeMadeOrListedPlainly)
{
    TestSong data = RenderRun::simple_song();
    data.step_ms = 1000;  // 4 s a pass: more than --max-seconds 1 lets the search run
    PathRun run(data);
    const std::string stem(251, 'n');
    const CommandRun long_name =
        run.run("song.org --loops 1 --loop-points --max-seconds 1 -f wav -o " + stem + ".wav");
    EXPECT_EQ(long_name.status, 1);
    EXPECT_EQ(long_name.err, "Couldn't open " + stem + ".loop.json\n");

    fs::copy_file(run.work / "song.org", run.work / "two\nlines.org");
    const CommandRun listed =
        run.run(shell_quote("two\nlines.org") + " song.org --output-dir out --playlist list.m3u8");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string list = read_text((run.work / "list.m3u8").string());
    const std::string uri = "file://" + fs::canonical(run.work).string() + "/out/two%0Alines.raw";
    EXPECT_EQ(list, "#EXTM3U\n#EXTINF:8,two lines\n" + uri + "\n#EXTINF:8,song\nout/song.raw\n");
}
