// Song files assembled in memory from plain records, for the tests and the
// fuzz targets (so no test framework here).
#pragma once

#include "base/byte_order.h"
#include "song/song.h"

#include <cstdint>
#include <string>
#include <vector>

struct TestNote {
    int32_t position = 0;
    uint8_t key = 255;
    uint8_t length = 0;
    uint8_t volume = 255;
    uint8_t pan = 255;
};

struct TestTrack {
    uint16_t fine_tune = 1000;
    uint8_t wave_index = 0;
    uint8_t one_shot = 0;
    std::vector<TestNote> notes;
};

struct TestSong {
    std::string magic = "Org-02";
    uint16_t step_ms = 100;
    uint8_t spare[2] = {0xAB, 0xCD};  // two unused header bytes, deliberately not zero
    int32_t loop_start = 0;
    int32_t loop_end = 64;
    TestTrack tracks[track_count];
};

inline void put_le16(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.resize(bytes.size() + 2);
    set_le16(&bytes[bytes.size() - 2], value);
}

inline void put_le32(std::vector<uint8_t>& bytes, uint32_t value)
{
    bytes.resize(bytes.size() + 4);
    set_le32(&bytes[bytes.size() - 4], value);
}

// The song file exactly as the reader expects it: header, track table, then
// each track's five note columns.
inline std::vector<uint8_t> song_bytes(const TestSong& song_data)
{
    std::vector<uint8_t> bytes(song_data.magic.begin(), song_data.magic.end());
    put_le16(bytes, song_data.step_ms);
    bytes.push_back(song_data.spare[0]);
    bytes.push_back(song_data.spare[1]);
    put_le32(bytes, static_cast<uint32_t>(song_data.loop_start));
    put_le32(bytes, static_cast<uint32_t>(song_data.loop_end));
    for (const TestTrack& track : song_data.tracks) {
        put_le16(bytes, track.fine_tune);
        bytes.push_back(track.wave_index);
        bytes.push_back(track.one_shot);
        put_le16(bytes, static_cast<uint16_t>(track.notes.size()));
    }
    for (const TestTrack& track : song_data.tracks) {
        for (const TestNote& note : track.notes)
            put_le32(bytes, static_cast<uint32_t>(note.position));
        for (const TestNote& note : track.notes)
            bytes.push_back(note.key);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.length);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.volume);
        for (const TestNote& note : track.notes)
            bytes.push_back(note.pan);
    }
    return bytes;
}
