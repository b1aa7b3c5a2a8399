// zembrol-render finding its data as a process: an installed copy under a
// prefix of its own run from an empty folder, each place of the lookup
// alone and two at once, and the failures naming the path tried.
#include "support/files.h"
#include "support/process.h"
#include "zembrol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A copy of zembrol-render installed as cmake --install lays it out, under
// a prefix in the test's scratch folder, with an empty working folder and
// folders for the other places, made to exist by each test as it needs.
struct InstalledCopy {
    ScratchDir scratch;
    fs::path prefix = scratch.path / "prefix";
    fs::path program = prefix / "bin" / "zembrol-render";
    fs::path installed = prefix / "share" / "zembrol" / "data";
    fs::path beside = prefix / "bin" / "data";
    fs::path work = scratch.path / "work";  // data/ in it is the third place
    fs::path option = scratch.path / "option";            // for --data
    fs::path environment = scratch.path / "environment";  // for ZEMBROL_DATA

    InstalledCopy()
    {
        fs::create_directories(prefix / "bin");
        fs::create_directories(work);
        fs::copy_file(program_path("zembrol-render"), program);
    }

    // The shipped waveform bank and drum files, as the install puts them.
    static void fill(const fs::path& folder)
    {
        fs::create_directories(folder / "Sound");
        fs::copy_file(ZEMBROL_SOURCE_DIR "/data/Wave100.dat", folder / "Wave100.dat");
        for (const char* name : {"96", "97", "98", "99", "9A", "9B"})
            fs::copy_file(std::string(ZEMBROL_SOURCE_DIR "/data/Sound/") + name + ".pxt",
                          folder / "Sound" / (std::string(name) + ".pxt"));
    }

    // Runs the copy in the working folder, with ZEMBROL_DATA set to
    // environment_value, or unset when that is empty.
    CommandRun run(const std::vector<std::string>& arguments,
                   const std::string& environment_value = "") const
    {
        std::vector<std::string> words = {"env"};
        if (environment_value.empty())
            words.insert(words.end(), {"-u", "ZEMBROL_DATA"});
        else
            words.push_back("ZEMBROL_DATA=" + environment_value);
        words.push_back(program.string());
        words.insert(words.end(), arguments.begin(), arguments.end());
        return run_command(words, work.string());
    }
};

TEST(DataLookupCommand, InstalledCopyRendersFromAnEmptyFolderAsTheBuildDoes)
{
    InstalledCopy copy;
    InstalledCopy::fill(copy.installed);
    const CommandRun installed = copy.run(
        {ZEMBROL_SOURCE_DIR "/examples/demo.org", "--loops", "2", "--output", "installed.raw"});
    ASSERT_EQ(installed.status, 0) << installed.err;

    // The build, run from the project folder where data/ is.
    const std::string reference = copy.scratch.file("reference.raw");
    const CommandRun built =
        run_command({"env", "-u", "ZEMBROL_DATA", program_path("zembrol-render"),
                     "examples/demo.org", "--loops", "2", "--output", reference},
                    ZEMBROL_SOURCE_DIR);
    ASSERT_EQ(built.status, 0) << built.err;
    const std::vector<uint8_t> expected = read_file(reference);
    ASSERT_GT(expected.size(), 0u);
    EXPECT_EQ(first_difference(read_file((copy.work / "installed.raw").string()), expected), -1)
        << "the installed copy's export differs from the build's at this byte";
    EXPECT_EQ(copy.run({"--version"}).out, std::string("zembrol-render ") + zembrol_version() +
                                              "\ndata folder: " + copy.installed.string() +
                                              "/ (the installed data)\n");

    // A build's share folder is a link to the project's data/: what it
    // uses is that, and it says so rather than "the installed data".
    const fs::path elsewhere = copy.scratch.path / "project-data";
    fs::rename(copy.installed, elsewhere);
    fs::create_directory_symlink(elsewhere, copy.installed);
    EXPECT_EQ(copy.run({"--version"}).out,
              std::string("zembrol-render ") + zembrol_version() + "\ndata folder: " + copy.installed.string() +
                  "/ (../share/zembrol/data from the program's folder, a link to " +
                  fs::canonical(elsewhere).string() + "/)\n");
}

