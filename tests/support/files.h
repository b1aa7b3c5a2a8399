// Files for tests: a scratch folder per test, a working folder for a scope,
// whole files read and written, and where two byte strings first differ.
#pragma once

#include "base/file_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// A folder of its own for the running test, emptied when the test ends. Its
// name depends only on the build and the test, so that a death test's
// re-executed child writes the same files as its parent.
struct ScratchDir {
    std::filesystem::path path;

    ScratchDir()
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const size_t build = std::hash<std::string>{}(ZEMBROL_BIN_DIR);
        path = std::filesystem::path(testing::TempDir()) /
               ("zembrol-" + std::to_string(build)) /
               (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Makes path the working folder until the end of the scope.
struct WorkingDirectory {
    std::filesystem::path previous = std::filesystem::current_path();

    explicit WorkingDirectory(const std::filesystem::path& path)
    {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
};

// A whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    (void)read_file_bytes(path, bytes);
    return bytes;
}

inline std::string read_text(const std::string& path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Replaces the file at path with bytes.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline void write_text(const std::string& path, const std::string& text)
{
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Index of the first byte where the two differ (the shorter one's length
// when it is a prefix of the other), or -1 when they are equal.
template <typename Bytes>
long first_difference(const Bytes& a, const Bytes& b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}
