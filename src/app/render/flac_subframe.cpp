#include "app/render/flac_subframe.h"

#include <algorithm>

void put_bits(FlacBits& bits, uint64_t value, int count)
{
    // Bits above pending_bits are already written; shifting drops them.
    bits.pending = (bits.pending << count) | value;
    bits.pending_bits += count;
    while (bits.pending_bits >= 8) {
        bits.pending_bits -= 8;
        bits.bytes->push_back(static_cast<uint8_t>(bits.pending >> bits.pending_bits));
    }
}

static void put_signed(FlacBits& bits, int32_t value, int count)
{
    put_bits(bits, static_cast<uint32_t>(value) & ((1u << count) - 1), count);
}

// Small magnitudes of either sign become small unsigned numbers: 0, -1, 1,
// -2, 2 ... become 0, 1, 2, 3, 4 ...
static uint32_t folded(int32_t value)
{
    return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}

// The unary quotient, a one, then the parameter's low bits.
static void put_rice(FlacBits& bits, uint32_t value, int parameter)
{
    uint32_t quotient = value >> parameter;
    const uint64_t low = value & ((1u << parameter) - 1);
    // Keeps each put within 56 bits: parameter is at most 30.
    for (; quotient > 24; quotient -= 24)
        put_bits(bits, 0, 24);
    put_bits(bits, (uint64_t{1} << parameter) | low, static_cast<int>(quotient) + 1 + parameter);
}

// What is left after predicting each sample from the order samples before
// it by a fixed polynomial; entries before order are not set.
static void fixed_residual(const int32_t* x, uint32_t count, int order, int32_t* residual)
{
    switch (order) {
    case 0:
        std::copy(x, x + count, residual);
        break;
    case 1:
        for (uint32_t i = 1; i < count; ++i)
            residual[i] = x[i] - x[i - 1];
        break;
    case 2:
        for (uint32_t i = 2; i < count; ++i)
            residual[i] = x[i] - 2 * x[i - 1] + x[i - 2];
        break;
    case 3:
        for (uint32_t i = 3; i < count; ++i)
            residual[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
        break;
    default:
        for (uint32_t i = 4; i < count; ++i)
            residual[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
        break;
    }
}

struct RiceChoice {
    int parameter = 0;
    uint64_t bits = 0;
};

// The parameter for count values whose folded sum is sum. The size counted,
// count * (parameter + 1) + (sum >> parameter), is never less than the
// real one, and falls then rises as the parameter grows.
static RiceChoice best_parameter(uint32_t count, uint64_t sum)
{
    RiceChoice best{0, count + sum};
    for (int parameter = 1; parameter <= 30; ++parameter) {
        const uint64_t bits = count * static_cast<uint64_t>(parameter + 1) + (sum >> parameter);
        if (bits >= best.bits)
            break;
        best = {parameter, bits};
    }
    return best;
}

// Chooses the partition order and the parameters into plan; returns the
// size of the residual section. Sums over the finest parts allowed are
// merged pairwise for each coarser order.
static uint64_t plan_residual(const int32_t* residual, uint32_t count, int order, SubframePlan& plan)
{
    // Parts must divide the block evenly, and the first must keep at least
    // one value after the warm-up samples.
    int finest = 0;
    while (finest < flac_max_partition_order && count % (2u << finest) == 0 &&
           (count >> (finest + 1)) > static_cast<uint32_t>(order))
        ++finest;
    uint64_t sums[1 << flac_max_partition_order];
    const uint32_t finest_size = count >> finest;
    for (uint32_t part = 0; part < (1u << finest); ++part) {
        uint64_t sum = 0;
        const uint32_t end = (part + 1) * finest_size;
        for (uint32_t i = std::max(part * finest_size, static_cast<uint32_t>(order)); i < end; ++i)
            sum += folded(residual[i]);
        sums[part] = sum;
    }

    uint64_t best_bits = UINT64_MAX;
    for (int partition_order = finest; partition_order >= 0; --partition_order) {
        const uint32_t parts = 1u << partition_order;
        const uint32_t size = count >> partition_order;
        uint8_t parameters[1 << flac_max_partition_order];
        bool wide = false;
        uint64_t bits = 2 + 4;  // coding method, partition order
        for (uint32_t part = 0; part < parts; ++part) {
            const RiceChoice choice = best_parameter(size - (part == 0 ? order : 0), sums[part]);
            parameters[part] = static_cast<uint8_t>(choice.parameter);
            wide = wide || choice.parameter > 14;  // 15 is the 4-bit escape code
            bits += choice.bits;
        }
        bits += parts * (wide ? 5 : 4);
        if (bits < best_bits) {
            best_bits = bits;
            plan.partition_order = partition_order;
            plan.wide_parameters = wide;
            std::copy(parameters, parameters + parts, plan.parameters);
        }
        for (uint32_t part = 0; part < parts / 2; ++part)
            sums[part] = sums[2 * part] + sums[2 * part + 1];
    }
    return best_bits;
}

SubframePlan plan_subframe(const int32_t* samples, uint32_t count, int sample_bits)
{
    SubframePlan best;
    best.kind = SubframeKind::verbatim;
    best.bits = 8 + static_cast<uint64_t>(count) * sample_bits;
    if (count > 0 && std::all_of(samples, samples + count, [&](int32_t s) { return s == samples[0]; })) {
        best.kind = SubframeKind::constant;
        best.bits = 8 + sample_bits;
        return best;
    }
    std::vector<int32_t> residual(count);
    // The warm-up samples are part of the block: at least one residual stays.
    const int highest_order = count > 4 ? 4 : static_cast<int>(count) - 1;
    for (int order = 0; order <= highest_order; ++order) {
        fixed_residual(samples, count, order, residual.data());
        SubframePlan candidate;
        candidate.kind = SubframeKind::fixed;
        candidate.order = order;
        candidate.bits = 8 + static_cast<uint64_t>(order) * sample_bits +
                         plan_residual(residual.data(), count, order, candidate);
        if (candidate.bits < best.bits)
            best = candidate;
    }
    return best;
}

void write_subframe(FlacBits& bits, const SubframePlan& plan, const int32_t* samples, uint32_t count,
                    int sample_bits)
{
    // Each header is a zero bit, six bits of type and a zero "no wasted
    // bits" flag.
    if (plan.kind == SubframeKind::constant) {
        put_bits(bits, 0x00, 8);
        put_signed(bits, samples[0], sample_bits);
        return;
    }
    if (plan.kind == SubframeKind::verbatim) {
        put_bits(bits, 0x02, 8);
        for (uint32_t i = 0; i < count; ++i)
            put_signed(bits, samples[i], sample_bits);
        return;
    }
    put_bits(bits, 0x10 | plan.order << 1, 8);
    for (int i = 0; i < plan.order; ++i)
        put_signed(bits, samples[i], sample_bits);
    std::vector<int32_t> residual(count);
    fixed_residual(samples, count, plan.order, residual.data());
    put_bits(bits, plan.wide_parameters ? 1 : 0, 2);
    put_bits(bits, static_cast<uint64_t>(plan.partition_order), 4);
    const uint32_t parts = 1u << plan.partition_order;
    const uint32_t size = count >> plan.partition_order;
    for (uint32_t part = 0; part < parts; ++part) {
        const int parameter = plan.parameters[part];
        put_bits(bits, static_cast<uint64_t>(parameter), plan.wide_parameters ? 5 : 4);
        const uint32_t end = (part + 1) * size;
        for (uint32_t i = part == 0 ? plan.order : part * size; i < end; ++i)
            put_rice(bits, folded(residual[i]), parameter);
    }
}
