// What every song's instruments are made from, built once at start-up and
// never changed afterwards: many engines may share one by const reference.
#pragma once

#include "instruments/melody_bank.h"
#include "instruments/oscillators.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct InstrumentData {
    int8_t waveforms[waveform_count * waveform_length] = {};  // 100 waveforms of 256 samples
    OscillatorTables oscillator_tables;                       // the drum synthesizer's six rows
    std::string data_folder = "data/";  // holds Sound/*.pxt, read at each song load; ends in '/'
};

// The waveform file's bytes into the bank. A short file leaves zeros behind
// what it held; bytes beyond the bank's size are not used.
void set_waveforms(InstrumentData& data, const uint8_t* bytes, size_t size);
