// A data folder of the fuzz process's own, in which a target replaces one
// file with its input while the rest lead to the shipped data.
#pragma once

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Creates the folder once (removed at exit): Wave100.dat and Sound/*.pxt
// as links to the shipped files. Returns its path, ending in '/'.
inline const std::string& scratch_data_folder()
{
    // Never destroyed: the exit handler that removes the folder runs after
    // the destructors of statics made before it was registered.
    static const std::string* folder = [] {
        std::string pattern = (fs::temp_directory_path() / "zembrol-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        const fs::path root = pattern;
        const fs::path shipped = ZEMBROL_SOURCE_DIR "/data";
        fs::create_directory(root / "Sound");
        fs::create_symlink(shipped / "Wave100.dat", root / "Wave100.dat");
        for (const char* name : {"96.pxt", "97.pxt", "98.pxt", "99.pxt", "9A.pxt", "9B.pxt"})
            fs::create_symlink(shipped / "Sound" / name, root / "Sound" / name);
        std::atexit([] { fs::remove_all(fs::path(scratch_data_folder())); });
        return new std::string(root.string() + "/");
    }();
    return *folder;
}

inline void replace_data_file(const std::string& relative, const uint8_t* bytes, size_t size);

// Replaces the six drum files with short sounds of the same kinds (a few
// hundred samples each, every shape and modulator used), so that the song
// targets, which load the drum bank with every song, spend their time on
// the song rather than on synthesising drums.
inline void use_short_drums()
{
    static const char* const channel_lines[6] = {
        "0, 600, 0, 10, 64, 0, 3, 1, 64, 0, 0, 0, 0, 0, 120, 10, 120, 100, 60, 200, 14",
        "0, 441, 5, 15.50, 48, 0, 5, 7.37, 64, 0, 1, 2, 32, 0, 100, 16, 60, 64, 20, 128, 0",
        "0, 300, 2, 40, 64, 128, 1, 3, 16, 0, 0, 0, 0, 0, 64, 128, 64, 200, 30, 250, 0",
        "0, 900, 4, 20, 90, 0, 2, 1, 64, 64, 3, 4, 64, 0, 0, 5, 127, 50, 40, 255, 1",
        "0, 200, 1, 5, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 1, 127, 128, 64, 255, 0",
        "0, 700, 3, 30, 64, 0, 5, 2, 40, 0, 5, 3, 30, 0, 100, 20, 80, 60, 40, 100, 20",
    };
    static const char* const names[6] = {"96.pxt", "97.pxt", "98.pxt", "99.pxt", "9A.pxt", "9B.pxt"};
    for (int slot = 0; slot < 6; ++slot) {
        std::string text;
        for (int line = 1; line < 89; ++line)
            text += "a line the reader skips\n";
        text += std::string(channel_lines[slot]) + "\n" + channel_lines[(slot + 1) % 6] + "\n";
        text += "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0\n";
        text += "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0\n";
        replace_data_file(std::string("Sound/") + names[slot], reinterpret_cast<const uint8_t*>(text.data()),
                          text.size());
    }
}

// Puts bytes in place of the folder's file at relative path (a link or an
// earlier input).
inline void replace_data_file(const std::string& relative, const uint8_t* bytes, size_t size)
{
    const fs::path path = scratch_data_folder() + relative;
    fs::remove(path);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good());
}
