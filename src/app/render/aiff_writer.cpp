/*
 * Writes a complete AIFF stream in one forward pass: the header is built from the frame count,
 * then the samples are copied in chunks and byte-swapped in memory. A failure midway leaves what
 * was already written in out.
 */
#include "app/render/aiff_writer.h"

#include "base/byte_order.h"

#include <cstring>
#include <vector>

// Stores the rate as an 80-bit float: a biased exponent, then a mantissa whose leading one is
// explicit. 44100 has top bit 15, so the exponent is 16398 and the mantissa 44100 << 48.
static void put_extended_rate(uint8_t* bytes, uint32_t rate)
{
    std::memset(bytes, 0, 10);
    // Zero has no set bit for the search below to stop at.
    if (rate == 0)
        return;
    int top_bit = 31;
    while ((rate >> top_bit) == 0)
        --top_bit;
    set_be16(bytes, static_cast<uint16_t>(16383 + top_bit));
    const uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - top_bit);
    for (int i = 0; i < 8; ++i)
        bytes[2 + i] = static_cast<uint8_t>(mantissa >> (8 * (7 - i)));
}

void write_aiff_header(uint8_t header[aiff_header_bytes], uint32_t frames)
{
    // frames must not exceed aiff_max_frames, or the 32-bit sizes wrap; write_aiff_file checks
    // this first.
    const uint32_t data_bytes = frames * 4u;
    std::memcpy(header, "FORM", 4);
    // 46 is 4 for the form type, 26 for COMM and 16 for SSND's header and two fields.
    set_be32(header + 4, 46 + data_bytes);  // all that follows this field
    std::memcpy(header + 8, "AIFFCOMM", 8);
    set_be32(header + 16, 18);
    set_be16(header + 20, 2);   // channels
    set_be32(header + 22, frames);
    set_be16(header + 26, 16);  // bits per sample
    put_extended_rate(header + 28, 44100);
    std::memcpy(header + 38, "SSND", 4);
    set_be32(header + 42, 8 + data_bytes);
    set_be32(header + 46, 0);   // offset of the first frame
    set_be32(header + 50, 0);   // no block alignment
}

void swap_sample_bytes(uint8_t* bytes, size_t frames)
{
    // Two 16-bit samples per frame.
    for (size_t i = 0; i < 2 * frames; ++i) {
        const uint8_t low = bytes[2 * i];
        bytes[2 * i] = bytes[2 * i + 1];
        bytes[2 * i + 1] = low;
    }
}

bool write_aiff_file(FILE* raw, uint32_t frames, FILE* out)
{
    if (frames > aiff_max_frames)
        return false;
    uint8_t header[aiff_header_bytes];
    write_aiff_header(header, frames);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header)
        return false;
    std::vector<uint8_t> chunk(4 * 8192);
    for (uint32_t left = frames; left > 0;) {
        const uint32_t count = left < 8192 ? left : 8192;
        const size_t bytes = 4 * static_cast<size_t>(count);
        // A short read fails, since the header already promises every frame.
        if (std::fread(chunk.data(), 1, bytes, raw) != bytes)
            return false;
        swap_sample_bytes(chunk.data(), count);
        if (std::fwrite(chunk.data(), 1, bytes, out) != bytes)
            return false;
        left -= count;
    }
    return true;
}
