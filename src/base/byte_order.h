// Every fixed byte order the project reads or writes goes through these:
// song files and WAV headers are little-endian, AIFF is big-endian.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const uint8_t* bytes)
{
    // The bytes become int before the shift, so no bit is lost: 0x34, 0x12 gives 0x1234.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t get_le32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned first: as an int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline uint16_t get_be16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline uint32_t get_be32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

inline void set_le16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void set_le32(uint8_t* bytes, uint32_t value)
{
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void set_be16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

inline void set_be32(uint8_t* bytes, uint32_t value)
{
    // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
