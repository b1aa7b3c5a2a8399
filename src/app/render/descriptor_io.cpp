/*
 * Loops around read, write and pwrite, since one such call may move fewer bytes than asked for.
 * The writers report success only once every byte has gone out, and copy_file_contents passes what
 * read_up_to gathers to write_all block by block. A failure part way leaves the bytes already
 * written in place.
 */
#include "app/render/descriptor_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

bool write_all(int descriptor, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t done = write(descriptor, bytes, count);
        // EINTR means a signal came before any byte moved, so the pointer and count still hold and
        // the same call is repeated.
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

bool write_all_at(int descriptor, const uint8_t* bytes, size_t count, int64_t offset)
{
    while (count > 0) {
        const ssize_t done = pwrite(descriptor, bytes, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        count -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

int open_scratch_file()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") +
                       "/.zembrol-export.XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    const int descriptor = mkstemp(buffer.data());
    // The open descriptor keeps the data reachable once the name is gone.
    if (descriptor >= 0)
        unlink(buffer.data());
    return descriptor;
}

namespace {

// read() until count bytes or the end of the file; -1 on an error.
ssize_t read_up_to(int descriptor, uint8_t* bytes, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const ssize_t done = read(descriptor, bytes + got, count - got);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -1;
        if (done == 0)
            break;
        got += static_cast<size_t>(done);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

bool copy_file_contents(int from, int to)
{
    // The rewind fails on a pipe, so from has to be seekable.
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t got = read_up_to(from, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        // read_up_to gives 0 only at the end, so an empty file copies successfully.
        if (got == 0)
            return true;
        if (!write_all(to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}
