// The instrument data both programs load at start-up.
#pragma once

struct zembrol_data;

#include <string>

// Loads the instrument data from the data folder (ending in '/', chosen by
// choose_data_folder); a failure is fatal with its message, which names the
// path tried. The data lives as long as the process.
zembrol_data* load_start_up_data(const std::string& folder);
