/*
 * Encodes 16-bit little-endian stereo at 44100 Hz as a FLAC stream. write_flac_file reads the
 * samples block by block, encode_flac_frames cuts them to the block size, and encode_block picks
 * the smallest channel pairing and appends one finished frame. A FlacStream carries the block
 * count, frame sizes, sample total and MD5 from block to block, so blocks must be encoded in
 * playing order with the same stream. Those totals belong at the front of the file but are known
 * only at the end, so the header is written twice and out must be seekable.
 */
#include "app/render/flac_writer.h"

#include "app/render/flac_subframe.h"

#include <cstring>

// Table-driven CRCs, most significant bit first, starting from zero: CRC-8
// (polynomial 0x07) closes each frame header, CRC-16 (0x8005) each frame.
struct CrcTables {
    uint8_t crc8[256] = {};
    uint16_t crc16[256] = {};
};

// Each entry is the CRC of that one byte, found by shifting out its eight bits. Byte 1 reaches the
// top bit after seven shifts and the eighth applies the polynomial, so crc8[1] is 0x07 and
// crc16[1] is 0x8005.
static CrcTables make_crc_tables()
{
    CrcTables tables;
    for (int byte = 0; byte < 256; ++byte) {
        uint8_t c8 = static_cast<uint8_t>(byte);
        uint16_t c16 = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            c8 = static_cast<uint8_t>(c8 & 0x80 ? (c8 << 1) ^ 0x07 : c8 << 1);
            c16 = static_cast<uint16_t>(c16 & 0x8000 ? (c16 << 1) ^ 0x8005 : c16 << 1);
        }
        tables.crc8[byte] = c8;
        tables.crc16[byte] = c16;
    }
    return tables;
}

static const CrcTables crc_tables = make_crc_tables();

static uint8_t crc8(const uint8_t* bytes, size_t count)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = crc_tables.crc8[crc ^ bytes[i]];
    return crc;
}

static uint16_t crc16(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0;
    // The register's high byte meets the next input byte to form the index, which stays within 0
    // to 255; the cast drops the bits shifted past 16.
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(crc << 8 ^ crc_tables.crc16[(crc >> 8) ^ bytes[i]]);
    return crc;
}

// The frame number in the variable-length form UTF-8 gives characters.
static void put_frame_number(std::vector<uint8_t>& out, uint32_t number)
{
    if (number < 0x80) {
        out.push_back(static_cast<uint8_t>(number));
        return;
    }
    int continuation = 1;
    // With n continuation bytes the form holds 5n + 6 bits: 11 for one, 16 for two, up to 31 for
    // five.
    while (continuation < 5 && number >= (1u << (5 * continuation + 6)))
        ++continuation;
    // The lead byte starts with one set bit for each byte of the sequence. For 300, one
    // continuation byte is enough: the mark is 0xC0, the lead 0xC4, and the low six bits follow as
    // 0xAC.
    const uint8_t lead_mark = static_cast<uint8_t>(0xFF00 >> (continuation + 1));
    out.push_back(static_cast<uint8_t>(lead_mark | number >> (6 * continuation)));
    for (int i = continuation - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(0x80 | ((number >> (6 * i)) & 0x3F)));
}

// The four ways of storing a stereo pair; the side channel needs 17 bits.
enum Pairing { independent, left_side, side_right, mid_side };
// Indexed by Pairing, so the two orders must stay the same.
static const uint8_t pairing_codes[4] = {0x1, 0x8, 0x9, 0xA};

