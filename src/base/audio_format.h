// The one output format of the engine: signed 16-bit little-endian stereo
// frames at 44100 frames per second.
#pragma once

constexpr int output_rate = 44100;      // frames per second
constexpr int output_channels = 2;      // left, right
constexpr int output_bits = 16;         // per sample
constexpr int bytes_per_frame = output_channels * output_bits / 8;  // 4
constexpr int chunk_frames = 32768;     // most frames one render call gives
