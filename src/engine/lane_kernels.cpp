// The lane kernel: one source, compiled by Highway once for each vector
// instruction set of the machine it is built for (foreach_target.h
// includes this file again per target), and the mixer paths that choose
// among the compiled copies.
//
// Every lane does, for its voice, exactly the double operations of
// mix_melody_voice in the same order: an IEEE add, subtract, multiply or
// truncation gives the same bits in any vector width. Never MulAdd: the
// build's -ffp-contract=off keeps each multiply and add separate here too.
// AVX-512 with byte permutes (VBMI), which Highway leaves out unless asked:
// the kernel's fastest copy.
#define HWY_WANT_AVX3_DL
#ifndef HWY_DISABLED_TARGETS
// SSSE3 without SSE4 is only on processors long gone; scalable vectors
// (SVE) cannot be held in arrays, as the kernel holds its lanes' state.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/lane_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "engine/voice_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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

// The frames-in-lanes kernels' voice, one row of positions at a time. The
// pan gains that are exactly 1.0 are not multiplied (1.0 * g == g): both,
// the left, the right, neither.
enum RowPan { both_unit, left_unit, right_unit, no_unit };

struct RowVoice {
    const int8_t* bytes;
    const double* samples;  // the lane table: each sample's value, then the one after the last
    int32_t size;
    bool looping;
    double volume, left, right;
};

// The frames of a row of n positions that a voice plays: all of them, or
// for a voice that doesn't loop and reaches its end in the row, those
// before the first position at or past the end (found by halving: its
// positions only grow). Such a voice stops there and stands still.
HWY_INLINE int frames_before_stop(const double* row, int n, bool looping, double end, bool& playing,
                                  double& stopped_at, double& advance)
{
    if (looping || row[n - 1] < end)
        return n;
    int low = 0, high = n - 1;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (row[mid] >= end)
            high = mid;
        else
            low = mid + 1;
    }
    playing = false;
    stopped_at = row[low];
    advance = 0.0;
    return low;
}

#if HWY_TARGET == HWY_AVX3_DL
// Frames in lanes, for AVX-512 with byte permutes: first the positions of
// every voice over a block of frames, eight voices a vector (the additions
// are one chain per voice, and eight chains go at once), turned in
// registers into one row of positions per voice; then each voice's row, 16
// frames a step, its samples fetched from a register or a window of its byte
// table by byte permutes. Highway has no two-table or byte-wide lane
// permute at this width, so those few steps are the processor's own.
constexpr int row_voices = VoiceLanes::row_voices, row_frames = VoiceLanes::row_frames;

// Eight vectors of eight lanes each, frame by frame, into eight vectors of
// eight frames each, lane by lane.
HWY_INLINE void transpose8(V r[8])
{
    const D d;
    V t[8], u[8];
    HWY_UNROLL(8)
    for (int i = 0; i < 8; i += 2) {
        t[i] = hn::InterleaveLower(d, r[i], r[i + 1]);
        t[i + 1] = hn::InterleaveUpper(d, r[i], r[i + 1]);
    }
    const __m512i lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    HWY_UNROLL(8)
    for (int i = 0; i < 8; i += 4)
        HWY_UNROLL(2)
        for (int h = 0; h < 2; ++h) {
            u[i + h] = V{_mm512_permutex2var_pd(t[i + h].raw, lo, t[i + h + 2].raw)};
            u[i + h + 2] = V{_mm512_permutex2var_pd(t[i + h].raw, hi, t[i + h + 2].raw)};
        }
    const __m512i lo2 = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0), hi2 = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    HWY_UNROLL(4)
    for (int i = 0; i < 4; ++i) {
        r[i] = V{_mm512_permutex2var_pd(u[i].raw, lo2, u[i + 4].raw)};
        r[i + 4] = V{_mm512_permutex2var_pd(u[i].raw, hi2, u[i + 4].raw)};
    }
}

// The positions of Groups vectors of lanes for frames frames (rounded up
// to eight: the rows have room, and the lanes' state is taken from the
// rows, not from the frames past the end), one row per lane below count.
// The wrap is mix_melody_voice's compare and subtract in one step: t = q -
// wrap is at least +0.0 exactly where q >= end for a looping lane and is q
// itself for one that stops (wrap 0.0); where q < end, t is negative, its
// sign bit set, which puts its bit pattern above every positive one, so the
// unsigned minimum of the two patterns is the position either way. A lane
// that stops runs on past its end; the caller finds where it stopped.
template <int Groups>
HWY_NOINLINE void lane_positions(const double* position, const double* advance, const double* wrap,
                                 double (*rows)[row_frames + VoiceLanes::row_slack], int count, int frames)
{
    const D d;
    const hn::RebindToUnsigned<D> du;
    V p[Groups], a[Groups], w[Groups];
    HWY_UNROLL(3)
    for (int g = 0; g < Groups; ++g) {
        p[g] = hn::Load(d, position + 8 * g);
        a[g] = hn::Load(d, advance + 8 * g);
        w[g] = hn::Load(d, wrap + 8 * g);
    }
    for (int k = 0; k < frames; k += 8) {
        V r[Groups][8];
        HWY_UNROLL(8)
        for (int f = 0; f < 8; ++f)
            HWY_UNROLL(3)
            for (int g = 0; g < Groups; ++g) {
                const V q = hn::Add(p[g], a[g]);
                const V t = hn::Sub(q, w[g]);
                p[g] = hn::BitCast(d, hn::Min(hn::BitCast(du, t), hn::BitCast(du, q)));
                r[g][f] = p[g];
            }
        HWY_UNROLL(3)
        for (int g = 0; g < Groups; ++g) {
            transpose8(r[g]);
            HWY_UNROLL(8)
            for (int c = 0; c < 8; ++c)
                if (8 * g + c < count)
                    hn::Store(r[g][c], d, rows[8 * g + c] + k);
        }
    }
}

// How a row's samples are fetched: the buffer held in one register (a
// looping buffer whose size divides 64), in two (divides 128), a 128-byte
// window of the byte table from the step's first sample on, or, for a
// voice too fast for the window, a 32-bit gather per frame (the sample and
// the one after it, at its byte).
enum RowFetch { one_register, two_registers, window, gather };

