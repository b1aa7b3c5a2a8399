// Small songs built in the targets: a header and notes that reach every
// track, to play the instrument data under test.
#pragma once

#include "base/byte_order.h"

#include <cstdint>
#include <vector>

struct SongNote {
    int track;
    int32_t position;
    uint8_t key, length, volume, pan;
};

// A version-2 song of 20 ms steps looping over steps 0-15, with the notes
// given (each track's in position order) and the track settings given.
inline std::vector<uint8_t> small_song(const std::vector<SongNote>& notes, const uint8_t wave_index[8],
                                       const uint8_t one_shot[8])
{
    std::vector<uint8_t> bytes = {'O', 'r', 'g', '-', '0', '2', 20, 0, 4, 4, 0, 0, 0, 0, 16, 0, 0, 0};
    for (int t = 0; t < 16; ++t) {
        uint16_t count = 0;
        for (const SongNote& note : notes)
            count += note.track == t;
        const uint8_t entry[6] = {0xE8, 0x03, static_cast<uint8_t>(t < 8 ? wave_index[t] : 0),
                                  static_cast<uint8_t>(t < 8 ? one_shot[t] : 0),
                                  static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
        bytes.insert(bytes.end(), entry, entry + 6);
    }
    for (int t = 0; t < 16; ++t) {
        for (const SongNote& note : notes)
            if (note.track == t) {
                bytes.resize(bytes.size() + 4);
                set_le32(&bytes[bytes.size() - 4], static_cast<uint32_t>(note.position));
            }
        for (uint8_t SongNote::*field : {&SongNote::key, &SongNote::length, &SongNote::volume, &SongNote::pan})
            for (const SongNote& note : notes)
                if (note.track == t)
                    bytes.push_back(note.*field);
    }
    return bytes;
}
