// The lane kernel: one source, compiled by Highway once for each vector
// instruction set of the machine it is built for (foreach_target.h
// includes this file again per target), and the mixer paths that choose
// among the compiled copies.
//
// Every lane does, for its voice, exactly the double operations of
// mix_melody_voice in the same order: an IEEE add, subtract, multiply or
// truncation gives the same bits in any vector width. Never MulAdd: the
// build's -ffp-contract=off keeps each multiply and add separate here too.
#ifndef HWY_DISABLED_TARGETS
// SSSE3 without SSE4 is only on processors long gone; scalable vectors
// (SVE) cannot be held in arrays, as the kernel holds its lanes' state; the
// AVX-512 extensions of later processors add nothing the kernel uses.
#define HWY_DISABLED_TARGETS \
    (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/lane_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "engine/voice_lanes.h"

HWY_BEFORE_NAMESPACE();
#if HWY_TARGET == HWY_WASM
#include "engine/wasm_doubles.h"
#endif
namespace lane_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using DI = hn::RebindToSigned<D>;

// Adds the lanes' left and right totals (whole numbers held as doubles)
// into one frame's sums.
template <class DV>
HWY_INLINE void add_to_frame(DV d, hn::Vec<DV> left, hn::Vec<DV> right, int32_t* frame)
{
#if HWY_TARGET == HWY_SCALAR
    (void)d;
    frame[0] += static_cast<int32_t>(hn::GetLane(left));
    frame[1] += static_cast<int32_t>(hn::GetLane(right));
#else
    // Left and right side by side in every 128-bit block, then the blocks
    // folded into one: (left, right) of the whole frame.
    auto pairs = hn::Add(hn::InterleaveLower(d, left, right), hn::InterleaveUpper(d, left, right));
    if constexpr (hn::MaxLanes(d) > 4) {
        const hn::Half<hn::Half<DV>> dq;
        const hn::Half<DV> dh;
        const auto halves = hn::Add(hn::LowerHalf(dh, pairs), hn::UpperHalf(dh, pairs));
        const auto total = hn::Add(hn::LowerHalf(dq, halves), hn::UpperHalf(dq, halves));
        const hn::Rebind<int32_t, decltype(dq)> d32;
        hn::StoreU(hn::Add(hn::LoadU(d32, frame), hn::DemoteTo(d32, total)), d32, frame);
    } else if constexpr (hn::MaxLanes(d) > 2) {
        const hn::Half<DV> dh;
        const auto total = hn::Add(hn::LowerHalf(dh, pairs), hn::UpperHalf(dh, pairs));
        const hn::Rebind<int32_t, decltype(dh)> d32;
        hn::StoreU(hn::Add(hn::LoadU(d32, frame), hn::DemoteTo(d32, total)), d32, frame);
    } else {
        const hn::Rebind<int32_t, DV> d32;
        hn::StoreU(hn::Add(hn::LoadU(d32, frame), hn::DemoteTo(d32, pairs)), d32, frame);
    }
#endif
}

// Mixes the lanes from first on, Groups vectors of them, frame by frame over
// the whole run: their state stays in registers, and their sums reach each
// frame once.
template <int Groups>
HWY_NOINLINE void mix_groups(VoiceLanes& lanes, int first, int32_t* sums, int frames)
{
    const D d;
    const DI di;
    const size_t n = hn::Lanes(d);
    V position[Groups], advance[Groups], end[Groups], wrap[Groups], volume[Groups], left[Groups],
        right[Groups], stopped_at[Groups];
    hn::Vec<DI> table[Groups];
    hn::Mask<D> stops[Groups], ended[Groups];
    HWY_UNROLL(4)
    for (int g = 0; g < Groups; ++g) {
        const int at = first + g * static_cast<int>(n);
        position[g] = hn::Load(d, lanes.position + at);
        advance[g] = hn::Load(d, lanes.advance + at);
        end[g] = hn::Load(d, lanes.end + at);
        wrap[g] = hn::Load(d, lanes.wrap + at);
        volume[g] = hn::Load(d, lanes.volume + at);
        left[g] = hn::Load(d, lanes.left + at);
        right[g] = hn::Load(d, lanes.right + at);
        table[g] = hn::Load(di, lanes.table + at);
        stops[g] = hn::Eq(wrap[g], hn::Zero(d));
        ended[g] = hn::FirstN(d, 0);
        stopped_at[g] = hn::Zero(d);
    }
    const V two_52 = hn::Set(d, 4503599627370496.0);

    V left_total, right_total;
    // One frame of every group: the lanes' totals.
    const auto mix_frame = [&]() __attribute__((always_inline)) {
        left_total = hn::Zero(d);
        right_total = hn::Zero(d);
        HWY_UNROLL(4)
        for (int g = 0; g < Groups; ++g) {
            position[g] = hn::Add(position[g], advance[g]);
            const auto over = hn::Ge(position[g], end[g]);
            // The wrap: position - size, exact below twice the size; a
            // voice that stops subtracts 0.0, which changes nothing.
            position[g] = hn::IfThenElse(over, hn::Sub(position[g], wrap[g]), position[g]);
            const auto stop = hn::And(over, stops[g]);
            if (HWY_UNLIKELY(!hn::AllFalse(d, stop))) {
                // Kept for the voice, which stops where this frame put it;
                // its lane goes on from 0.0 without moving, reads sample 0
                // and adds 0, and never reaches its end again.
                stopped_at[g] = hn::IfThenElse(stop, position[g], stopped_at[g]);
                ended[g] = hn::Or(ended[g], stop);
                position[g] = hn::IfThenZeroElse(stop, position[g]);
                advance[g] = hn::IfThenZeroElse(stop, advance[g]);
                volume[g] = hn::IfThenZeroElse(stop, volume[g]);
            }
            const V whole = hn::Trunc(position[g]);
            // position - i is fmod(position, 1.0) exactly, position being >= 0.
            const V fraction = hn::Sub(position[g], whole);
            // The whole part, below 2^52, sits in the low bits of whole + 2^52.
            const auto index = hn::Add(hn::BitCast(di, hn::Add(whole, two_52)), table[g]);
            const V a = hn::GatherIndex(d, lane_table_base, index);
            const V b = hn::GatherIndex(d, lane_table_base + 1, index);
            // b - a of two small integers is exact, as the integer difference.
            const V interpolated = hn::Add(hn::Mul(fraction, hn::Sub(b, a)), a);
            // Truncations toward zero held as doubles: the same whole numbers
            // as the plain loop's int32 conversions, and their sums exact.
            const V gain = hn::Mul(hn::Trunc(interpolated), volume[g]);
            left_total = hn::Add(left_total, hn::Trunc(hn::Mul(left[g], gain)));
            right_total = hn::Add(right_total, hn::Trunc(hn::Mul(right[g], gain)));
        }
    };

    int f = 0;
#if HWY_TARGET != HWY_SCALAR && HWY_MAX_BYTES >= 32
    // Left and right side by side in each 128-bit block, and the blocks of
    // several frames folded together at once: each frame's totals, in
    // turn, reach the sums in one add.
    const auto pairs = [&]() __attribute__((always_inline)) {
        mix_frame();
        return hn::Add(hn::InterleaveLower(d, left_total, right_total),
                       hn::InterleaveUpper(d, left_total, right_total));
    };
    const hn::Rebind<int32_t, D> d32;
#if HWY_MAX_BYTES == 64
    for (; f + 4 <= frames; f += 4) {
        const V p0 = pairs(), p1 = pairs(), p2 = pairs(), p3 = pairs();
        // Frames 0 and 2, then 1 and 3, each folded to two blocks.
        const V p02 = hn::Add(hn::ConcatLowerLower(d, p2, p0), hn::ConcatUpperUpper(d, p2, p0));
        const V p13 = hn::Add(hn::ConcatLowerLower(d, p3, p1), hn::ConcatUpperUpper(d, p3, p1));
        // Frame k's totals in block k.
        const V totals = hn::Add(hn::OddEvenBlocks(hn::SwapAdjacentBlocks(p13), p02),
                                 hn::OddEvenBlocks(p13, hn::SwapAdjacentBlocks(p02)));
        hn::StoreU(hn::Add(hn::LoadU(d32, sums + 2 * f), hn::DemoteTo(d32, totals)), d32, sums + 2 * f);
    }
#else
    for (; f + 2 <= frames; f += 2) {
        const V p0 = pairs(), p1 = pairs();
        const V totals = hn::Add(hn::ConcatLowerLower(d, p1, p0), hn::ConcatUpperUpper(d, p1, p0));
        hn::StoreU(hn::Add(hn::LoadU(d32, sums + 2 * f), hn::DemoteTo(d32, totals)), d32, sums + 2 * f);
    }
#endif
#endif
    for (; f < frames; ++f) {
        mix_frame();
        add_to_frame(d, left_total, right_total, sums + 2 * f);
    }

    HWY_UNROLL(4)
    for (int g = 0; g < Groups; ++g) {
        const int at = first + g * static_cast<int>(n);
        hn::Store(hn::IfThenElse(ended[g], stopped_at[g], position[g]), d, lanes.position + at);
        alignas(64) double stopped[64];
        hn::Store(hn::VecFromMask(d, ended[g]), d, stopped);
        for (size_t j = 0; j < n; ++j)
            lanes.ended[at + j] = stopped[j] != 0.0;
    }
}

// Blocks of as many vectors of lanes as the registers hold: three of
// AVX-512's 32, four where there are 16 (fewer lanes in each vector leave
// more of the frame's fixed work to share).
void mix_lanes(VoiceLanes& lanes, int32_t* sums, int frames)
{
    const int n = static_cast<int>(hn::Lanes(D()));
    const int groups = (lanes.count + n - 1) / n;
    const int most = hn::MaxLanes(D()) >= 8 ? 3 : 4;
    int g = 0;
    for (; groups - g >= most; g += most)
        most == 3 ? mix_groups<3>(lanes, g * n, sums, frames) : mix_groups<4>(lanes, g * n, sums, frames);
    switch (groups - g) {
    case 3:
        mix_groups<3>(lanes, g * n, sums, frames);
        break;
    case 2:
        mix_groups<2>(lanes, g * n, sums, frames);
        break;
    case 1:
        mix_groups<1>(lanes, g * n, sums, frames);
        break;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace lane_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <cstdlib>
#include <cstring>

// Which compiled copies this processor runs. Highway's own library would
// tell, but loading it costs every process a few milliseconds of timer
// calibration at start-up, as long as a short song takes to mix; the
// processor is asked directly instead, for exactly the features Highway
// compiles each copy with. The one-lane fallbacks are left out: they would
// only be a slower plain loop.
#if HWY_ARCH_X86
#include <cpuid.h>

// F16C is the one feature of these that clang's __builtin_cpu_supports
// cannot name. It is asked of the processor as GCC's builtin asks it: the
// instructions only count where the system saves the AVX registers.
static bool cpu_has_f16c()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_F16C) == 0)
        return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    return (xcr0 & 0x6) == 0x6;  // SSE and AVX state
}
#endif

