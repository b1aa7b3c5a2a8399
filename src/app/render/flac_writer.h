// Our own small FLAC encoder for the export's frames: signed 16-bit stereo
// at 44100 Hz, lossless. Blocks of a fixed size, fixed predictors and Rice
// codes, the cheapest of four channel pairings per block: compact enough,
// and fast.
#pragma once

#include "app/render/md5.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

constexpr uint32_t flac_block_frames = 4096;  // stereo frames per FLAC frame; only the last is shorter
constexpr size_t flac_header_bytes = 42;      // "fLaC" and the STREAMINFO block

struct FlacStream {
    uint32_t blocks = 0;           // FLAC frames written: the next one's number
    uint64_t frames = 0;           // stereo frames encoded
    uint32_t min_frame_bytes = 0;  // smallest FLAC frame written, 0 before the first
    uint32_t max_frame_bytes = 0;  // largest FLAC frame written
    Md5State md5;                  // of the raw frames, as the export holds them
};

// Appends frames stereo frames of s16le bytes (the raw export's layout) to
// out as FLAC frames of flac_block_frames. A shorter remainder becomes a
// shorter FLAC frame, which only the stream's end may hold: pass whole
// blocks until the last call.
void encode_flac_frames(FlacStream& stream, const uint8_t* raw, uint64_t frames, std::vector<uint8_t>& out);

// The start of the file, describing what stream has encoded so far.
void write_flac_header(const FlacStream& stream, uint8_t header[flac_header_bytes]);

// Encodes the raw frames from raw's position to its end into out, which
// must be seekable: the header is written again once the stream is known.
// Returns the frames encoded, or -1 when reading or writing failed or raw
// ended inside a frame.
int64_t write_flac_file(FILE* raw, FILE* out);
