// Comparing two renders of 16-bit stereo frames: where they first differ,
// said in frames and channels rather than bytes.
#pragma once

#include "base/byte_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// "" when the two renders are the same; otherwise the first differing
// frame and channel with both samples, or the lengths when one is a prefix
// of the other.
inline std::string first_frame_difference(const std::vector<uint8_t>& expected,
                                          const std::vector<uint8_t>& actual)
{
    const size_t common = std::min(expected.size(), actual.size()) / 2;
    for (size_t i = 0; i < common; ++i) {
        const int16_t want = static_cast<int16_t>(get_le16(&expected[2 * i]));
        const int16_t got = static_cast<int16_t>(get_le16(&actual[2 * i]));
        if (want != got) {
            std::ostringstream text;
            text << "frame " << i / 2 << ", " << (i % 2 == 0 ? "left" : "right")
                 << " channel: expected " << want << ", got " << got;
            return text.str();
        }
    }
    if (expected.size() != actual.size()) {
        std::ostringstream text;
        text << "expected " << expected.size() / 4 << " frames, got " << actual.size() / 4;
        return text.str();
    }
    return "";
}