static int64_t find_runnable_targets()
{
    int64_t targets = HWY_TARGETS & ~(HWY_SCALAR | HWY_EMU128);
#if HWY_ARCH_X86 && (HWY_TARGETS & (HWY_TARGETS - 1)) != 0
    __builtin_cpu_init();
    const bool sse4 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                      __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
                      __builtin_cpu_supports("aes");
    const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("fma") && cpu_has_f16c();
    const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    targets &= (sse4 ? HWY_SSE4 : 0) | (avx2 ? HWY_AVX2 : 0) | (avx3 ? HWY_AVX3 : 0);
#endif
    return targets;
}

static int64_t runnable_targets()
{
    static const int64_t targets = find_runnable_targets();
    return targets;
}

bool mixer_path_supported(MixerPath path)
{
    const int64_t target = static_cast<int64_t>(path);
    // One bit, the bit of a compiled target this processor runs.
    return path == MixerPath::plain || ((target & (target - 1)) == 0 && (target & runnable_targets()) != 0);
}

std::vector<MixerPath> mixer_paths()
{
    std::vector<MixerPath> paths = {MixerPath::plain};
    // The lowest bit is the best target: from the highest bit down.
    for (int bit = 62; bit >= 0; --bit)
        if (runnable_targets() >> bit & 1)
            paths.push_back(static_cast<MixerPath>(int64_t{1} << bit));
    return paths;
}

