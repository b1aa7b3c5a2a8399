/*
 * Turns the places a user or an installation may name into one folder to read data from.
 * find_data_places gathers the raw strings, data_candidates turns them into an ordered list, and
 * choose_data_folder tests that list against the file system. data_places_problem checks the two
 * user-named places separately, since the choice itself passes over a bad one silently. No state
 * is kept between calls.
 */
#include "app/core/data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

static std::string with_trailing_slash(std::string folder)
{
    // Empty stays empty, as a lone '/' would name the root folder.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::vector<DataCandidate> data_candidates(const DataPlaces& places)
{
    std::vector<DataCandidate> candidates;
    if (!places.option.empty())
        candidates.push_back({DataPlace::option, with_trailing_slash(places.option)});
    if (!places.environment.empty())
        candidates.push_back({DataPlace::environment, with_trailing_slash(places.environment)});
    candidates.push_back({DataPlace::working_directory, "data/"});
    if (!places.executable_folder.empty()) {
        const std::filesystem::path program = with_trailing_slash(places.executable_folder);
        const std::filesystem::path beside = program / "data/";
        // With "/usr/bin/" this is "/usr/bin/../share/zembrol/data/"; lexically_normal then folds
        // the ".." by text alone, without touching the disk.
        const std::filesystem::path installed = program / "../share/zembrol/data/";
        candidates.push_back({DataPlace::beside_executable, beside.lexically_normal().string()});
        candidates.push_back({DataPlace::installed, installed.lexically_normal().string()});
    }
    return candidates;
}

DataCandidate choose_data_folder(const DataPlaces& places)
{
    for (const DataCandidate& candidate : data_candidates(places)) {
        std::error_code error;
        // The error_code overload reports failure as false instead of throwing, so a folder that
        // can't be examined is passed over like a missing one.
        if (std::filesystem::is_directory(candidate.folder, error))
            return candidate;
    }
    return {DataPlace::working_directory, "data/"};
}

Result data_places_problem(const DataPlaces& places)
{
    const struct {
        const std::string& path;
        DataPlace place;
    } named[] = {{places.option, DataPlace::option}, {places.environment, DataPlace::environment}};
    for (const auto& given : named) {
        std::error_code error;
        // Empty, missing and unexaminable paths are skipped along with real folders; only
        // something that exists as another kind of file is reported, --data first.
        if (given.path.empty() || !std::filesystem::exists(given.path, error) ||
            std::filesystem::is_directory(given.path, error))
            continue;
        return failure(std::string(data_place_name(given.place)) + " names " + given.path + ", which is not a folder",
                       FailureKind::data);
    }
    return success();
}

std::string executable_folder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.has_parent_path())
        return "";
    return with_trailing_slash(program.parent_path().string());
}

DataPlaces find_data_places(const std::string& option,
                            const std::string& executable_folder_hint)
{
    DataPlaces places;
    places.option = option;
    // getenv gives null when the variable is unset, which a std::string must not be assigned.
    if (const char* value = std::getenv("ZEMBROL_DATA"))
        places.environment = value;
    places.executable_folder =
        executable_folder_hint.empty() ? executable_folder() : executable_folder_hint;
    return places;
}

const char* data_place_name(DataPlace place)
{
    switch (place) {
    case DataPlace::option:
        return "--data";
    case DataPlace::environment:
        return "ZEMBROL_DATA";
    case DataPlace::working_directory:
        return "the working directory";
    case DataPlace::beside_executable:
        return "beside the program";
    case DataPlace::installed:
        return "the installed data";
    }
    // Reached only by a value outside the enumerators.
    return "";
}
