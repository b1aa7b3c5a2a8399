// The flac command-line tool as the oracle for our FLAC files: `flac -t`
// checks every CRC and the MD5, `flac -d` gives the frames back as raw
// s16le. Without the tool these tests fail: scripts/test-all installs it.
#pragma once

#include "support/files.h"
#include "support/process.h"

#include <cstdio>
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
    return run_shell("command -v flac").status == 0;
}

inline FlacVerdict check_with_flac(const std::string& flac_path)
{
    const std::string decoded_path = flac_path + ".decoded.raw";
    FlacVerdict verdict;
    const CommandRun test = run_command({"flac", "-t", "-s", flac_path});
    verdict.sound = test.status == 0;
    const CommandRun decode =
        run_command({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                     "--sign=signed", "-o", decoded_path, flac_path});
    verdict.decoded = decode.status == 0;
    verdict.messages = test.err + decode.err;
    verdict.frames = read_file(decoded_path);
    std::remove(decoded_path.c_str());
    return verdict;
}
