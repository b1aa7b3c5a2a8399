/*
 * Reads files in two ways: through stdio for a file of any kind, up to a limit, and through a bare
 * descriptor for data files, whose kind and size are checked before a byte is read. Both take
 * blocks of 64 KiB and append them to the caller's vector, which is empty after a failure.
 */
#include "base/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

static Result unopened(const std::string& path)
{
    return failure("Couldn't open " + path, FailureKind::unopened);
}

static Result no_memory_for(const std::string& path)
{
    return failure("Couldn't allocate memory for " + path, FailureKind::memory);
}

Result read_file_prefix(const std::string& path, size_t most, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return unopened(path);
    // A folder opens for reading but gives no bytes: it is no file.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return unopened(path);
    }
    uint8_t block[65536];
    size_t count;
    try {
        // The size is tested first, so fread is never asked for 0 bytes. With most at 100000, the
        // first request is for 65536 and the second for 34464.
        while (bytes.size() < most &&
               (count = std::fread(block, 1, std::min(sizeof block, most - bytes.size()), file)) > 0)
            bytes.insert(bytes.end(), block, block + count);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity.
        std::vector<uint8_t>().swap(bytes);
        return no_memory_for(path);
    }
    std::fclose(file);
    return success();
}

Result read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    return read_file_prefix(path, SIZE_MAX, bytes);
}

Result read_data_file(const std::string& path, size_t most, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    // O_NONBLOCK: opening a FIFO with no writer would wait for one.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return unopened(path);
    const auto too_large = [&] {
        return failure(path + " is larger than " + std::to_string(most >> 20) + " MiB, too large for a data file",
                       FailureKind::too_large);
    };
    struct stat info;
    // From here on failures are kept in status instead of returned, so that every path reaches the
    // one close below.
    Result status = success();
    if (fstat(descriptor, &info) != 0 || S_ISDIR(info.st_mode))
        status = unopened(path);
    else if (!S_ISREG(info.st_mode))
        status = failure(path + " is not a regular file", FailureKind::not_regular);
    else if (static_cast<uint64_t>(info.st_size) > most)
        status = too_large();
    try {
        uint8_t block[65536];
        ssize_t count = 0;
        // One byte more than allowed tells a file that grew since fstat.
        while (status.ok &&
               (count = read(descriptor, block, std::min(sizeof block, most + 1 - bytes.size()))) > 0) {
            bytes.insert(bytes.end(), block, block + count);
            // With most at 10, the first request is for 11 bytes: getting all 11 proves the file
            // too large without reading the rest.
            if (bytes.size() > most)
                status = too_large();
        }
    } catch (const std::bad_alloc&) {
        status = no_memory_for(path);
    }
    close(descriptor);
    if (!status.ok)
        std::vector<uint8_t>().swap(bytes);
    return status;
}