template <int Fetch, int Pan>
HWY_NOINLINE void mix_row(const RowVoice& voice, const double* position, int frames, int32_t* left_sums,
                          int32_t* right_sums)
{
    const int8_t* bytes = voice.bytes;
    const __m512d volume = _mm512_set1_pd(voice.volume), left = _mm512_set1_pd(voice.left),
                  right = _mm512_set1_pd(voice.right);
    __m512i r0 = _mm512_setzero_si512(), r1 = _mm512_setzero_si512();
    if constexpr (Fetch == one_register || Fetch == two_registers) {
        r0 = _mm512_loadu_si512(bytes);
        r1 = _mm512_loadu_si512(bytes + 64);
    }
    const __m128i one = _mm_set1_epi8(1);
    const __m512i size = _mm512_set1_epi32(voice.size);
    for (int j = 0; j < frames; j += 16) {
        const bool full = frames - j >= 16;
        const __mmask16 m = full ? 0xFFFF : static_cast<__mmask16>((1u << (frames - j)) - 1);
        __m512d p0, p1;
        if (full) {
            p0 = _mm512_loadu_pd(position + j);
            p1 = _mm512_loadu_pd(position + j + 8);
        } else {
            p0 = _mm512_maskz_loadu_pd(static_cast<__mmask8>(m), position + j);
            p1 = _mm512_maskz_loadu_pd(static_cast<__mmask8>(m >> 8), position + j + 8);
        }
        // The whole part truncated, and position - whole part (exact for a
        // position >= 0) in one instruction.
        const __m256i i0 = _mm512_cvttpd_epi32(p0), i1 = _mm512_cvttpd_epi32(p1);
        const __m512d f0 = _mm512_reduce_pd(p0, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d f1 = _mm512_reduce_pd(p1, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512i index = _mm512_inserti64x4(_mm512_castsi256_si512(i0), i1, 1);
        __m512i av, bv;
        if constexpr (Fetch == one_register || Fetch == two_registers) {
            // Only the low 6 (7) bits of an index count: the register holds
            // the buffer repeated, so the index after the last is the first.
            const __m128i ia = _mm512_cvtepi32_epi8(index), ib = _mm_add_epi8(ia, one);
            __m128i a8, b8;
            if constexpr (Fetch == one_register) {
                a8 = _mm512_castsi512_si128(_mm512_permutexvar_epi8(_mm512_castsi128_si512(ia), r0));
                b8 = _mm512_castsi512_si128(_mm512_permutexvar_epi8(_mm512_castsi128_si512(ib), r0));
            } else {
                a8 = _mm512_castsi512_si128(_mm512_permutex2var_epi8(r0, _mm512_castsi128_si512(ia), r1));
                b8 = _mm512_castsi512_si128(_mm512_permutex2var_epi8(r0, _mm512_castsi128_si512(ib), r1));
            }
            av = _mm512_cvtepi8_epi32(a8);
            bv = _mm512_cvtepi8_epi32(b8);
        } else if constexpr (Fetch == gather) {
            const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, index, bytes, 1);
            av = _mm512_srai_epi32(_mm512_slli_epi32(words, 24), 24);
            bv = _mm512_srai_epi32(_mm512_slli_epi32(words, 16), 24);
        } else {
            // A looping voice that wrapped within the step reads on past the
            // end, where its table repeats.
            const int base = _mm_cvtsi128_si32(_mm512_castsi512_si128(index));
            __m512i from = _mm512_sub_epi32(index, _mm512_set1_epi32(base));
            if (voice.looping)
                from = _mm512_mask_add_epi32(from, _mm512_cmplt_epi32_mask(from, _mm512_setzero_si512()), from, size);
            const __m512i w0 = _mm512_loadu_si512(bytes + base), w1 = _mm512_loadu_si512(bytes + base + 64);
            const __m128i ia = _mm512_cvtepi32_epi8(from), ib = _mm_add_epi8(ia, one);
            av = _mm512_cvtepi8_epi32(_mm512_castsi512_si128(_mm512_permutex2var_epi8(w0, _mm512_castsi128_si512(ia), w1)));
            bv = _mm512_cvtepi8_epi32(_mm512_castsi512_si128(_mm512_permutex2var_epi8(w0, _mm512_castsi128_si512(ib), w1)));
        }
        // (b - a) * 128 and a * 128 in integers, exact; then the plain
        // loop's fraction * (b - a) + a, its multiply and add apart.
        const __m512i difference = _mm512_slli_epi32(_mm512_sub_epi32(bv, av), 7);
        const __m512i first = _mm512_slli_epi32(av, 7);
        const __m512d a0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(first));
        const __m512d a1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(first, 1));
        const __m512d d0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(difference));
        const __m512d d1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(difference, 1));
        const __m512d v0 =
            _mm512_roundscale_pd(_mm512_add_pd(_mm512_mul_pd(f0, d0), a0), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d v1 =
            _mm512_roundscale_pd(_mm512_add_pd(_mm512_mul_pd(f1, d1), a1), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d g0 = _mm512_mul_pd(v0, volume), g1 = _mm512_mul_pd(v1, volume);
        const auto side = [&](__m512d pan, bool unit) {
            return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(unit ? g0 : _mm512_mul_pd(pan, g0))),
                                      _mm512_cvttpd_epi32(unit ? g1 : _mm512_mul_pd(pan, g1)), 1);
        };
        const __m512i lv = side(left, Pan == both_unit || Pan == left_unit);
        const __m512i rv = Pan == both_unit ? lv : side(right, Pan == right_unit);
        if (full) {
            _mm512_storeu_si512(left_sums + j, _mm512_add_epi32(_mm512_loadu_si512(left_sums + j), lv));
            _mm512_storeu_si512(right_sums + j, _mm512_add_epi32(_mm512_loadu_si512(right_sums + j), rv));
        } else {
            _mm512_mask_storeu_epi32(left_sums + j, m, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, left_sums + j), lv));
            _mm512_mask_storeu_epi32(right_sums + j, m, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, right_sums + j), rv));
        }
    }
}

template <int Fetch>
HWY_INLINE void mix_row_panned(const RowVoice& voice, const double* position, int frames, int32_t* left_sums,
                               int32_t* right_sums)
{
    const bool left_one = voice.left == 1.0, right_one = voice.right == 1.0;
    if (left_one && right_one)
        return mix_row<Fetch, both_unit>(voice, position, frames, left_sums, right_sums);
    if (left_one)
        return mix_row<Fetch, left_unit>(voice, position, frames, left_sums, right_sums);
    if (right_one)
        return mix_row<Fetch, right_unit>(voice, position, frames, left_sums, right_sums);
    mix_row<Fetch, no_unit>(voice, position, frames, left_sums, right_sums);
}

// Adds a block's left and right sums into the run's interleaved ones.
HWY_INLINE void add_block(const int32_t* left_sums, const int32_t* right_sums, int32_t* sums, int frames)
{
    const __m512i order = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    int f = 0;
    for (; f + 8 <= frames; f += 8) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left_sums + f));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right_sums + f));
        const __m512i pairs = _mm512_permutex2var_epi32(_mm512_castsi256_si512(l), order, _mm512_castsi256_si512(r));
        _mm512_storeu_si512(sums + 2 * f, _mm512_add_epi32(_mm512_loadu_si512(sums + 2 * f), pairs));
    }
    for (; f < frames; ++f) {
        sums[2 * f] += left_sums[f];
        sums[2 * f + 1] += right_sums[f];
    }
}

