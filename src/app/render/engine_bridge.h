// Where the command meets the engine: one chunk of frames into a buffer.
#pragma once

#include <cstdint>

struct RenderedChunk {
    int frames = 0;      // frames written into the buffer
    bool ended = false;  // the song ended in this chunk
};

// Renders the next chunk (up to 32768 frames) of the song loaded by
// load_song, played with loop_count repeats, into s16le.
RenderedChunk render_frames(int32_t loop_count, uint8_t* s16le);
