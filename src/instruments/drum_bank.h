// The eight drum sounds, made from the PXT files read each time a song
// loads: synthesised, or copied where the data's load made them from the
// same bytes.
#pragma once

#include "base/result.h"
#include "instruments/instrument_data.h"
#include "instruments/oscillators.h"
#include "instruments/voices.h"

#include <cstdint>
#include <string>
#include <vector>

// Drum track t plays slot t - 8; slots 6 and 7 repeat slot 0's file. Paths
// are relative to the data folder.
extern const char* const drum_sound_files[drum_voice_count];

// One slot's file as the bank gets it: read whole beforehand, so that the
// bank itself only decodes bytes.
struct DrumFile {
    std::string path;            // as the messages name it
    bool found = false;          // false: there is no such file
    std::vector<uint8_t> bytes;  // the whole file (none if it could not be read)
};

// load_pxt's results. Only 1 is a sound. The bank leaves the slot silent on
// the next three; the last one fails the whole load with a message.
constexpr int32_t pxt_loaded = 1;
constexpr int32_t pxt_no_sound_memory = -2;  // the sound itself: buffer gets none
constexpr int32_t pxt_no_work_memory = -3;   // a work buffer, or a length beyond 32 bits
constexpr int32_t pxt_wrong_line_count = -4; // the file does not have 92 lines
constexpr int32_t pxt_invalid_file = -5;     // missing, or a bad channel line: see message

// The longest sound a slot is given: 2^24 samples (over six minutes at
// 44100 Hz), three buffers of that many bytes while it is made. A channel
// longer than that leaves the slot silent before anything is allocated: on
// a system that overcommits, an allocation of gigabytes succeeds and only
// filling it fails, too late for the slot to stay silent.
constexpr uint32_t pxt_most_samples = 1u << 24;

// Releases and clears every drum voice, then gives each its slot's sound.
// Fails with the message of the first slot whose file is missing or has a
// bad channel line; the slots before it keep their sounds. made (when
// given) holds, for each slot, a sound made from the same tables earlier:
// where its bytes are the slot file's, the sound is copied.
Result build_drum_bank(DrumVoice voices[drum_voice_count], const OscillatorTables& tables,
                       const DrumFile files[drum_voice_count],
                       const MadeDrumSound* const made[drum_voice_count] = nullptr);

// Releases every sound the voices hold.
void release_drum_bank(DrumVoice voices[drum_voice_count]);

// Reads and synthesises one PXT file. On pxt_loaded, buffer holds a new
// sound (malloc, owned by the caller) and size its length, the largest
// sample_count of the four channels. On pxt_invalid_file, message says why.
int32_t load_pxt(const DrumFile& file, const OscillatorTables& tables, uint8_t*& buffer,
                 uint32_t& size, std::string& message);
