// The flac command-line tool as the oracle for our FLAC files: `flac -t`
// checks every CRC and the MD5, `flac -d` gives the frames back as raw
// s16le. Without the tool these tests fail: scripts/test-all installs it.
#pragma once

#include "song_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct FlacVerdict {
    bool sound = false;           // flac -t passed: CRCs, MD5 and structure
    bool decoded = false;         // flac -d passed
    std::vector<uint8_t> frames;  // what flac -d gave back
    std::string messages;         // flac's standard error from both runs
};

inline bool flac_tool_found()
{
    return std::system("command -v flac >/dev/null 2>&1") == 0;
}

inline bool command_succeeds(const std::string& command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline FlacVerdict check_with_flac(const std::string& flac_path)
{
    const std::string decoded_path = flac_path + ".decoded.raw";
    const std::string log_path = flac_path + ".log";
    FlacVerdict verdict;
    verdict.sound = command_succeeds("flac -t -s '" + flac_path + "' 2>'" + log_path + "'");
    const std::vector<uint8_t> test_log = read_file(log_path);
    verdict.messages.assign(test_log.begin(), test_log.end());
    verdict.decoded = command_succeeds("flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" +
                                       decoded_path + "' '" + flac_path + "' 2>'" + log_path + "'");
    const std::vector<uint8_t> decode_log = read_file(log_path);
    verdict.messages.append(decode_log.begin(), decode_log.end());
    verdict.frames = read_file(decoded_path);
    std::remove(decoded_path.c_str());
    std::remove(log_path.c_str());
    return verdict;
}

// "" when equal, else where the raw frames first differ.
inline std::string first_frame_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected)
{
    const size_t common = std::min(got.size(), expected.size());
    for (size_t i = 0; i < common; ++i)
        if (got[i] != expected[i])
            return "first difference at frame " + std::to_string(i / 4) + ", " + (i % 4 < 2 ? "left" : "right");
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(expected.size());
    return "";
}
