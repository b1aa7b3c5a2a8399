// Runs one of the authoring tools from build/bin and collects what it left:
// exit status and standard error. Files are read and written whole.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;            // exit status, -1 if the tool did not exit normally
    std::string error_text;     // everything it wrote to standard error
};

inline std::string read_whole_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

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

// `arguments` are single-quoted for the shell; none of ours holds a quote.
inline ToolRun run_tool(const std::string& tool, const std::vector<std::string>& arguments)
{
    const std::string error_path = scratch_path(tool + ".stderr");
    std::string command = "'" + std::string(ZEMBROL_BIN_DIR) + "/" + tool + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    command += " 2>'" + error_path + "'";
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.error_text = read_whole_file(error_path);
    std::remove(error_path.c_str());
    return run;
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