void mix_lanes(VoiceLanes& lanes, int32_t* sums, int frames)
{
    const int count = lanes.count;
    const int padded = (count + 7) / 8 * 8;
    // The positions the chains start each block from: a voice that stopped
    // stands still (advance 0.0) and is no longer mixed.
    alignas(64) double advance[VoiceLanes::capacity];
    int fetch[VoiceLanes::capacity];
    RowVoice voice[VoiceLanes::capacity];
    bool playing[VoiceLanes::capacity];
    double stopped_at[VoiceLanes::capacity];
    for (int n = 0; n < padded; ++n) {
        advance[n] = lanes.advance[n];
        playing[n] = n < count;
        stopped_at[n] = 0.0;
        const bool looping = lanes.wrap[n] != 0.0;
        const double size = lanes.end[n];
        voice[n] = {lanes.bytes[n], lanes.samples[n], static_cast<int32_t>(size), looping, lanes.volume[n],
                    lanes.left[n], lanes.right[n]};
        // 16 frames of a voice span at most 120 samples (and the one after)
        // for the window, and a looping one wraps at most once in them.
        const double span = 16 * lanes.advance[n];
        fetch[n] = looping && 64 % voice[n].size == 0    ? one_register
                   : looping && 128 % voice[n].size == 0 ? two_registers
                   : span < 120 && (!looping || span < size) ? window
                                                              : gather;
    }
    int32_t* left_sums = lanes.row_left;
    int32_t* right_sums = lanes.row_right;
    for (int f0 = 0; f0 < frames; f0 += row_frames) {
        const int n = std::min(row_frames, frames - f0);
        std::memset(left_sums, 0, sizeof(int32_t) * n);
        std::memset(right_sums, 0, sizeof(int32_t) * n);
        for (int first = 0; first < padded; first += row_voices) {
            const int in_rows = std::min(row_voices, count - first);
            const int groups = (std::min(row_voices, padded - first)) / 8;
            double* position = lanes.position + first;
            if (groups == 3)
                lane_positions<3>(position, advance + first, lanes.wrap + first, lanes.rows, in_rows, n);
            else if (groups == 2)
                lane_positions<2>(position, advance + first, lanes.wrap + first, lanes.rows, in_rows, n);
            else
                lane_positions<1>(position, advance + first, lanes.wrap + first, lanes.rows, in_rows, n);
            for (int i = 0; i < in_rows; ++i) {
                const int lane = first + i;
                if (!playing[lane])
                    continue;
                const double* row = lanes.rows[i];
                const int mixed = frames_before_stop(row, n, voice[lane].looping, lanes.end[lane], playing[lane],
                                                     stopped_at[lane], advance[lane]);
                position[i] = row[mixed == n ? n - 1 : mixed];
                // A voice nobody hears adds exactly 0 at every frame.
                const RowVoice& v = voice[lane];
                if (mixed == 0 || v.volume == 0.0 || (v.left == 0.0 && v.right == 0.0))
                    continue;
                switch (fetch[lane]) {
                case one_register:
                    mix_row_panned<one_register>(v, row, mixed, left_sums, right_sums);
                    break;
                case two_registers:
                    mix_row_panned<two_registers>(v, row, mixed, left_sums, right_sums);
                    break;
                case window:
                    mix_row_panned<window>(v, row, mixed, left_sums, right_sums);
                    break;
                default:
                    mix_row_panned<gather>(v, row, mixed, left_sums, right_sums);
                }
            }
        }
        add_block(left_sums, right_sums, sums + 2 * f0, n);
    }
    for (int n = 0; n < count; ++n) {
        lanes.ended[n] = !playing[n];
        if (!playing[n])
            lanes.position[n] = stopped_at[n];
    }
}

#else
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

#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_NEON || \
    HWY_TARGET == HWY_WASM
// Frames in lanes where a byte lookup takes a table of 16 bytes (pshufb,
// NEON's tbl; AVX2's pshufb works within each 16-byte half, so the lookups
// are 128 bits wide on every one of these): as on AVX-512 with VBMI, first
// the positions of every voice over a block of frames, a vector of voices
// at a time, turned in registers into one row of positions per voice; then
// each voice's row 16 frames a step, its 16 samples looked up in one to
// eight tables of 16 bytes, held for the row (a looping buffer whose size
// divides 16, 32 or 64) or taken from the byte table at the step's first
// sample (a window as wide as the step's span needs), or, for a voice too
// fast for the window, read one by one. The page (SIMD128) shares the
// positions and reads each frame's samples from the voice's doubles
// instead (mix_row_pairs). The voices' whole numbers are summed in
// doubles, exact, and made integers once per block.
#define ZEMBROL_FRAMES_IN_LANES16 1
constexpr int row_voices = VoiceLanes::row_voices, row_frames = VoiceLanes::row_frames;
// Doubles four to a vector at most: AVX-512 without VBMI runs this kernel
// on AVX2's widths, since its byte lookups are no wider.
using DR = hn::CappedTag<double, 4>;
using VR = hn::Vec<DR>;
constexpr int row_lanes = static_cast<int>(hn::MaxLanes(DR()));  // 2, or 4 on AVX2 and AVX-512
using D8 = hn::Full128<uint8_t>;
using V8 = hn::Vec<D8>;

// row_lanes vectors of row_lanes voices each, frame by frame, into
// row_lanes vectors of row_lanes frames each, voice by voice.
HWY_INLINE void transpose(VR* r)
{
    const DR d;
    if constexpr (row_lanes == 2) {
        const VR t = hn::InterleaveLower(d, r[0], r[1]);
        r[1] = hn::InterleaveUpper(d, r[0], r[1]);
        r[0] = t;
    } else {
        // InterleaveLower and InterleaveUpper work within each 128-bit half.
        const VR t0 = hn::InterleaveLower(d, r[0], r[1]), t1 = hn::InterleaveUpper(d, r[0], r[1]);
        const VR t2 = hn::InterleaveLower(d, r[2], r[3]), t3 = hn::InterleaveUpper(d, r[2], r[3]);
        r[0] = hn::ConcatLowerLower(d, t2, t0);
        r[1] = hn::ConcatLowerLower(d, t3, t1);
        r[2] = hn::ConcatUpperUpper(d, t2, t0);
        r[3] = hn::ConcatUpperUpper(d, t3, t1);
    }
}