MixerPath best_mixer_path()
{
    static const MixerPath best = [] {
        // ZEMBROL_MIXER names another path this processor has, for
        // measuring one against another.
        const char* wanted = std::getenv("ZEMBROL_MIXER");
        for (MixerPath path : mixer_paths())
            if (wanted != nullptr && std::strcmp(wanted, mixer_path_name(path)) == 0)
                return path;
        // The lowest bit is the best target; none left is plain.
        return static_cast<MixerPath>(runnable_targets() & -runnable_targets());
    }();
    return best;
}

const char* mixer_path_name(MixerPath path)
{
    static const struct {
        int64_t target;
        const char* name;
    } names[] = {{HWY_SCALAR, "scalar"}, {HWY_EMU128, "emu128"}, {HWY_SSSE3, "ssse3"},
                 {HWY_SSE4, "sse4"},     {HWY_AVX2, "avx2"},     {HWY_AVX3, "avx3"},
                 {HWY_AVX3_DL, "avx3_dl"}, {HWY_NEON, "neon"},   {HWY_SVE, "sve"},
                 {HWY_SVE2, "sve2"},     {HWY_WASM, "wasm"}};
    if (path == MixerPath::plain)
        return "plain";
    for (const auto& entry : names)
        if (entry.target == static_cast<int64_t>(path))
            return entry.name;
    return "?";
}

void mix_lanes_kernel(MixerPath path, VoiceLanes& lanes, int32_t* sums, int frames)
{
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
    (void)path;
    lane_kernel::HWY_STATIC_DISPATCH(mix_lanes)(lanes, sums, frames);
#else
    // The engine's own choice, not the process's: each engine may run
    // another path (the tests run them all side by side).
    switch (static_cast<int64_t>(path)) {
#if HWY_TARGETS & HWY_AVX3
    case HWY_AVX3:
        return lane_kernel::N_AVX3::mix_lanes(lanes, sums, frames);
#endif
#if HWY_TARGETS & HWY_AVX2
    case HWY_AVX2:
        return lane_kernel::N_AVX2::mix_lanes(lanes, sums, frames);
#endif
#if HWY_TARGETS & HWY_SSE4
    case HWY_SSE4:
        return lane_kernel::N_SSE4::mix_lanes(lanes, sums, frames);
#endif
#if HWY_TARGETS & HWY_NEON
    case HWY_NEON:
        return lane_kernel::N_NEON::mix_lanes(lanes, sums, frames);
#endif
    default:
        // mixer_path_supported keeps every other value out; the copy the
        // compiler's own flags give would still mix exactly.
        return lane_kernel::HWY_STATIC_DISPATCH(mix_lanes)(lanes, sums, frames);
    }
#endif
}

#endif  // HWY_ONCE