TEST(DataLookupCommand, EachPlaceAloneAndTheEarlierOfTwo)
{
    struct Case {
        // o --data, e ZEMBROL_DATA, w data/ in the working folder, b beside,
        // i installed
        const char* existing;
        const char* chosen;    // the place --version names
    };
    const Case cases[] = {
        {"o", "--data"},
        {"e", "ZEMBROL_DATA"},
        {"w", "the working directory"},
        {"b", "beside the program"},
        {"i", "the installed data"},
        {"oe", "--data"},
        {"ew", "ZEMBROL_DATA"},
        {"wb", "the working directory"},
        {"bi", "beside the program"},
        {"", "the working directory, not there"},  // nothing: the messages name data/
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("existing: '") + c.existing + "'");
        InstalledCopy copy;
        const std::string existing = c.existing;
        const std::vector<std::pair<char, fs::path>> folders = {
            {'o', copy.option}, {'e', copy.environment}, {'w', copy.work / "data"},
            {'b', copy.beside}, {'i', copy.installed},
        };
        for (const auto& [letter, folder] : folders)
            if (existing.find(letter) != std::string::npos)
                fs::create_directories(folder);
        // --data is given only where its folder exists: a missing one is an error.
        std::vector<std::string> arguments = {"--version"};
        if (existing.find('o') != std::string::npos)
            arguments.insert(arguments.end(), {"--data", copy.option.string()});
        // ZEMBROL_DATA is always set: where its folder is missing it is passed over.
        const CommandRun run = copy.run(arguments, copy.environment.string());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(contains(run.out, "(" + std::string(c.chosen) + ")\n")) << run.out;
    }
}

TEST(DataLookupCommand, InfoListsEveryPlaceInOrderAndTheOneInUse)
{
    InstalledCopy copy;
    fs::create_directories(copy.work / "data");
    fs::create_directories(copy.installed);
    // No --data; ZEMBROL_DATA names a folder that is not there.
    const CommandRun run = copy.run({"--info"}, copy.environment.string());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bin = (copy.prefix / "bin").string();
    const std::string expected_places =
        "data folders, the first that exists is used:\n"
        "  --data                 (not given)\n"
        "  ZEMBROL_DATA           " + copy.environment.string() + "/  not there\n"
        "  the working directory  data/  in use\n"
        "  beside the program     " + bin + "/data/  not there\n"
        "  the installed data     " + copy.installed.string() + "/  there\n";
    EXPECT_TRUE(contains(run.out, "data folder: data/ (the working directory)\n")) << run.out;
    EXPECT_TRUE(contains(run.out, expected_places)) << run.out;

    const CommandRun json = copy.run({"--info", "--json"}, copy.environment.string());
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["data_folder"], "data/");
    EXPECT_EQ(report["data_place"], "the working directory");
    ASSERT_EQ(report["places"].size(), 4u);  // all but --data, which was not given
    EXPECT_EQ(report["places"][0]["place"], "ZEMBROL_DATA");
    EXPECT_EQ(report["places"][0]["exists"], false);
    EXPECT_EQ(report["places"][3]["folder"], copy.installed.string() + "/");
    EXPECT_EQ(report["places"][3]["exists"], true);
}

TEST(DataLookupCommand, TheChosenFolderIsUsedWholeAndItsMissingFileNamed)
{
    struct Case {
        const char* removed;   // from the chosen folder
        const char* message;   // after the folder's path
    };
    const Case cases[] = {
        {"Wave100.dat", "Couldn't open "},
        {"Sound/9A.pxt", "Attempted to load .pxt which doesn't exist:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        InstalledCopy copy;
        InstalledCopy::fill(copy.installed);
        InstalledCopy::fill(copy.environment);
        fs::remove(copy.environment / c.removed);
        // The installed data is complete, but ZEMBROL_DATA comes first and
        // its folder exists: nothing is taken from a later place.
        const CommandRun run = copy.run(
            {ZEMBROL_SOURCE_DIR "/examples/demo.org", "--output", "out.raw"},
            copy.environment.string());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.message + (copy.environment / c.removed).string() + "\n");
        EXPECT_FALSE(fs::exists(copy.work / "out.raw"));
    }
}

TEST(DataLookupCommand, DataOptionToAMissingFolderIsAUsageError)
{
    InstalledCopy copy;
    InstalledCopy::fill(copy.installed);
    const std::string missing = copy.scratch.file("no-such-folder");
    struct Case {
        std::string folder;
        std::string line;  // the whole usage error
    };
    const Case cases[] = {
        {missing, "zembrol-render: --data: there is no folder '" + missing +
                      "' (see zembrol-render --help)\n"},
        {"", "zembrol-render: --data: needs a folder (see zembrol-render --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const CommandRun run = copy.run(
            {ZEMBROL_SOURCE_DIR "/examples/demo.org", "--output", "out.raw", "--data", c.folder});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.line);
        EXPECT_FALSE(fs::exists(copy.work / "out.raw"));
    }
}

}  // namespace
