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

// Reads and synthesises one PXT file. On success, buffer holds a new sound
// (malloc, owned by the caller) and size its length, the largest
// sample_count of the four channels. The bank leaves the slot silent when
// it fails with memory (a work buffer or the sound itself can't be had, or
// a length beyond pxt_most_samples) or no_sound (not 92 lines); a failure
// of kind data (missing, or a bad channel line) fails the whole load with
// its message. buffer and size are left as they were on a failure.
Result load_pxt(const DrumFile& file, const OscillatorTables& tables, uint8_t*& buffer, uint32_t& size);