// The positions of Vectors vectors of voices for frames frames (rounded up
// to row_lanes), one row per voice below count. The wrap is
// mix_melody_voice's compare and subtract, as a subtraction of the wrap or
// of 0.0 (which changes nothing), or in one select: t = q - wrap is at
// least +0.0 exactly where q >= end for a looping voice, and is q itself
// for one that stops (wrap 0.0); where q < end, t is negative and the
// position is q. A voice that stops runs on past its end; the caller finds
// where it stopped.
template <int Vectors>
HWY_NOINLINE void row_positions(const double* position, const double* advance, const double* end,
                                const double* wrap, double (*rows)[row_frames + VoiceLanes::row_slack], int count,
                                int frames)
{
    const DR d;
    VR p[Vectors], a[Vectors], e[Vectors], w[Vectors];
    HWY_UNROLL(12)
    for (int v = 0; v < Vectors; ++v) {
        p[v] = hn::Load(d, position + row_lanes * v);
        a[v] = hn::Load(d, advance + row_lanes * v);
        e[v] = hn::Load(d, end + row_lanes * v);
        w[v] = hn::Load(d, wrap + row_lanes * v);
    }
    (void)e;
    // Each vector's frames in turn, turned and stored at once: the chains
    // of the other vectors overlap them all the same, and few values stay
    // live. Rows past count are scratch.
    for (int k = 0; k < frames; k += row_lanes) {
        HWY_UNROLL(12)
        for (int v = 0; v < Vectors; ++v) {
            VR r[row_lanes];
            HWY_UNROLL(4)
            for (int f = 0; f < row_lanes; ++f) {
                const VR q = hn::Add(p[v], a[v]);
#if HWY_TARGET == HWY_WASM
                // The compare and subtract as they stand: a select on the
                // sign would cost a 64-bit arithmetic shift, which the x86
                // processors the page mostly runs on lack. The wrap is the
                // end of a looping voice, and q >= 0.0 always for one that
                // stops, which subtracts 0.0: the ends need no register.
                p[v] = hn::Sub(q, hn::IfThenElseZero(hn::Ge(q, w[v]), w[v]));
#else
                const VR t = hn::Sub(q, w[v]);
                p[v] = hn::IfNegativeThenElse(t, q, t);
#endif
                r[f] = p[v];
            }
            transpose(r);
            HWY_UNROLL(4)
            for (int c = 0; c < row_lanes; ++c)
                hn::Store(r[c], d, rows[row_lanes * v + c] + k);
        }
    }
    (void)count;
}

template <size_t... Vectors>
constexpr auto row_positions_of(std::index_sequence<Vectors...>)
{
    return std::array{&row_positions<static_cast<int>(Vectors) + 1>...};
}
// row_positions of 1 to row_voices / row_lanes vectors.
constexpr auto row_positions_by_vectors = row_positions_of(std::make_index_sequence<row_voices / row_lanes>());

#if HWY_TARGET == HWY_WASM
// The positions of Vectors vectors of two voices that stop at their ends
// (drums, and melody voices that don't loop), whose wraps subtract 0.0:
// the additions alone, one a frame.
template <int Vectors>
HWY_NOINLINE void row_additions(const double* position, const double* advance,
                                double (*rows)[row_frames + VoiceLanes::row_slack], int frames)
{
    v128_t p[Vectors], a[Vectors];
    HWY_UNROLL(12)
    for (int v = 0; v < Vectors; ++v) {
        p[v] = wasm_v128_load(position + 2 * v);
        a[v] = wasm_v128_load(advance + 2 * v);
    }
    for (int k = 0; k < frames; k += 2) {
        HWY_UNROLL(12)
        for (int v = 0; v < Vectors; ++v) {
            const v128_t p0 = wasm_f64x2_add(p[v], a[v]);
            p[v] = wasm_f64x2_add(p0, a[v]);
            wasm_v128_store(rows[2 * v] + k, wasm_i64x2_shuffle(p0, p[v], 0, 2));
            wasm_v128_store(rows[2 * v + 1] + k, wasm_i64x2_shuffle(p0, p[v], 1, 3));
        }
    }
}

template <size_t... Vectors>
constexpr auto row_additions_of(std::index_sequence<Vectors...>)
{
    return std::array{&row_additions<static_cast<int>(Vectors) + 1>...};
}
constexpr auto row_additions_by_vectors = row_additions_of(std::make_index_sequence<row_voices / row_lanes>());

// The page's row mixer. SIMD128 has the 16-byte lookups of the other
// targets, but the browsers' compilers give each swizzle a saturating add
// and each conversion of the looked-up bytes to doubles several
// instructions, and keep none of a step's values in their 16 registers:
// here each frame's sample and the one after it are read as two doubles
// at the sample's place in the voice's lane table (its values, then the
// value after the last), each pair of frames goes from its position to
// its sums before the next begins, and the rows of the whole block go two
// at a time, sharing the sums' loads and stores. The double operations are
// the plain loop's, in its order.

// Which of the pan gains are exactly 1.0.
HWY_INLINE int row_pan(const RowVoice& voice)
{
    const bool left_one = voice.left == 1.0, right_one = voice.right == 1.0;
    return left_one && right_one ? both_unit : left_one ? left_unit : right_one ? right_unit : no_unit;
}

// One voice of a row mixer: where its 16 frames' samples lie, and what a
// pair of them adds to the left and right sums.
template <int Pan>
struct PairVoice {
    v128_t volume, left, right, table;

    explicit PairVoice(const RowVoice& voice)
        : volume(wasm_f64x2_splat(voice.volume)), left(wasm_f64x2_splat(voice.left)),
          right(wasm_f64x2_splat(voice.right)),
          table(wasm_i32x4_splat(static_cast<int32_t>(reinterpret_cast<uintptr_t>(voice.samples))))
    {
    }

    // The positions at at, their whole parts, and the samples' places: the
    // whole part, below 2^30, is in the low 32 bits of whole + 2^52 (an add
    // and half a shuffle, where the conversion costs several
    // instructions), times 8 bytes from the table on. The places go
    // through memory: a 32-bit load is one instruction, where a lane taken
    // out of a vector is two and a widening.
    HWY_INLINE void places(const double* at, v128_t* p, v128_t* whole, uint32_t* place) const
    {
        const v128_t two_52 = wasm_f64x2_splat(4503599627370496.0);
        HWY_UNROLL(4)
        for (int q = 0; q < 4; ++q) {
            p[2 * q] = wasm_v128_load(at + 4 * q);
            p[2 * q + 1] = wasm_v128_load(at + 4 * q + 2);
            whole[2 * q] = wasm_f64x2_trunc(p[2 * q]);
            whole[2 * q + 1] = wasm_f64x2_trunc(p[2 * q + 1]);
            const v128_t index = wasm_i32x4_shuffle(wasm_f64x2_add(whole[2 * q], two_52),
                                                    wasm_f64x2_add(whole[2 * q + 1], two_52), 0, 2, 4, 6);
            wasm_v128_store(place + 4 * q, wasm_i32x4_add(wasm_i32x4_shl(index, 3), table));
        }
    }

    // Two frames from their positions and their samples' places.
    HWY_INLINE void mix(v128_t p, v128_t whole, uint32_t at0, uint32_t at1, v128_t& l, v128_t& r) const
    {
        const v128_t s0 = wasm_v128_load(reinterpret_cast<const double*>(static_cast<uintptr_t>(at0)));
        const v128_t s1 = wasm_v128_load(reinterpret_cast<const double*>(static_cast<uintptr_t>(at1)));
        const v128_t a = wasm_i64x2_shuffle(s0, s1, 0, 2);
        // b - a of two small whole numbers is exact; position - whole part
        // is fmod(position, 1.0) exactly, the position being >= 0.
        const v128_t difference = wasm_f64x2_sub(wasm_i64x2_shuffle(s0, s1, 1, 3), a);
        const v128_t fraction = wasm_f64x2_sub(p, whole);
        // fraction * (b - a) + a, the multiply and add apart.
        const v128_t value = wasm_f64x2_trunc(wasm_f64x2_add(wasm_f64x2_mul(fraction, difference), a));
        const v128_t gain = wasm_f64x2_mul(value, volume);
        l = wasm_f64x2_trunc(Pan == both_unit || Pan == left_unit ? gain : wasm_f64x2_mul(left, gain));
        r = Pan == both_unit ? l : wasm_f64x2_trunc(Pan == right_unit ? gain : wasm_f64x2_mul(right, gain));
    }
};

