// One channel of a FLAC frame (a subframe): planned first, so that the
// frame can compare channel pairings by size, then written bit by bit.
#pragma once

#include <cstdint>
#include <vector>

// Bits appended to a byte vector, most significant first.
struct FlacBits {
    std::vector<uint8_t>* bytes = nullptr;  // where whole bytes go
    uint64_t pending = 0;                   // the low pending_bits bits are not written yet
    int pending_bits = 0;                   // 0 to 7 between calls
};

// Appends the low count bits of value (count 0 to 56; higher bits of value
// must be zero).
void put_bits(FlacBits& bits, uint64_t value, int count);

constexpr int flac_max_partition_order = 8;

enum class SubframeKind { constant, verbatim, fixed };

// How one channel is coded, and what it costs.
struct SubframePlan {
    SubframeKind kind = SubframeKind::verbatim;
    int order = 0;            // the fixed predictor's order, 0 to 4
    int partition_order = 0;  // the residual is split into 2^partition_order parts
    bool wide_parameters = false;  // Rice parameters of 5 bits (some exceed 14)
    uint8_t parameters[1 << flac_max_partition_order] = {};  // Rice parameter of each part
    uint64_t bits = 0;        // the subframe's size in bits, never less than write_subframe writes
};

// The cheapest coding of count samples of sample_bits bits (16, or 17 for a
// side channel).
SubframePlan plan_subframe(const int32_t* samples, uint32_t count, int sample_bits);

void write_subframe(FlacBits& bits, const SubframePlan& plan, const int32_t* samples, uint32_t count,
                    int sample_bits);
