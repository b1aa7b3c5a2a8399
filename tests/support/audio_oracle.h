// Independent decoders as the oracle for the command's audio files: sox
// (with libsox-fmt-all, for MP3) turns any of them back into raw s16le
// frames, and the flac tool checks a FLAC file's CRCs and MD5. Without the
// tools these tests fail: scripts/test-all installs them.
#pragma once

#include "support/process.h"
#include "support/frames.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

inline bool tool_found(const std::string& tool)
{
    return run_shell("command -v " + tool).status == 0;
}

struct Decoded {
    bool ok = false;              // the decoder accepted the file
    std::vector<uint8_t> frames;  // s16le stereo at 44100 Hz
    std::string messages;         // the decoder's standard error
};

// sox's reading of path, as raw signed 16-bit little-endian stereo frames.
inline Decoded decode_with_sox(const std::string& path, int rate = 44100)
{
    const std::string raw_path = path + ".decoded.raw";
    const CommandRun run = run_shell("sox " + shell_quote(path) + " -t raw -e signed -b 16 -c 2 -r " +
                                       std::to_string(rate) + " -L " + shell_quote(raw_path));
    Decoded decoded;
    decoded.ok = run.status == 0;
    decoded.messages = run.err;
    decoded.frames = read_file(raw_path);
    std::remove(raw_path.c_str());
    return decoded;
}

// Whether `flac -t` finds the file sound: structure, CRCs and MD5.
inline CommandRun test_with_flac(const std::string& path)
{
    return run_shell("flac -t -s " + shell_quote(path));
}

inline int16_t sample_at(const std::vector<uint8_t>& frames, size_t frame, int channel)
{
    const size_t at = frame * 4 + channel * 2;
    return static_cast<int16_t>(frames[at] | frames[at + 1] << 8);
}

// The level of each block of block frames (both channels), in dB below full
// scale, floored at -90 dB: the loudness envelope a lossy codec keeps.
inline std::vector<double> loudness_envelope(const std::vector<uint8_t>& frames, size_t block)
{
    std::vector<double> levels;
    const size_t count = frames.size() / 4;
    for (size_t start = 0; start + block <= count; start += block) {
        double power = 0.0;
        for (size_t f = start; f < start + block; ++f)
            for (int channel = 0; channel < 2; ++channel) {
                const double value = sample_at(frames, f, channel) / 32768.0;
                power += value * value;
            }
        levels.push_back(std::max(-90.0, 10.0 * std::log10(power / (2.0 * block) + 1e-12)));
    }
    return levels;
}
