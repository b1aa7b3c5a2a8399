// Golden files of zembrol-render's outputs: each line a hash, the file (or
// folder) it is the hash of, and the arguments that make it. Comment lines
// are kept when the hashes are written anew.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct GoldenCommandLine {
    std::string hash;
    std::string file;     // what is hashed, in the working folder
    std::string command;  // zembrol-render's arguments, through the shell
};

struct GoldenCommandFile {
    std::vector<std::string> comments;
    std::vector<GoldenCommandLine> lines;
};

// Fails the calling test (through ADD_FAILURE) on a line it cannot read.
inline GoldenCommandFile read_golden_commands(const std::string& path)
{
    GoldenCommandFile golden;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            golden.comments.push_back(line);
            continue;
        }
        GoldenCommandLine entry;
        std::istringstream fields(line);
        fields >> entry.hash >> entry.file;
        std::getline(fields >> std::ws, entry.command);
        if (entry.file.empty() || entry.command.empty()) {
            ADD_FAILURE() << "unreadable line in " << path << ": " << line;
            continue;
        }
        golden.lines.push_back(entry);
    }
    EXPECT_FALSE(golden.lines.empty()) << path;
    return golden;
}

inline void write_golden_commands(const std::string& path, const GoldenCommandFile& golden)
{
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& comment : golden.comments)
        out << comment << '\n';
    for (const GoldenCommandLine& entry : golden.lines)
        out << entry.hash << "  " << entry.file << "  " << entry.command << '\n';
}

// Removes what the last command made: everything in the folder but the
// songs and the data.
inline void clear_command_outputs(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != "data" && entry.path().extension() != ".org")
            made.push_back(entry.path());
    for (const std::filesystem::path& path : made)
        std::filesystem::remove_all(path);
}
