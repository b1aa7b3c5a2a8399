/*
 * Computes an MD5 digest of bytes that arrive in pieces of any size. md5_add runs each full
 * 64-byte block through md5_block and keeps the rest in pending; md5_digest pads a copy of the
 * state by the same route and writes out its words. The number of bytes held in pending isn't
 * stored: it is length % 64, so length and pending must change together.
 */
#include "app/render/md5.h"

#include <cstring>

// Per-round shift amounts and the sines' integer parts, as MD5 defines them.
static const uint8_t md5_shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

static const uint32_t md5_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// count must be from 1 to 31, since a shift by 32 is undefined. The table's shifts run from 4 to
// 23.
static uint32_t rotate_left(uint32_t value, int count)
{
    return (value << count) | (value >> (32 - count));
}

static void md5_block(uint32_t words[4], const uint8_t block[64])
{
    uint32_t m[16];
    // Words are read low byte first on any machine. The top byte is cast before its shift because
    // it would otherwise be promoted to a signed int, which a byte of 128 or more would overflow.
    for (int i = 0; i < 16; ++i)
        m[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    // Each group of 16 steps uses every message word once, in its own order: step 17 takes word (5
    // * 17 + 1) % 16 = 6.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotate_left(a + f + md5_constants[i] + m[g], md5_shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the old words, not stored over them, so each block's outcome depends
    // on all blocks before it.
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

void md5_add(Md5State& md5, const uint8_t* bytes, size_t count)
{
    // Must be taken before length grows. With 60 bytes held and 10 added, 4 complete the block and
    // the other 6 become the new pending.
    size_t held = md5.length % 64;
    md5.length += count;
    if (held > 0) {
        const size_t taken = count < 64 - held ? count : 64 - held;
        std::memcpy(md5.pending + held, bytes, taken);
        bytes += taken;
        count -= taken;
        held += taken;
        // Returning here also keeps the copy at the end from overwriting the start of pending.
        if (held < 64)
            return;
        md5_block(md5.words, md5.pending);
    }
    for (; count >= 64; bytes += 64, count -= 64)
        md5_block(md5.words, bytes);
    std::memcpy(md5.pending, bytes, count);
}

void md5_digest(const Md5State& md5, uint8_t digest[16])
{
    // The padding goes into this copy, which leaves the caller's stream unchanged.
    Md5State last = md5;
    // A one bit, zeros up to 56 bytes into a block, then the length in bits.
    uint8_t padding[72] = {0x80};
    const size_t held = md5.length % 64;
    // The length needs the block's last 8 bytes. With 10 bytes held, 46 of padding reach byte 56;
    // with 60 held there is no room, so 60 more run into the next block. The most is 64, at 56
    // held, which with the length fills the 72-byte array.
    const size_t padding_bytes = (held < 56 ? 56 : 120) - held;
    const uint64_t bits = md5.length * 8;
    for (int i = 0; i < 8; ++i)
        padding[padding_bytes + i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_add(last, padding, padding_bytes + 8);
    // Each word goes out low byte first: digest[5] is the second-lowest byte of words[1].
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(last.words[i / 4] >> (8 * (i % 4)));
}
