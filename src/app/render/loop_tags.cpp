/*
 * Copies a FLAC file between two open descriptors while editing its Vorbis comments with libFLAC's
 * metadata chain. The chain is read from the source through the callbacks here, its comment block
 * is found or made and changed in memory, and the result is then written out. The callbacks rest
 * on read_up_to and write_all, which deal with short transfers and interruptions. The descriptors'
 * file offsets are shared by all of these functions, so each copy first seeks its source back to
 * the start.
 */
#include "app/render/loop_tags.h"

#include <FLAC/metadata.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

bool write_all(int descriptor, const uint8_t* bytes, size_t count)
{
    // write() may take less than it was given: of 100000 bytes it may take 65536, and the next
    // pass offers the other 34464.
    while (count > 0) {
        const ssize_t done = write(descriptor, bytes, count);
        if (done < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, or the loop could go round for ever without
        // progress.
        if (done <= 0)
            return false;
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

namespace {

const char loop_start_name[] = "LOOPSTART";
const char loop_length_name[] = "LOOPLENGTH";


// read() until count bytes or the end of the file; -1 on an error.
ssize_t read_up_to(int descriptor, uint8_t* bytes, size_t count)
{
    // A result below count therefore means the file ended, and 0 that it had already ended.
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

// libFLAC's I/O on a file descriptor; the handle points at the descriptor.
int descriptor_of(FLAC__IOHandle handle)
{
    // The handle is the address of an int, so that variable must outlive every libFLAC call it is
    // passed to. The from and to parameters of copy_flac_with_loop_tags do.
    return *static_cast<const int*>(handle);
}

size_t flac_read(void* bytes, size_t size, size_t count, FLAC__IOHandle handle)
{
    // Keeps the division below from dividing by zero.
    if (size == 0)
        return 0;
    const ssize_t got = read_up_to(descriptor_of(handle), static_cast<uint8_t*>(bytes), size * count);
    // Like fread, this counts whole items: 10 bytes read with a size of 4 are 2 items. An error is
    // reported as 0 items.
    return got < 0 ? 0 : static_cast<size_t>(got) / size;
}

size_t flac_write(const void* bytes, size_t size, size_t count, FLAC__IOHandle handle)
{
    // All or nothing: after a failure it reports 0 items, even if some bytes were written.
    return write_all(descriptor_of(handle), static_cast<const uint8_t*>(bytes), size * count) ? count : 0;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
    // lseek returns the new offset, but libFLAC expects fseek's 0 or -1.
    return lseek(descriptor_of(handle), static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle)
{
    return lseek(descriptor_of(handle), 0, SEEK_CUR);
}

int flac_eof(FLAC__IOHandle handle)
{
    struct stat info;
    // The end is found by comparing the offset with the file's size, so it is reported as soon as
    // the last byte is read. A failed fstat also counts as the end.
    const off_t at = lseek(descriptor_of(handle), 0, SEEK_CUR);
    return fstat(descriptor_of(handle), &info) != 0 || at >= info.st_size;
}

// The entries follow the order of libFLAC's struct. The last is the close callback, left null
// because the caller keeps its descriptors open.
const FLAC__IOCallbacks flac_callbacks = {flac_read, flac_write, flac_seek, flac_tell, flac_eof, nullptr};

// The chain's comment block: the file's own, or a new one after the stream
// information (the block every FLAC file begins with).
FLAC__StreamMetadata* comment_block(FLAC__Metadata_Chain* chain)
{
    FLAC__Metadata_Iterator* iterator = FLAC__metadata_iterator_new();
    if (iterator == nullptr)
        return nullptr;
    FLAC__metadata_iterator_init(iterator, chain);
    FLAC__StreamMetadata* block = nullptr;
    // The iterator starts on the first block, so a block is tested before each move. The first
    // comment block found ends the search.
    do {
        if (FLAC__metadata_iterator_get_block_type(iterator) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            block = FLAC__metadata_iterator_get_block(iterator);
    } while (block == nullptr && FLAC__metadata_iterator_next(iterator));
    if (block == nullptr) {
        // The search left the iterator on the last block; starting it again puts it back on the
        // stream information, which must stay first.
        FLAC__metadata_iterator_init(iterator, chain);
        block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        // A successful insert gives the block to the chain, so it is deleted here only when the
        // insert fails.
        if (block != nullptr && !FLAC__metadata_iterator_insert_block_after(iterator, block)) {
            FLAC__metadata_object_delete(block);
            block = nullptr;
        }
    }
    // This frees the iterator alone. The returned block belongs to the chain and is valid until
    // the chain is deleted.
    FLAC__metadata_iterator_delete(iterator);
    return block;
}

bool set_flac_comment(FLAC__StreamMetadata* block, const char* name, int64_t value)
{
    FLAC__metadata_object_vorbiscomment_remove_entries_matching(block, name);
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    // The first call allocates the entry's text, and the append with copy false hands that memory
    // to the block, so nothing is freed here.
    return FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name,
                                                                          std::to_string(value).c_str()) &&
           FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false);
}

}  // namespace

bool copy_file_contents(int from, int to)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t got = read_up_to(from, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!write_all(to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}

bool copy_flac_with_loop_tags(int from, int to, const LoopTags& loop, const std::vector<std::string>& comments)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    if (chain == nullptr)
        return false;
    bool ok = FLAC__metadata_chain_read_with_callbacks(chain, &from, flac_callbacks);
    FLAC__StreamMetadata* block = ok ? comment_block(chain) : nullptr;
    ok = block != nullptr && (loop.length <= 0 || (set_flac_comment(block, loop_start_name, loop.start) &&
                                                   set_flac_comment(block, loop_length_name, loop.length)));
    // The test of ok comes before any use of block, which is null when reading the chain failed.
    // Only the first '=' splits a comment: "TITLE=a=b" sets TITLE to "a=b". When two comments
    // share a name, the later replaces the earlier.
    for (const std::string& comment : comments) {
        const size_t equals = comment.find('=');
        if (!ok || equals == std::string::npos)
            break;
        const std::string name = comment.substr(0, equals);
        FLAC__metadata_object_vorbiscomment_remove_entries_matching(block, name.c_str());
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        ok = FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(),
                                                                             comment.c_str() + equals + 1) &&
             FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false);
    }
    // The false for padding must be the same in the check and in the write that follows, since the
    // check's answer holds only for that choice. After an edit in place the offset of from can be
    // anywhere, which copy_file_contents corrects by seeking.
    if (ok) {
        // Without padding to grow into, a longer comment block means a new
        // file: libFLAC writes it to to, audio frames and all.
        if (FLAC__metadata_chain_check_if_tempfile_needed(chain, false))
            ok = FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain, false, &from, flac_callbacks, &to,
                                                                        flac_callbacks);
        else
            ok = FLAC__metadata_chain_write_with_callbacks(chain, false, &from, flac_callbacks) &&
                 copy_file_contents(from, to);
    }
    FLAC__metadata_chain_delete(chain);
    return ok;
}
