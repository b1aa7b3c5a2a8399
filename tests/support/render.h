// Rendering whole songs through the engine's interface, for tests that
// compare renders with each other or with stored hashes.
#pragma once

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The shipped data/ (tests run from the project folder), loaded once and
// read-only afterwards, as the programs share it.
inline const InstrumentData& shipped_instruments()
{
    static const std::unique_ptr<InstrumentData> data = [] {
        auto loaded = std::make_unique<InstrumentData>();
        const Result result = load_instrument_data(*loaded, "data/");
        EXPECT_TRUE(result.ok) << result.message;
        return loaded;
    }();
    return *data;
}

// Renders the engine's song to its end in pieces of the given sizes, used
// in turn and then again from the first, and returns every byte.
inline std::vector<uint8_t> render_in_pieces(Engine& engine, int32_t loop_count,
                                             const std::vector<int>& piece_frames)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    for (size_t call = 0;; ++call) {
        const int frames = piece_frames[call % piece_frames.size()];
        engine.loop_count = loop_count;
        const ChunkResult result = render_chunk(engine, piece.data(), frames);
        EXPECT_LE(result.frames, frames);
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + result.frames * bytes_per_frame);
        if (result.ended)
            return bytes;
    }
}

// A fresh engine with the song at path loaded from the shipped data.
inline std::unique_ptr<Engine> engine_with_song(const std::string& path)
{
    auto engine = std::make_unique<Engine>();
    const Result result = load_song(*engine, shipped_instruments(), path.c_str());
    EXPECT_TRUE(result.ok) << result.message;
    return engine;
}
