#include "app/render/loop_tags.h"

#include <FLAC/metadata.h>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/codec.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char loop_start_name[] = "LOOPSTART";
const char loop_length_name[] = "LOOPLENGTH";

bool write_all(int descriptor, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t done = write(descriptor, bytes, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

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

// libFLAC's I/O on a file descriptor; the handle points at the descriptor.
int descriptor_of(FLAC__IOHandle handle)
{
    return *static_cast<const int*>(handle);
}

size_t flac_read(void* bytes, size_t size, size_t count, FLAC__IOHandle handle)
{
    if (size == 0)
        return 0;
    const ssize_t got = read_up_to(descriptor_of(handle), static_cast<uint8_t*>(bytes), size * count);
    return got < 0 ? 0 : static_cast<size_t>(got) / size;
}

size_t flac_write(const void* bytes, size_t size, size_t count, FLAC__IOHandle handle)
{
    return write_all(descriptor_of(handle), static_cast<const uint8_t*>(bytes), size * count) ? count : 0;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
    return lseek(descriptor_of(handle), static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle)
{
    return lseek(descriptor_of(handle), 0, SEEK_CUR);
}

int flac_eof(FLAC__IOHandle handle)
{
    struct stat info;
    const off_t at = lseek(descriptor_of(handle), 0, SEEK_CUR);
    return fstat(descriptor_of(handle), &info) != 0 || at >= info.st_size;
}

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
    do {
        if (FLAC__metadata_iterator_get_block_type(iterator) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            block = FLAC__metadata_iterator_get_block(iterator);
    } while (block == nullptr && FLAC__metadata_iterator_next(iterator));
    if (block == nullptr) {
        FLAC__metadata_iterator_init(iterator, chain);
        block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (block != nullptr && !FLAC__metadata_iterator_insert_block_after(iterator, block)) {
            FLAC__metadata_object_delete(block);
            block = nullptr;
        }
    }
    FLAC__metadata_iterator_delete(iterator);
    return block;
}

bool set_flac_comment(FLAC__StreamMetadata* block, const char* name, int64_t value)
{
    FLAC__metadata_object_vorbiscomment_remove_entries_matching(block, name);
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    return FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name,
                                                                          std::to_string(value).c_str()) &&
           FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false);
}

// The next page of the stream read from descriptor; false at its end or on
// a read error (failed says which).
bool next_page(int descriptor, ogg_sync_state& sync, ogg_page& page, bool& failed)
{
    for (;;) {
        const int found = ogg_sync_pageout(&sync, &page);
        if (found == 1)
            return true;
        if (found < 0)
            continue;  // bytes that are not a page were skipped
        const long wanted = 1 << 16;
        char* buffer = ogg_sync_buffer(&sync, wanted);
        const ssize_t got = buffer == nullptr ? -1 : read_up_to(descriptor, reinterpret_cast<uint8_t*>(buffer),
                                                                static_cast<size_t>(wanted));
        if (got <= 0) {
            failed = got < 0;
            return false;
        }
        ogg_sync_wrote(&sync, got);
    }
}

bool write_page(int descriptor, const ogg_page& page)
{
    return write_all(descriptor, page.header, static_cast<size_t>(page.header_len)) &&
           write_all(descriptor, page.body, static_cast<size_t>(page.body_len));
}

// Whether a "NAME=value" comment is one of the loop's (names match in any
// case).
bool is_loop_comment(const char* comment)
{
    for (const char* name : {loop_start_name, loop_length_name}) {
        const size_t length = std::strlen(name);
        if (strncasecmp(comment, name, length) == 0 && comment[length] == '=')
            return true;
    }
    return false;
}

// Everything the Ogg rewrite holds, released in one place.
struct VorbisRewrite {
    ogg_sync_state sync;
    ogg_stream_state in;
    ogg_stream_state out;
    vorbis_info info;
    vorbis_comment comments;
    vorbis_comment tags;
    ogg_packet comment_packet = {};
    bool in_started = false;

    VorbisRewrite()
    {
        ogg_sync_init(&sync);
        ogg_stream_init(&out, 0);
        vorbis_info_init(&info);
        vorbis_comment_init(&comments);
        vorbis_comment_init(&tags);
    }
    ~VorbisRewrite()
    {
        ogg_sync_clear(&sync);
        if (in_started)
            ogg_stream_clear(&in);
        ogg_stream_clear(&out);
        vorbis_info_clear(&info);
        vorbis_comment_clear(&comments);
        vorbis_comment_clear(&tags);
        ogg_packet_clear(&comment_packet);
    }
    VorbisRewrite(const VorbisRewrite&) = delete;
    VorbisRewrite& operator=(const VorbisRewrite&) = delete;
};

// Writes every page out holds; returns how many, or -1 when a write failed.
int flush_pages(ogg_stream_state& out, int descriptor)
{
    int pages = 0;
    ogg_page page;
    while (ogg_stream_flush(&out, &page) != 0) {
        if (!write_page(descriptor, page))
            return -1;
        ++pages;
    }
    return pages;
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

bool copy_flac_with_loop_tags(int from, int to, const LoopTags& loop)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    if (chain == nullptr)
        return false;
    bool ok = FLAC__metadata_chain_read_with_callbacks(chain, &from, flac_callbacks);
    FLAC__StreamMetadata* block = ok ? comment_block(chain) : nullptr;
    ok = block != nullptr && set_flac_comment(block, loop_start_name, loop.start) &&
         set_flac_comment(block, loop_length_name, loop.length);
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

bool copy_vorbis_with_loop_tags(int from, int to, const LoopTags& loop)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    VorbisRewrite rewrite;
    bool failed = false;
    ogg_page page;

    // The three header packets (identification, comments, codebooks), which
    // end on a page of their own: the audio begins on a fresh page.
    std::vector<std::vector<uint8_t>> headers;
    long serial = 0;
    long header_pages = 0;
    while (headers.size() < 3) {
        if (!next_page(from, rewrite.sync, page, failed))
            return false;
        if (!rewrite.in_started) {
            serial = ogg_page_serialno(&page);
            ogg_stream_init(&rewrite.in, static_cast<int>(serial));
            rewrite.in_started = true;
        }
        if (ogg_page_serialno(&page) != serial || ogg_stream_pagein(&rewrite.in, &page) != 0)
            return false;
        ++header_pages;
        ogg_packet packet;
        while (headers.size() < 3 && ogg_stream_packetout(&rewrite.in, &packet) == 1) {
            if (vorbis_synthesis_headerin(&rewrite.info, &rewrite.comments, &packet) != 0)
                return false;
            headers.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
    }
    if (ogg_stream_packetpeek(&rewrite.in, nullptr) != 0)
        return false;  // audio on a header page: not a stream made as Vorbis asks

    for (int i = 0; i < rewrite.comments.comments; ++i)
        if (!is_loop_comment(rewrite.comments.user_comments[i]))
            vorbis_comment_add(&rewrite.tags, rewrite.comments.user_comments[i]);
    vorbis_comment_add_tag(&rewrite.tags, loop_start_name, std::to_string(loop.start).c_str());
    vorbis_comment_add_tag(&rewrite.tags, loop_length_name, std::to_string(loop.length).c_str());
    if (vorbis_commentheader_out(&rewrite.tags, &rewrite.comment_packet) != 0)
        return false;

    ogg_stream_reset_serialno(&rewrite.out, static_cast<int>(serial));
    ogg_packet identification = {};
    identification.packet = headers[0].data();
    identification.bytes = static_cast<long>(headers[0].size());
    identification.b_o_s = 1;
    ogg_packet codebooks = {};
    codebooks.packet = headers[2].data();
    codebooks.bytes = static_cast<long>(headers[2].size());
    codebooks.packetno = 2;
    rewrite.comment_packet.packetno = 1;
    // The identification header has the first page to itself.
    ogg_stream_packetin(&rewrite.out, &identification);
    const int first_pages = flush_pages(rewrite.out, to);
    ogg_stream_packetin(&rewrite.out, &rewrite.comment_packet);
    ogg_stream_packetin(&rewrite.out, &codebooks);
    const int other_pages = flush_pages(rewrite.out, to);
    if (first_pages < 0 || other_pages < 0)
        return false;

    // The audio pages as they are, but numbered on from the new headers.
    const long shift = first_pages + other_pages - header_pages;
    while (next_page(from, rewrite.sync, page, failed)) {
        if (shift != 0 && ogg_page_serialno(&page) == serial) {
            const uint32_t number = static_cast<uint32_t>(ogg_page_pageno(&page) + shift);
            for (int byte = 0; byte < 4; ++byte)
                page.header[18 + byte] = static_cast<unsigned char>(number >> (8 * byte));
            ogg_page_checksum_set(&page);
        }
        if (!write_page(to, page))
            return false;
    }
    return !failed;
}