// No second voice.
constexpr int no_voice = -1;

// Adds the frames of one row, or of two (second not null, PanB not
// no_voice), into the block's left and right sums (position holds them
// rounded up to 16, the last ones repeated); two rows share the sums'
// loads and stores. The sums of whole numbers are exact in any order.
template <int PanA, int PanB>
HWY_NOINLINE void mix_row_pairs(const RowVoice& first, const double* first_position, const RowVoice* second,
                                const double* second_position, int frames, double* left_sums, double* right_sums)
{
    const PairVoice<PanA> a(first);
    const PairVoice<PanB == no_voice ? no_unit : PanB> b(PanB == no_voice ? first : *second);
    // One step of 16 frames into ls and rs.
    const auto step = [&](int j, double* ls, double* rs) __attribute__((always_inline)) {
        v128_t p[8], whole[8], q[8], whole_q[8];
        alignas(16) uint32_t place[16], place_q[16];
        a.places(first_position + j, p, whole, place);
        if constexpr (PanB != no_voice)
            b.places(second_position + j, q, whole_q, place_q);
        const volatile uint32_t* places = place;
        const volatile uint32_t* places_q = place_q;
        HWY_UNROLL(8)
        for (int c = 0; c < 8; ++c) {
            v128_t l, r;
            a.mix(p[c], whole[c], places[2 * c], places[2 * c + 1], l, r);
            if constexpr (PanB != no_voice) {
                v128_t l2, r2;
                b.mix(q[c], whole_q[c], places_q[2 * c], places_q[2 * c + 1], l2, r2);
                l = wasm_f64x2_add(l, l2);
                r = PanA == both_unit && PanB == both_unit ? l : wasm_f64x2_add(r, r2);
            }
            wasm_v128_store(ls + 2 * c, wasm_f64x2_add(wasm_v128_load(ls + 2 * c), l));
            wasm_v128_store(rs + 2 * c, wasm_f64x2_add(wasm_v128_load(rs + 2 * c), r));
        }
    };
    int j = 0;
    for (; j + 16 <= frames; j += 16)
        step(j, left_sums + j, right_sums + j);
    if (j < frames) {
        // The last step's frames past the row go into sums of its own, of
        // which the row's frames are added.
        alignas(16) double tail_left[16] = {}, tail_right[16] = {};
        step(j, tail_left, tail_right);
        for (int f = 0; f < frames - j; ++f) {
            left_sums[j + f] += tail_left[f];
            right_sums[j + f] += tail_right[f];
        }
    }
}

HWY_INLINE void mix_row_alone(const RowVoice& voice, const double* position, int frames, double* left_sums,
                              double* right_sums)
{
    switch (row_pan(voice)) {
    case both_unit:
        return mix_row_pairs<both_unit, no_voice>(voice, position, nullptr, nullptr, frames, left_sums, right_sums);
    case left_unit:
        return mix_row_pairs<left_unit, no_voice>(voice, position, nullptr, nullptr, frames, left_sums, right_sums);
    case right_unit:
        return mix_row_pairs<right_unit, no_voice>(voice, position, nullptr, nullptr, frames, left_sums, right_sums);
    default:
        return mix_row_pairs<no_unit, no_voice>(voice, position, nullptr, nullptr, frames, left_sums, right_sums);
    }
}

template <int PanA>
HWY_INLINE void mix_row_pairs_with(const RowVoice& first, const double* first_position, const RowVoice& second,
                                   const double* second_position, int frames, double* left_sums, double* right_sums)
{
    switch (row_pan(second)) {
    case both_unit:
        return mix_row_pairs<PanA, both_unit>(first, first_position, &second, second_position, frames, left_sums,
                                              right_sums);
    case left_unit:
        return mix_row_pairs<PanA, left_unit>(first, first_position, &second, second_position, frames, left_sums,
                                              right_sums);
    case right_unit:
        return mix_row_pairs<PanA, right_unit>(first, first_position, &second, second_position, frames, left_sums,
                                               right_sums);
    default:
        // Neither gain of the second is 1.0: no pair form skips none.
        mix_row_alone(first, first_position, frames, left_sums, right_sums);
        mix_row_alone(second, second_position, frames, left_sums, right_sums);
    }
}

// Mixes two rows of the same length together where each voice has a pan
// gain of 1.0 (as every voice the sequencer pans does), else one by one.
HWY_INLINE void mix_two_rows(const RowVoice& first, const double* first_position, const RowVoice& second,
                             const double* second_position, int frames, double* left_sums, double* right_sums)
{
    switch (row_pan(first)) {
    case both_unit:
        return mix_row_pairs_with<both_unit>(first, first_position, second, second_position, frames, left_sums,
                                             right_sums);
    case left_unit:
        return mix_row_pairs_with<left_unit>(first, first_position, second, second_position, frames, left_sums,
                                             right_sums);
    case right_unit:
        return mix_row_pairs_with<right_unit>(first, first_position, second, second_position, frames, left_sums,
                                              right_sums);
    default:
        mix_row_alone(first, first_position, frames, left_sums, right_sums);
        mix_row_alone(second, second_position, frames, left_sums, right_sums);
    }
}
#else
// How a row's samples are fetched: from 1, 2 or 4 tables of 16 bytes held
// for the row (a looping buffer whose size divides their bytes, repeated
// in them, so that only the index's low bits count), from 1, 2, 4 or 8
// tables at the step's first sample, or one by one.
enum RowFetch16 { held1, held2, held4, window1, window2, window4, window8, one_by_one };

constexpr int tables_of(int fetch)
{
    return fetch == held1 || fetch == window1   ? 1
           : fetch == held2 || fetch == window2 ? 2
           : fetch == held4 || fetch == window4 ? 4
                                                : 8;
}

// One 16-byte lookup: an index of 16 or more gives 0 with NEON's tbl; with
// pshufb an index with bit 7 set gives 0 and otherwise only its low four
// bits count.
HWY_INLINE V8 look_up16(V8 table, V8 index) { return hn::TableLookupBytesOr0(table, index); }

// The tables as look_up wants them: on x86 each but the first holds the
// bytes of its 16 xor those of the 16 before, so that the lookups of all
// tables from the first to the index's own, xored, leave its byte.
template <int Tables>
HWY_INLINE void load_tables(const int8_t* bytes, V8* t)
{
    const D8 d8;
    HWY_UNROLL(8)
    for (int k = 0; k < Tables; ++k)
        t[k] = hn::LoadU(d8, reinterpret_cast<const uint8_t*>(bytes) + 16 * k);
#if HWY_ARCH_X86
    HWY_UNROLL(8)
    for (int k = Tables - 1; k > 0; --k)
        t[k] = hn::Xor(t[k], t[k - 1]);
#endif
}

