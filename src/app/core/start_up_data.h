// The instrument data both programs load at start-up.
#pragma once

#include "instruments/instrument_data.h"

// Loads the waveform bank and builds the oscillator tables from data/ in the
// working directory; a failure is fatal with its message.
void load_start_up_data(InstrumentData& data);
