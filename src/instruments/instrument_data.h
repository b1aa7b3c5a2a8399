// What every song's instruments are made from, built once at start-up and
// never changed afterwards: many engines may share one by const reference.
#pragma once

#include "instruments/melody_bank.h"
#include "instruments/oscillators.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The sound a drum file made when the data was loaded, and the bytes it was
// made from: a song load that reads the same bytes copies the sound rather
// than synthesising it again (the same bytes and tables make the same
// sound). made is false where the file gave no sound then.
struct MadeDrumSound {
    bool made = false;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> samples;
};

struct InstrumentData {
    int8_t waveforms[waveform_count * waveform_length] = {};  // 100 waveforms of 256 samples
    OscillatorTables oscillator_tables;                       // the drum synthesizer's six rows
    std::string data_folder = "data/";  // holds Sound/*.pxt, read at each song load; ends in '/'
    // Data built from bytes: the drum files are these, and no file is read.
    bool drums_in_memory = false;
    std::vector<uint8_t> drum_bytes[6];  // Sound/96.pxt ... Sound/9B.pxt
    bool drum_given[6] = {};             // false: that file is missing
    MadeDrumSound made_drums[6];         // Sound/96.pxt ... Sound/9B.pxt as the data's load found them
};

// The six drum files by name, in the order the data from bytes takes them.
extern const char* const drum_file_names[6];

// The waveform file's bytes into the bank. A short file leaves zeros behind
// what it held; bytes beyond the bank's size are not used.
void set_waveforms(InstrumentData& data, const uint8_t* bytes, size_t size);
