// Which data folder the programs use: the order of the five places, the
// first that exists winning, and the paths they are spelled with.
#include "app/core/data_folder.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(DataFolder, CandidatesInOrderWithTrailingSlashesAndNormalisedInstallPath)
{
    const DataPlaces places = {"/home/u/sounds", "rel/set/", "/usr/bin/"};
    const std::vector<DataCandidate> candidates = data_candidates(places);
    ASSERT_EQ(candidates.size(), 5u);
    const DataCandidate expected[] = {
        {DataPlace::option, "/home/u/sounds/"},
        {DataPlace::environment, "rel/set/"},
        {DataPlace::working_directory, "data/"},
        {DataPlace::beside_executable, "/usr/bin/data/"},
        {DataPlace::installed, "/usr/share/zembrol/data/"},
    };
    for (size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(candidates[i].place, expected[i].place) << i;
        EXPECT_EQ(candidates[i].folder, expected[i].folder) << i;
    }
}

TEST(DataFolder, PlacesThatNameNoFolderAreLeftOut)
{
    // No option, no variable, and a program whose folder is unknown: only
    // the working directory is left.
    const std::vector<DataCandidate> candidates = data_candidates(DataPlaces{});
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].place, DataPlace::working_directory);
    EXPECT_EQ(candidates[0].folder, "data/");
}

TEST(DataFolder, ExecutableFolderIsThisTestProgramsFolder)
{
    const std::string folder = executable_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(folder, std::filesystem::path(ZEMBROL_BIN_DIR)))
        << folder << " is not " << ZEMBROL_BIN_DIR;
}

// A scratch tree with a folder for each place, made to exist or not per
// case, and the working directory moved into it for the test's length.
std::filesystem::path made_folder(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path);
    return path;
}

struct PlacesTree {
    ScratchDir scratch;
    std::filesystem::path work = made_folder(scratch.path / "work");
    std::filesystem::path option = scratch.path / "option";
    std::filesystem::path environment = scratch.path / "environment";
    std::filesystem::path program = made_folder(scratch.path / "prefix" / "bin");
    std::filesystem::path beside = program / "data";
    std::filesystem::path installed = scratch.path / "prefix" / "share" / "zembrol" / "data";
    WorkingDirectory in_work{work};  // last: the folders above exist by now

    DataPlaces places() const { return {option.string(), environment.string(), program.string()}; }
};

TEST(DataFolder, FirstPlaceThatExistsWins)
{
    struct Case {
        // o option, e environment, w working directory, b beside, i installed
        const char* existing;
        DataPlace chosen;
    };
    const Case cases[] = {
        {"o", DataPlace::option},
        {"e", DataPlace::environment},
        {"w", DataPlace::working_directory},
        {"b", DataPlace::beside_executable},
        {"i", DataPlace::installed},
        {"oe", DataPlace::option},
        {"ew", DataPlace::environment},
        {"wb", DataPlace::working_directory},  // every use from the project folder stays as it was
        {"bi", DataPlace::beside_executable},
        {"ei", DataPlace::environment},
        {"oewbi", DataPlace::option},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        PlacesTree tree;
        const std::string existing = c.existing;
        const std::pair<char, std::filesystem::path> folders[] = {
            {'o', tree.option}, {'e', tree.environment}, {'w', tree.work / "data"},
            {'b', tree.beside}, {'i', tree.installed},
        };
        for (const auto& [letter, folder] : folders)
            if (existing.find(letter) != std::string::npos)
                std::filesystem::create_directories(folder);
        const DataCandidate chosen = choose_data_folder(tree.places());
        EXPECT_EQ(chosen.place, c.chosen);
        if (c.chosen == DataPlace::working_directory)
            EXPECT_EQ(chosen.folder, "data/");
        else
            EXPECT_TRUE(std::filesystem::equivalent(
                chosen.folder, folders[static_cast<int>(c.chosen)].second))
                << chosen.folder;
    }
}

TEST(DataFolder, NoneExistsGivesTheWorkingDirectorysDataForItsMessages)
{
    PlacesTree tree;
    const DataCandidate chosen = choose_data_folder(tree.places());
    EXPECT_EQ(chosen.place, DataPlace::working_directory);
    EXPECT_EQ(chosen.folder, "data/");
}

TEST(DataFolder, AFileIsNoFolder)
{
    // A variable pointing at a file (a waveform bank, say) is passed over.
    PlacesTree tree;
    write_text(tree.environment.string(), "not a folder");
    std::filesystem::create_directories(tree.installed);
    EXPECT_EQ(choose_data_folder(tree.places()).place, DataPlace::installed);
}

}  // namespace
