// MD5 of a byte stream, for the FLAC writer's STREAMINFO: the digest of the
// frames as the raw export holds them lets a decoder prove it got them back.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5State {
    uint32_t words[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint64_t length = 0;   // bytes added so far
    uint8_t pending[64] = {}; // the start of an incomplete 64-byte block
};

void md5_add(Md5State& md5, const uint8_t* bytes, size_t count);
// The digest of everything added; md5 itself is left as it was, so the
// stream can go on.
void md5_digest(const Md5State& md5, uint8_t digest[16]);
