// The eight drum sounds, synthesised from PXT files each time a song loads.
#pragma once

#include <cstdint>

// Drum track t plays slot t - 8; slots 6 and 7 repeat slot 0's file.
extern const char* const drum_sound_files[8];

// load_pxt's results. Only 1 is a sound; its caller ignores the others and
// leaves the slot silent.
constexpr int32_t pxt_loaded = 1;
constexpr int32_t pxt_no_sound_memory = -2;  // the sound itself: buffer gets none
constexpr int32_t pxt_no_work_memory = -3;   // a work buffer, or a length beyond 32 bits
constexpr int32_t pxt_wrong_line_count = -4; // the file does not have 92 lines

// Releases and clears every drum voice, then gives each its slot's sound.
void build_drum_bank();

// Reads and synthesises the PXT file at path. On pxt_loaded, buffer holds a
// new sound (malloc, owned by the caller) and size its length, the largest
// sample_count of the four channels. A missing file or a bad channel line
// ends the process.
int32_t load_pxt(const char* path, uint8_t*& buffer, uint32_t& size);
