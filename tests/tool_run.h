// Runs one of the authoring tools from build/bin; files are written whole.
#pragma once

#include "command_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

inline void write_whole_file(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// A scratch path unique to this process, so parallel test runs never meet.
inline std::string scratch_path(const std::string& name)
{
    return testing::TempDir() + "zembrol_" + std::to_string(getpid()) + "_" + name;
}

// Runs an authoring tool from the build's bin folder with arguments.
inline CommandRun run_tool(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::string command = shell_quote(std::string(ZEMBROL_BIN_DIR) + "/" + tool);
    for (const std::string& argument : arguments)
        command += " " + shell_quote(argument);
    return run_command(command);
}

// Index of the first byte where the two differ, or -1 when they are equal.
inline long first_difference(const std::string& a, const std::string& b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}
