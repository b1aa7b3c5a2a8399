// Where both programs read their data (the waveform bank, the drum files
// and, for the window, the pictures): the first of five places that exists,
// used whole.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

enum class DataPlace {
    option,             // zembrol-render --data DIR
    environment,        // ZEMBROL_DATA
    working_directory,  // data/, as the programs have always read it
    beside_executable,  // data/ in the program's own folder (a build tree)
    installed,          // ../share/zembrol/data from the program's folder
};

struct DataPlaces {
    std::string option;             // --data's folder; empty when not given
    std::string environment;        // ZEMBROL_DATA's value; empty when unset
    std::string executable_folder;  // the program's folder; empty when unknown
};

struct DataCandidate {
    DataPlace place;
    std::string folder;  // ends in '/', so that a file name is appended as it is
};

// The places that name a folder, in the order they are tried. The working
// directory's is "data/" as it stands, so that messages about it read as
// they always have; the two beside the program are absolute and normalised
// ("/usr/share/zembrol/data/", not "/usr/bin/../share/zembrol/data/").
std::vector<DataCandidate> data_candidates(const DataPlaces& places);

// The first candidate that is a folder. When none is, "data/": the messages
// then name the file that the programs have always looked for.
DataCandidate choose_data_folder(const DataPlaces& places);

// What is wrong with the places the user named: --data or ZEMBROL_DATA
// naming something that is there but is not a folder (a file, a device) is
// a mistake to be told, not a place to pass over: a failure of kind data
// saying so. A ZEMBROL_DATA folder that is not there at all is passed over,
// as before.
Result data_places_problem(const DataPlaces& places);

// The running program's folder, with a trailing '/', from /proc/self/exe;
// empty when that cannot be read.
std::string executable_folder();

// The places as the programs see them: ZEMBROL_DATA from the environment
// and the program's folder from /proc/self/exe, or executable_folder_hint
// when the caller knows it better (the window asks SDL).
DataPlaces find_data_places(const std::string& option,
                            const std::string& executable_folder_hint = "");

// "--data", "ZEMBROL_DATA", "the working directory", ...: for --info.
const char* data_place_name(DataPlace place);