static void encode_block(FlacStream& stream, const uint8_t* raw, uint32_t frames, std::vector<uint8_t>& out)
{
    // One allocation holds four runs of samples in the order left, right, mid, side. The plans
    // below use the same order, so a plan's index also finds its samples.
    std::vector<int32_t> channels(4 * static_cast<size_t>(frames));
    int32_t* left = channels.data();
    int32_t* right = left + frames;
    int32_t* mid = right + frames;
    int32_t* side = mid + frames;
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = static_cast<int16_t>(raw[4 * i] | raw[4 * i + 1] << 8);
        right[i] = static_cast<int16_t>(raw[4 * i + 2] | raw[4 * i + 3] << 8);
        // The decoder rebuilds the sum's dropped low bit from the side.
        mid[i] = (left[i] + right[i]) >> 1;
        // With left 5 and right 2, mid is 3 and side is 3. The odd side shows that the sum was 7
        // rather than 6, which gives both samples back exactly.
        side[i] = left[i] - right[i];
    }
    const SubframePlan plans[4] = {plan_subframe(left, frames, 16), plan_subframe(right, frames, 16),
                                   plan_subframe(mid, frames, 16), plan_subframe(side, frames, 17)};
    struct Channel {
        int plan;  // index into plans, and the channel's samples
        int sample_bits;
    };
    // Indexed by Pairing, with the two channels in the order the frame stores them: side_right
    // puts the side first.
    const Channel pairings[4][2] = {{{0, 16}, {1, 16}}, {{0, 16}, {3, 17}}, {{3, 17}, {1, 16}}, {{2, 16}, {3, 17}}};
    int chosen = independent;
    // Only a strictly smaller total replaces the choice, so a tie keeps the earlier pairing, with
    // independent first of all.
    for (int pairing = left_side; pairing <= mid_side; ++pairing)
        if (plans[pairings[pairing][0].plan].bits + plans[pairings[pairing][1].plan].bits <
            plans[pairings[chosen][0].plan].bits + plans[pairings[chosen][1].plan].bits)
            chosen = pairing;

    // out may already hold earlier frames, so both CRCs and the frame size count from here.
    const size_t start = out.size();
    out.push_back(0xFF);  // sync code, then fixed block size
    out.push_back(0xF8);
    // Block size 4096, or the size minus one after the frame number; 44100 Hz.
    const uint8_t size_code = frames == 4096 ? 0xC : frames <= 256 ? 0x6 : 0x7;
    out.push_back(static_cast<uint8_t>(size_code << 4 | 0x9));
    out.push_back(static_cast<uint8_t>(pairing_codes[chosen] << 4 | 0x4 << 1));  // 16 bits per sample
    put_frame_number(out, stream.blocks);
    if (size_code == 0x6)
        out.push_back(static_cast<uint8_t>(frames - 1));
    if (size_code == 0x7) {
        out.push_back(static_cast<uint8_t>((frames - 1) >> 8));
        out.push_back(static_cast<uint8_t>(frames - 1));
    }
    // Covers the sync code through the block size, so it has to follow all of them and come before
    // the first subframe.
    out.push_back(crc8(out.data() + start, out.size() - start));

    FlacBits bits;
    bits.bytes = &out;
    for (const Channel& channel : pairings[chosen])
        write_subframe(bits, plans[channel.plan], channels.data() + channel.plan * static_cast<size_t>(frames),
                       frames, channel.sample_bits);
    // Subframes run on without alignment, but the CRC-16 needs whole bytes. With 3 bits pending, 5
    // zero bits complete the last one.
    if (bits.pending_bits > 0)
        put_bits(bits, 0, 8 - bits.pending_bits);
    const uint16_t crc = crc16(out.data() + start, out.size() - start);
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));

    const uint32_t frame_bytes = static_cast<uint32_t>(out.size() - start);
    // The first block sets the minimum outright, since there is no earlier size to compare with.
    if (stream.blocks == 0 || frame_bytes < stream.min_frame_bytes)
        stream.min_frame_bytes = frame_bytes;
    if (frame_bytes > stream.max_frame_bytes)
        stream.max_frame_bytes = frame_bytes;
    ++stream.blocks;
    stream.frames += frames;
    // The MD5 is taken over the raw samples, not the encoded bytes, so a decoder can check its own
    // output against it.
    md5_add(stream.md5, raw, 4 * static_cast<size_t>(frames));
}

void encode_flac_frames(FlacStream& stream, const uint8_t* raw, uint64_t frames, std::vector<uint8_t>& out)
{
    while (frames > 0) {
        // A short block may only end a stream of fixed block size, so each call before the last
        // has to bring a multiple of flac_block_frames.
        const uint32_t block = frames < flac_block_frames ? static_cast<uint32_t>(frames) : flac_block_frames;
        encode_block(stream, raw, block, out);
        raw += 4 * static_cast<size_t>(block);
        frames -= block;
    }
}

static void put_big_endian(uint8_t* bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}

void write_flac_header(const FlacStream& stream, uint8_t header[flac_header_bytes])
{
    std::memcpy(header, "fLaC", 4);
    header[4] = 0x80;  // the last metadata block, of type STREAMINFO
    // STREAMINFO is 34 bytes long, header bytes 8 to 41, and ends with the 16-byte MD5 placed at
    // 26.
    put_big_endian(header + 5, 34, 3);
    put_big_endian(header + 8, flac_block_frames, 2);   // smallest block, the last aside
    put_big_endian(header + 10, flac_block_frames, 2);  // largest block
    put_big_endian(header + 12, stream.min_frame_bytes, 3);
    put_big_endian(header + 15, stream.max_frame_bytes, 3);
    // 20 bits of rate, 3 of channels less one, 5 of sample bits less one,
    // 36 of frames.
    const uint64_t format = uint64_t{44100} << 44 | uint64_t{1} << 41 | uint64_t{15} << 36 |
                            (stream.frames & 0xFFFFFFFFFull);
    put_big_endian(header + 18, format, 8);
    md5_digest(stream.md5, header + 26);
}

int64_t write_flac_file(FILE* raw, FILE* out)
{
    // out need not be at its beginning: the finished header goes back to this position.
    const long start = std::ftell(out);
    FlacStream stream;
    uint8_t header[flac_header_bytes];
    write_flac_header(stream, header);
    if (start < 0 || std::fwrite(header, 1, sizeof header, out) != sizeof header)
        return -1;
    std::vector<uint8_t> block(4 * static_cast<size_t>(flac_block_frames));
    std::vector<uint8_t> encoded;
    size_t got = block.size();
    // A short read ends the loop, whether from the end of the input or an error, which ferror
    // tells apart afterwards. Input that exactly fills its blocks takes one more pass that reads
    // and writes nothing.
    while (got == block.size()) {
        got = std::fread(block.data(), 1, block.size(), raw);
        // Four bytes make one stereo frame, so input that ends inside a frame is refused.
        if (got % 4 != 0)
            return -1;
        encoded.clear();
        encode_flac_frames(stream, block.data(), got / 4, encoded);
        if (std::fwrite(encoded.data(), 1, encoded.size(), out) != encoded.size())
            return -1;
    }
    if (std::ferror(raw))
        return -1;
    write_flac_header(stream, header);
    // The header has the same size both times, so it overwrites only itself; the last seek leaves
    // out at its end for whatever the caller writes next.
    if (std::fseek(out, start, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, out) != sizeof header ||
        std::fseek(out, 0, SEEK_END) != 0)
        return -1;
    return static_cast<int64_t>(stream.frames);
}
