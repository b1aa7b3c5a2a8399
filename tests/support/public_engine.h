// An engine of the public interface over the shipped data, as the window
// and other programs hold one.
#pragma once

#include "support/song_file.h"

#include <gtest/gtest.h>
#include <zembrol.h>

#include <cstdint>
#include <vector>

// A song with no notes in an engine of the public interface, as the window
// has it: silent, but as long as its loop points and tempo make it. step_ms 1
// gives 44 + 1 frames a step.
struct SilentSong {
    // No song at all: the engine of a window before its song is loaded.
    SilentSong()
    {
        EXPECT_EQ(zembrol_data_load(ZEMBROL_SOURCE_DIR "/data", &data), ZEMBROL_OK);
        EXPECT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
    }

    zembrol_data* data = nullptr;
    zembrol_engine* engine = nullptr;

    SilentSong(uint16_t step_ms, int32_t loop_start, int32_t loop_end)
    {
        TestSong song;
        song.step_ms = step_ms;
        song.loop_start = loop_start;
        song.loop_end = loop_end;
        const std::vector<uint8_t> bytes = song_bytes(song);
        EXPECT_EQ(zembrol_data_load(ZEMBROL_SOURCE_DIR "/data", &data), ZEMBROL_OK);
        EXPECT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
        EXPECT_EQ(zembrol_load_song_memory(engine, bytes.data(), bytes.size()), ZEMBROL_OK);
    }
    ~SilentSong()
    {
        zembrol_engine_free(engine);
        zembrol_data_free(data);
    }
    SilentSong(const SilentSong&) = delete;
    SilentSong& operator=(const SilentSong&) = delete;

    uint64_t position() const
    {
        uint64_t frame = 0;
        zembrol_position(engine, &frame);
        return frame;
    }
};