// The bytes at indices below 16 * Tables. Table k is looked up at index -
// 16 k: negative (bit 7 set) below its bytes, which gives 0 everywhere;
// past them, 0 with tbl, and with pshufb the byte of the same
// low bits, which the xored tables cancel.
template <int Tables>
HWY_INLINE V8 look_up(const V8* t, V8 index)
{
    const D8 d8;
    V8 r = look_up16(t[0], index);
    HWY_UNROLL(8)
    for (int k = 1; k < Tables; ++k) {
        const V8 from = look_up16(t[k], hn::Sub(index, hn::Set(d8, static_cast<uint8_t>(16 * k))));
#if HWY_ARCH_X86
        r = hn::Xor(r, from);
#else
        r = hn::Or(r, from);
#endif
    }
    return r;
}

// Eight 16-bit integers as doubles, row_lanes to a vector.
HWY_INLINE void to_doubles(hn::Vec<hn::Full128<int16_t>> x, VR* out)
{
    const DR d;
    const hn::Full128<int32_t> d32;
    const hn::Full64<int16_t> d16h;
    const hn::Full64<int32_t> d32h;
    const auto low = hn::PromoteTo(d32, hn::LowerHalf(d16h, x)), high = hn::PromoteTo(d32, hn::UpperHalf(d16h, x));
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
    (void)d32h;
    out[0] = hn::PromoteTo(d, low);
    out[1] = hn::PromoteTo(d, high);
#else
    out[0] = hn::PromoteTo(d, hn::LowerHalf(d32h, low));
    out[1] = hn::PromoteTo(d, hn::UpperHalf(d32h, low));
    out[2] = hn::PromoteTo(d, hn::LowerHalf(d32h, high));
    out[3] = hn::PromoteTo(d, hn::UpperHalf(d32h, high));
#endif
}

// Adds a row's frames (position holds them rounded up to 16, the last
// ones repeated) into the block's left and right sums.
template <int Fetch, int Pan>
HWY_NOINLINE void mix_row16(const RowVoice& voice, const double* position, int frames, double* left_sums,
                            double* right_sums)
{
    constexpr int tables = tables_of(Fetch), chunks = 16 / row_lanes;
    constexpr bool held = Fetch == held1 || Fetch == held2 || Fetch == held4;
    const DR d;
    const hn::Full128<int32_t> d32;
    const hn::Full128<uint32_t> du32;
    const hn::RebindToUnsigned<DR> du64;
    const VR two_52 = hn::Set(d, 4503599627370496.0);
    hn::Vec<decltype(du64)> whole_bits[chunks];
    (void)du32;
    (void)two_52;
    (void)whole_bits;
    const hn::Full128<int16_t> d16;
    const hn::Full128<int8_t> ds8;
    const hn::Full64<int8_t> ds8h;
    const hn::Full64<uint8_t> d8h;
    const D8 d8;
    const VR volume = hn::Set(d, voice.volume), left = hn::Set(d, voice.left), right = hn::Set(d, voice.right);
    const int8_t* bytes = voice.bytes;
    V8 t[tables];
    if constexpr (held)
        load_tables<tables>(bytes, t);
    for (int j = 0; j < frames; j += 16) {
        VR fraction[chunks];
        // The whole parts, four to a vector.
        hn::Vec<decltype(d32)> i[4];
        HWY_UNROLL(8)
        for (int c = 0; c < chunks; ++c) {
            const VR p = hn::Load(d, position + j + row_lanes * c);
            const VR whole = hn::Trunc(p);
            // position - whole part is fmod(position, 1.0) exactly, the
            // position being >= 0.
            fraction[c] = hn::Sub(p, whole);
#if HWY_TARGET != HWY_AVX2 && HWY_TARGET != HWY_AVX3
            {
                // The whole part, below 2^30, in the low 32 bits of whole +
                // 2^52: an add and half a shuffle, where the conversion
                // costs several instructions.
                whole_bits[c] = hn::BitCast(du64, hn::Add(whole, two_52));
                if (c % 2 == 1)
                    i[c / 2] = hn::BitCast(d32, hn::ConcatEven(du32, hn::BitCast(du32, whole_bits[c]),
                                                               hn::BitCast(du32, whole_bits[c - 1])));
            }
#else
            i[c] = hn::DemoteTo(d32, p);
#endif
        }
        V8 a8, b8;
        if constexpr (Fetch == one_by_one) {
            alignas(16) int32_t index[16];
            HWY_UNROLL(4)
            for (int q = 0; q < 4; ++q)
                hn::Store(i[q], d32, index + 4 * q);
            // The byte tables go on past the last sample as reading on would.
            alignas(16) int8_t a[16], b[16];
            for (int q = 0; q < 16; ++q) {
                a[q] = bytes[index[q]];
                b[q] = bytes[index[q] + 1];
            }
            a8 = hn::BitCast(d8, hn::Load(ds8, a));
            b8 = hn::BitCast(d8, hn::Load(ds8, b));
        } else {
            const int32_t base = hn::GetLane(i[0]);
            HWY_UNROLL(4)
            for (int q = 0; q < 4; ++q) {
                if constexpr (held) {
                    i[q] = hn::And(i[q], hn::Set(d32, 16 * tables - 1));
                } else {
                    i[q] = hn::Sub(i[q], hn::Set(d32, base));
                    // A looping voice that wrapped within the step reads on
                    // past the end, where its table repeats.
                    if (voice.looping)
                        i[q] = hn::Add(i[q], hn::And(hn::BroadcastSignBit(i[q]), hn::Set(d32, voice.size)));
                }
            }
            // Every index is now below 128: the narrowings keep it whole.
            const V8 ia = hn::Combine(d8, hn::DemoteTo(d8h, hn::ReorderDemote2To(d16, i[2], i[3])),
                                      hn::DemoteTo(d8h, hn::ReorderDemote2To(d16, i[0], i[1])));
            V8 ib = hn::Add(ia, hn::Set(d8, 1));
            if constexpr (held)
                ib = hn::And(ib, hn::Set(d8, static_cast<uint8_t>(16 * tables - 1)));
            else
                load_tables<tables>(bytes + base, t);
            a8 = look_up<tables>(t, ia);
            b8 = look_up<tables>(t, ib);
        }
        // (b - a) * 128 and a * 128 in 16-bit integers, exact; then the
        // plain loop's fraction * (b - a) + a, its multiply and add apart.
        const auto as = hn::BitCast(ds8, a8), bs = hn::BitCast(ds8, b8);
        const auto a_low = hn::PromoteTo(d16, hn::LowerHalf(ds8h, as)), a_high = hn::PromoteTo(d16, hn::UpperHalf(ds8h, as));
        const auto b_low = hn::PromoteTo(d16, hn::LowerHalf(ds8h, bs)), b_high = hn::PromoteTo(d16, hn::UpperHalf(ds8h, bs));
        VR first[chunks], difference[chunks];
        to_doubles(hn::ShiftLeft<7>(a_low), first);
        to_doubles(hn::ShiftLeft<7>(a_high), first + chunks / 2);
        to_doubles(hn::ShiftLeft<7>(hn::Sub(b_low, a_low)), difference);
        to_doubles(hn::ShiftLeft<7>(hn::Sub(b_high, a_high)), difference + chunks / 2);
        // A step past the row's end goes into sums of its own, of which
        // the row's frames are added.
        const int left_in_row = frames - j;
        alignas(64) double tail_left[16], tail_right[16];
        double* ls = left_sums + j;
        double* rs = right_sums + j;
        if (HWY_UNLIKELY(left_in_row < 16)) {
            std::fill(tail_left, tail_left + 16, 0.0);
            std::fill(tail_right, tail_right + 16, 0.0);
            ls = tail_left;
            rs = tail_right;
        }
        HWY_UNROLL(8)
        for (int c = 0; c < chunks; ++c) {
            const int at = row_lanes * c;
            const VR value = hn::Trunc(hn::Add(hn::Mul(fraction[c], difference[c]), first[c]));
            const VR gain = hn::Mul(value, volume);
            const VR l = hn::Trunc(Pan == both_unit || Pan == left_unit ? gain : hn::Mul(left, gain));
            const VR r = Pan == both_unit ? l : hn::Trunc(Pan == right_unit ? gain : hn::Mul(right, gain));
            hn::Store(hn::Add(hn::Load(d, ls + at), l), d, ls + at);
            hn::Store(hn::Add(hn::Load(d, rs + at), r), d, rs + at);
        }
        if (HWY_UNLIKELY(left_in_row < 16))
            for (int f = 0; f < left_in_row; ++f) {
                left_sums[j + f] += tail_left[f];
                right_sums[j + f] += tail_right[f];
            }
    }
}

