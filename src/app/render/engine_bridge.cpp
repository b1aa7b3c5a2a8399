#include "app/render/engine_bridge.h"

#include "app/core/fatal.h"
#include "engine/mixer.h"

#include <cstdio>
#include <cstring>
#include <vector>

RenderedChunk render_frames(int32_t loop_count, uint8_t* s16le)
{
    // The engine still appends to a stream: give it one over a buffer with
    // a byte to spare, where the memory stream puts its closing zero.
    static std::vector<uint8_t> buffer(static_cast<size_t>(chunk_frames) * 4 + 1);
    FILE* stream = fmemopen(buffer.data(), buffer.size(), "wb");
    if (stream == nullptr)
        fatal_error("Couldn't allocate memory for the export buffer");
    std::setvbuf(stream, nullptr, _IONBF, 0);
    RenderedChunk chunk;
    chunk.ended = render_chunk(stream, loop_count);
    chunk.frames = static_cast<int>(std::ftell(stream) / 4);
    std::fclose(stream);
    std::memcpy(s16le, buffer.data(), static_cast<size_t>(chunk.frames) * 4);
    return chunk;
}
