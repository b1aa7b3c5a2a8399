// The instrument data both programs load at start-up.
#pragma once

#include "instruments/instrument_data.h"

#include <string>

// Loads the waveform bank and builds the oscillator tables from the data
// folder (ending in '/', chosen by choose_data_folder); a failure is fatal
// with its message, which names the path tried.
void load_start_up_data(InstrumentData& data, const std::string& folder);