template <int Fetch>
HWY_INLINE void mix_row16_panned(const RowVoice& voice, const double* position, int frames, double* left_sums,
                                 double* right_sums)
{
    const bool left_one = voice.left == 1.0, right_one = voice.right == 1.0;
    if (left_one && right_one)
        return mix_row16<Fetch, both_unit>(voice, position, frames, left_sums, right_sums);
    if (left_one)
        return mix_row16<Fetch, left_unit>(voice, position, frames, left_sums, right_sums);
    if (right_one)
        return mix_row16<Fetch, right_unit>(voice, position, frames, left_sums, right_sums);
    mix_row16<Fetch, no_unit>(voice, position, frames, left_sums, right_sums);
}

// The fewest tables of 16 bytes through which a voice's 16 frames can be
// looked up: held, for a looping buffer whose size divides their bytes;
// a window, for one whose 16 frames span fewer samples than it holds less
// 8 (room for the sample after the last and for rounding), wrapping at
// most once; or one by one.
static int row_fetch16(const RowVoice& voice, double advance)
{
    const double span = 16 * advance;
    const int held_tables = !voice.looping        ? 0
                            : 16 % voice.size == 0 ? 1
                            : 32 % voice.size == 0 ? 2
                            : 64 % voice.size == 0 ? 4
                                                   : 0;
    const bool windowed = !voice.looping || span < voice.size;
    const int window_tables = !windowed     ? 0
                              : span < 8    ? 1
                              : span < 24   ? 2
                              : span < 56   ? 4
                              : span < 120  ? 8
                                            : 0;
    if (held_tables != 0 && (window_tables == 0 || held_tables <= window_tables))
        return held_tables == 1 ? held1 : held_tables == 2 ? held2 : held4;
    switch (window_tables) {
    case 1:
        return window1;
    case 2:
        return window2;
    case 4:
        return window4;
    case 8:
        return window8;
    default:
        return one_by_one;
    }
}
#endif  // HWY_TARGET == HWY_WASM

#if HWY_TARGET == HWY_WASM
// The block's sums start at 1.5 * 2^52: whole numbers added to it stay
// exact while they are below 2^51 in size (every sum of the mix is far
// inside an int32_t), and the low 32 bits of the total are its sum as an
// int32_t, to be taken with a shuffle where SIMD128 would convert each
// double with a range check.
constexpr double sum_start = 6755399441055744.0;

// Adds a block's left and right sums into the run's interleaved ones.
HWY_INLINE void add_block_sums(const double* left_sums, const double* right_sums, int32_t* sums, int frames)
{
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        const v128_t l = wasm_i32x4_shuffle(wasm_v128_load(left_sums + f), wasm_v128_load(left_sums + f + 2), 0, 2, 4, 6);
        const v128_t r =
            wasm_i32x4_shuffle(wasm_v128_load(right_sums + f), wasm_v128_load(right_sums + f + 2), 0, 2, 4, 6);
        int32_t* frame = sums + 2 * f;
        wasm_v128_store(frame, wasm_i32x4_add(wasm_v128_load(frame), wasm_i32x4_shuffle(l, r, 0, 4, 1, 5)));
        wasm_v128_store(frame + 4, wasm_i32x4_add(wasm_v128_load(frame + 4), wasm_i32x4_shuffle(l, r, 2, 6, 3, 7)));
    }
    for (; f < frames; ++f) {
        uint64_t l, r;
        std::memcpy(&l, left_sums + f, sizeof l);
        std::memcpy(&r, right_sums + f, sizeof r);
        sums[2 * f] += static_cast<int32_t>(static_cast<uint32_t>(l));
        sums[2 * f + 1] += static_cast<int32_t>(static_cast<uint32_t>(r));
    }
}
#else
constexpr double sum_start = 0.0;

// Adds a block's left and right sums (whole numbers, far inside an int32_t
// as every sum of the mix is) into the run's interleaved ones.
HWY_INLINE void add_block_sums(const double* left_sums, const double* right_sums, int32_t* sums, int frames)
{
    for (int f = 0; f < frames; ++f) {
        sums[2 * f] += static_cast<int32_t>(left_sums[f]);
        sums[2 * f + 1] += static_cast<int32_t>(right_sums[f]);
    }
}
#endif

