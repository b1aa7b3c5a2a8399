// Our FLAC encoder and its MD5 against outside judges: the flac tool must
// find every file sound and decode it to exactly the frames given, and the
// MD5 must give the published digests.
#include "app/render/flac_writer.h"
#include "app/render/md5.h"
#include "base/byte_order.h"
#include "support/files.h"
#include "support/flac_oracle.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// frames stereo frames of s16le, each sample from sample(frame, channel).
std::vector<uint8_t> raw_frames(uint32_t frames, const std::function<int(uint32_t, int)>& sample)
{
    std::vector<uint8_t> raw(static_cast<size_t>(frames) * 4);
    for (uint32_t i = 0; i < frames; ++i)
        for (int channel = 0; channel < 2; ++channel)
            set_le16(&raw[4 * i + 2 * channel],
                     static_cast<uint16_t>(static_cast<int16_t>(sample(i, channel))));
    return raw;
}

// A big-endian field of any whole number of bytes (the header's 24- and
// 36-bit fields among them).
uint64_t big_endian(const std::vector<uint8_t>& bytes, size_t at, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[at + i];
    return value;
}

std::string hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

TEST(FlacWriter, EdgeSignalsComeBackExactlyFromTheFlacTool)
{
    ASSERT_TRUE(flac_tool_found()) << "the flac tool is needed to check our FLAC files (apt-get install flac)";
    uint32_t seed = 12345;
    const auto noise = [&seed](uint32_t, int) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>(seed >> 16) - 32768;  // all of -32768 to 32767
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> raw;
    };
    const Case cases[] = {
        {"no frames", {}},
        {"one frame", raw_frames(1, [](uint32_t, int c) { return c == 0 ? 1234 : -5678; })},
        {"silence over blocks", raw_frames(2 * 4096 + 100, [](uint32_t, int) { return 0; })},
        // Opposite channels: the side channel swings over its whole 17 bits.
        {"full scale, opposite", raw_frames(4096 + 300, [](uint32_t i, int c) {
             return (i % 2 == 0) == (c == 0) ? 32767 : -32767;
         })},
        {"full scale, equal", raw_frames(4096, [](uint32_t i, int) { return i % 2 ? 32767 : -32767; })},
        {"a short block", raw_frames(1000, [](uint32_t i, int c) { return static_cast<int>(i * 37 % 2001) - 1000 * c; })},
        {"noise over blocks", raw_frames(3 * 4096 + 17, noise)},
        // A lone full-scale click in a quiet tone: residuals far beyond the
        // Rice parameter that suits the rest.
        {"click in a quiet tone", raw_frames(4096 + 1, [](uint32_t i, int c) {
             return i == 2000 ? 32767 * (1 - 2 * c) : static_cast<int>(i % 16) - 8;
         })},
    };
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frames = static_cast<uint32_t>(c.raw.size() / 4);

        // Block by block, to learn each FLAC frame's size; one call for the
        // whole must give the same bytes.
        FlacStream stream;
        std::vector<uint8_t> body;
        uint32_t smallest = 0, largest = 0;
        for (uint32_t at = 0; at < frames; at += flac_block_frames) {
            const size_t before = body.size();
            encode_flac_frames(stream, c.raw.data() + 4 * at, std::min(flac_block_frames, frames - at), body);
            const uint32_t size = static_cast<uint32_t>(body.size() - before);
            smallest = at == 0 ? size : std::min(smallest, size);
            largest = std::max(largest, size);
        }
        FlacStream whole_stream;
        std::vector<uint8_t> whole_body;
        encode_flac_frames(whole_stream, c.raw.data(), frames, whole_body);
        EXPECT_TRUE(whole_body == body);

        std::vector<uint8_t> file(flac_header_bytes);
        write_flac_header(stream, file.data());
        file.insert(file.end(), body.begin(), body.end());
        const std::string path = scratch.file(std::string(c.name) + ".flac");
        write_file(path, file);
        const FlacVerdict verdict = check_with_flac(path);
        EXPECT_TRUE(verdict.sound) << verdict.messages;
        EXPECT_TRUE(verdict.decoded) << verdict.messages;
        EXPECT_EQ(first_frame_difference(c.raw, verdict.frames), "");

        EXPECT_EQ(get_be16(&file[8]), 4096u);  // smallest block (the last aside)
        EXPECT_EQ(get_be16(&file[10]), 4096u);
        EXPECT_EQ(big_endian(file, 12, 3), smallest);
        EXPECT_EQ(big_endian(file, 15, 3), largest);
        EXPECT_EQ(big_endian(file, 18, 8) & 0xFFFFFFFFFull, frames);
        // flac -t only checks an MD5 that is there: all zeros means unknown.
        EXPECT_NE(hex(file.data() + 26, 16), std::string(32, '0'));
    }
}

TEST(Md5, GivesThePublishedDigestsHoweverTheBytesArrive)
{
    struct Case {
        const char* text;
        const char* digest;
    };
    // The test suite that comes with MD5's definition; the longest cross
    // the 56-byte padding boundary and a whole 64-byte block.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.text);
        const size_t length = std::strlen(c.text);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "'" << c.text << "' in pieces of " << piece);
            Md5State md5;
            for (size_t at = 0; at < length; at += piece)
                md5_add(md5, bytes + at, std::min(piece, length - at));
            uint8_t digest[16];
            md5_digest(md5, digest);
            EXPECT_EQ(hex(digest, 16), c.digest);
        }
    }
}
