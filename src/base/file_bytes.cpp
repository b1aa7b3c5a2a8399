#include "base/file_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

FileRead read_file_prefix(const std::string& path, size_t most, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return FileRead::not_opened;
    // A folder opens for reading but gives no bytes: it is no file.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return FileRead::not_opened;
    }
    uint8_t block[65536];
    size_t count;
    try {
        while (bytes.size() < most &&
               (count = std::fread(block, 1, std::min(sizeof block, most - bytes.size()), file)) > 0)
            bytes.insert(bytes.end(), block, block + count);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        std::vector<uint8_t>().swap(bytes);
        return FileRead::out_of_memory;
    }
    std::fclose(file);
    return FileRead::read;
}

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    return read_file_prefix(path, SIZE_MAX, bytes) == FileRead::read;
}