void mix_frames_in_lanes(VoiceLanes& lanes, int32_t* sums, int frames)
{
    const int count = lanes.count;
    // The positions the rows start each block from: a voice that stopped
    // stands still (advance 0.0) and is no longer mixed.
    alignas(64) double advance[VoiceLanes::capacity];
#if HWY_TARGET != HWY_WASM
    int fetch[VoiceLanes::capacity];
#endif
    RowVoice voice[VoiceLanes::capacity];
    bool playing[VoiceLanes::capacity];
    double stopped_at[VoiceLanes::capacity];
    const int padded = (count + 7) / 8 * 8;
    for (int n = 0; n < padded; ++n) {
        advance[n] = lanes.advance[n];
        playing[n] = n < count;
        stopped_at[n] = 0.0;
        voice[n] = {lanes.bytes[n], lanes.samples[n], static_cast<int32_t>(lanes.end[n]), lanes.wrap[n] != 0.0,
                    lanes.volume[n], lanes.left[n], lanes.right[n]};
#if HWY_TARGET != HWY_WASM
        fetch[n] = row_fetch16(voice[n], lanes.advance[n]);
#endif
    }
    alignas(64) double left_sums[row_frames], right_sums[row_frames];
    for (int f0 = 0; f0 < frames; f0 += row_frames) {
        const int n = std::min(row_frames, frames - f0);
        std::fill(left_sums, left_sums + n, sum_start);
        std::fill(right_sums, right_sums + n, sum_start);
        for (int first = 0; first < count; first += row_voices) {
            const int in_rows = std::min(row_voices, count - first);
            double* position = lanes.position + first;
#if HWY_TARGET == HWY_WASM
            {
                // The drums come last: the vectors from the last that loops
                // on take the additions alone.
                const int vectors = (in_rows + 1) / 2;
                int wrapping = vectors;
                while (wrapping > 0 && lanes.wrap[first + 2 * wrapping - 2] == 0.0 &&
                       lanes.wrap[first + 2 * wrapping - 1] == 0.0)
                    --wrapping;
                if (wrapping > 0)
                    row_positions_by_vectors[wrapping - 1](position, advance + first, lanes.end + first,
                                                           lanes.wrap + first, lanes.rows, in_rows, n);
                if (wrapping < vectors)
                    row_additions_by_vectors[vectors - wrapping - 1](position + 2 * wrapping,
                                                                     advance + first + 2 * wrapping,
                                                                     lanes.rows + 2 * wrapping, n);
            }
#else
            row_positions_by_vectors[(in_rows + row_lanes - 1) / row_lanes - 1](
                position, advance + first, lanes.end + first, lanes.wrap + first, lanes.rows, in_rows, n);
#endif
#if HWY_TARGET == HWY_WASM
            const RowVoice* waiting = nullptr;
            const double* waiting_row = nullptr;
#endif
            for (int i = 0; i < in_rows; ++i) {
                const int lane = first + i;
                if (!playing[lane])
                    continue;
                double* row = lanes.rows[i];
                const int mixed = frames_before_stop(row, n, voice[lane].looping, lanes.end[lane], playing[lane],
                                                     stopped_at[lane], advance[lane]);
                position[i] = row[mixed == n ? n - 1 : mixed];
                // A voice nobody hears adds exactly 0 at every frame.
                const RowVoice& v = voice[lane];
                if (mixed == 0 || v.volume == 0.0 || (v.left == 0.0 && v.right == 0.0))
                    continue;
                // The last step's frames past the row's read where its last
                // frame does, inside the voice's samples; they add nothing.
                std::fill(row + mixed, row + (mixed + 15) / 16 * 16, row[mixed - 1]);
#if HWY_TARGET == HWY_WASM
                // Two rows of the whole block at a time.
                if (mixed != n) {
                    mix_row_alone(v, row, mixed, left_sums, right_sums);
                } else if (waiting == nullptr) {
                    waiting = &v;
                    waiting_row = row;
                } else {
                    mix_two_rows(*waiting, waiting_row, v, row, n, left_sums, right_sums);
                    waiting = nullptr;
                }
#else
                switch (fetch[lane]) {
                case held1:
                    mix_row16_panned<held1>(v, row, mixed, left_sums, right_sums);
                    break;
                case held2:
                    mix_row16_panned<held2>(v, row, mixed, left_sums, right_sums);
                    break;
                case held4:
                    mix_row16_panned<held4>(v, row, mixed, left_sums, right_sums);
                    break;
                case window1:
                    mix_row16_panned<window1>(v, row, mixed, left_sums, right_sums);
                    break;
                case window2:
                    mix_row16_panned<window2>(v, row, mixed, left_sums, right_sums);
                    break;
                case window4:
                    mix_row16_panned<window4>(v, row, mixed, left_sums, right_sums);
                    break;
                case window8:
                    mix_row16_panned<window8>(v, row, mixed, left_sums, right_sums);
                    break;
                default:
                    mix_row16_panned<one_by_one>(v, row, mixed, left_sums, right_sums);
                }
#endif
            }
#if HWY_TARGET == HWY_WASM
            if (waiting != nullptr)
                mix_row_alone(*waiting, waiting_row, n, left_sums, right_sums);
#endif
        }
        add_block_sums(left_sums, right_sums, sums + 2 * f0, n);
    }
    for (int n = 0; n < count; ++n) {
        lanes.ended[n] = !playing[n];
        if (!playing[n])
            lanes.position[n] = stopped_at[n];
    }
}
#endif

#ifndef ZEMBROL_FRAMES_IN_LANES16
// Voices in lanes, for the vectors neither frames-in-lanes form is written
// for: blocks of as many vectors of lanes as the registers hold, three of
// AVX-512's 32, four where there are 16 (fewer lanes in each vector leave
// more of the frame's fixed work to share). Compiled only there: the
// targets that have a frames-in-lanes form would only carry it unused.
void mix_voices_in_lanes(VoiceLanes& lanes, int32_t* sums, int frames)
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
#endif

void mix_lanes(VoiceLanes& lanes, int32_t* sums, int frames)
{
#ifdef ZEMBROL_FRAMES_IN_LANES16
    mix_frames_in_lanes(lanes, sums, frames);
#else
    mix_voices_in_lanes(lanes, sums, frames);
#endif
}
#undef ZEMBROL_FRAMES_IN_LANES16
#endif  // HWY_TARGET == HWY_AVX3_DL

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

// F16C and VAES are the features of these that clang's
// __builtin_cpu_supports cannot name. They are asked of the processor as
// GCC's builtin asks them: the instructions only count where the system
// saves the AVX registers.
static bool cpu_has_avx_feature(unsigned leaf, unsigned ecx_bit)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0)
        return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 0x6) != 0x6)  // SSE and AVX state
        return false;
    if (leaf != 1 && __get_cpuid_count(leaf, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (ecx & ecx_bit) != 0;
}
static bool cpu_has_f16c() { return cpu_has_avx_feature(1, bit_F16C); }
static bool cpu_has_vaes() { return cpu_has_avx_feature(7, bit_VAES); }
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
    // Highway's own test for this copy asks for AVX-512's VNNI; its compile
    // flags name the VEX form of the same instructions (avxvnni), which the
    // kernel never uses (no vpdp* in its code) and which processors with
    // AVX-512 VNNI may lack.
    const bool avx3_dl = avx3 && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512vbmi") &&
                         __builtin_cpu_supports("avx512vbmi2") && cpu_has_vaes() &&
                         __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bitalg") &&
                         __builtin_cpu_supports("avx512vpopcntdq");
    targets &= (sse4 ? HWY_SSE4 : 0) | (avx2 ? HWY_AVX2 : 0) | (avx3 ? HWY_AVX3 : 0) | (avx3_dl ? HWY_AVX3_DL : 0);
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
#if HWY_TARGETS & HWY_AVX3_DL
    case HWY_AVX3_DL:
        return lane_kernel::N_AVX3_DL::mix_lanes(lanes, sums, frames);
#endif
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
