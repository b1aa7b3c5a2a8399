// The vector kernels of the lane mixer. Each is compiled for its own
// instruction set and only called after a check that the processor has it
// (best_mixer_path); the rest of the program stays plain x86-64.
//
// Every lane does, for its voice, exactly the double operations of
// mix_melody_voice in the same order: an IEEE add, subtract, multiply or
// truncating conversion gives the same bits in any vector width. The build's
// -ffp-contract=off keeps each multiply and add separate here too.
#include "engine/voice_lanes.h"

// x86-64 only: elsewhere no lane path is supported and nothing calls these.
#if defined(__x86_64__)

#include <immintrin.h>

// GCC 12 warns about the undefined source operand inside its own AVX-512
// headers; nothing here reads an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// Gathers read sample i at the lane's table address and sample i + 1 at the
// same address with this as the base.
const double* const next_sample = reinterpret_cast<const double*>(sizeof(double));

// Adds the lanes' left and right contributions into one frame's sums.
__attribute__((target("avx2"))) inline void add_to_frame(int32_t* frame, __m128i left,
                                                          __m128i right)
{
    const __m128i pairs = _mm_add_epi32(_mm_unpacklo_epi32(left, right),
                                        _mm_unpackhi_epi32(left, right));
    const __m128i total = _mm_add_epi32(pairs, _mm_unpackhi_epi64(pairs, pairs));
    __m128i sums = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), _mm_add_epi32(sums, total));
}

}  // namespace

// Frame by frame over every group of four lanes, so that the lanes' sums
// are gathered into the frame once, not once per group.
__attribute__((target("avx2"))) void mix_lanes_avx2(VoiceLanes& lanes, int32_t* sums, int frames)
{
    const int groups = (lanes.count + 3) / 4;
    // Lane masks, all ones where true.
    __m256d looping[VoiceLanes::capacity / 4];
    __m256d active[VoiceLanes::capacity / 4];
    const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
    for (int g = 0; g < groups; ++g) {
        int looping_bits = 0, active_bits = 0;
        for (int j = 0; j < 4; ++j) {
            looping_bits |= lanes.looping[4 * g + j] << j;
            active_bits |= !lanes.ended[4 * g + j] << j;
        }
        looping[g] = _mm256_castsi256_pd(_mm256_cmpeq_epi64(
            _mm256_and_si256(_mm256_set1_epi64x(looping_bits), lane_bits), lane_bits));
        active[g] = _mm256_castsi256_pd(_mm256_cmpeq_epi64(
            _mm256_and_si256(_mm256_set1_epi64x(active_bits), lane_bits), lane_bits));
    }

    for (int f = 0; f < frames; ++f) {
        __m128i left_total = _mm_setzero_si128();
        __m128i right_total = _mm_setzero_si128();
        for (int g = 0; g < groups; ++g) {
            __m256d on = active[g];
            if (_mm256_movemask_pd(on) == 0)
                continue;
            double* position_at = lanes.position + 4 * g;
            const __m256d end = _mm256_load_pd(lanes.end + 4 * g);
            // An ended lane adds 0.0 and stays where it stopped.
            __m256d position = _mm256_add_pd(
                _mm256_load_pd(position_at), _mm256_and_pd(_mm256_load_pd(lanes.advance + 4 * g), on));
            const __m256d at_end = _mm256_and_pd(_mm256_cmp_pd(position, end, _CMP_GE_OQ), on);
            // The wrap: position - size, exact below twice the size.
            position = _mm256_sub_pd(position, _mm256_and_pd(end, _mm256_and_pd(at_end, looping[g])));
            on = _mm256_andnot_pd(_mm256_andnot_pd(looping[g], at_end), on);
            active[g] = on;
            _mm256_store_pd(position_at, position);

            const __m128i index = _mm256_cvttpd_epi32(position);
            // position - i is fmod(position, 1.0) exactly, position being >= 0.
            const __m256d fraction = _mm256_sub_pd(position, _mm256_cvtepi32_pd(index));
            // Samples i and i + 1 of each lane in one 128-bit read. A lane
            // that has ended may stand past its last sample: it reads its
            // last pair instead, and the mask gives it 0 for both, so it adds 0.
            const __m128i last = _mm_sub_epi32(_mm256_cvttpd_epi32(end), _mm_set1_epi32(1));
            alignas(16) int32_t at[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_min_epi32(index, last));
            const double* const* tables = lanes.samples + 4 * g;
            const __m256d pairs_02 = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_loadu_pd(tables[0] + at[0])), _mm_loadu_pd(tables[2] + at[2]), 1);
            const __m256d pairs_13 = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_loadu_pd(tables[1] + at[1])), _mm_loadu_pd(tables[3] + at[3]), 1);
            const __m256d a = _mm256_and_pd(_mm256_unpacklo_pd(pairs_02, pairs_13), on);
            const __m256d b = _mm256_and_pd(_mm256_unpackhi_pd(pairs_02, pairs_13), on);
            // b - a of two small integers is exact, as the integer difference.
            const __m256d interpolated =
                _mm256_add_pd(_mm256_mul_pd(fraction, _mm256_sub_pd(b, a)), a);
            const __m256d gain = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_cvttpd_epi32(interpolated)),
                                               _mm256_load_pd(lanes.volume + 4 * g));
            left_total = _mm_add_epi32(
                left_total, _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_load_pd(lanes.left + 4 * g), gain)));
            right_total = _mm_add_epi32(
                right_total, _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_load_pd(lanes.right + 4 * g), gain)));
        }
        add_to_frame(sums + 2 * f, left_total, right_total);
    }

    for (int g = 0; g < groups; ++g) {
        const int still = _mm256_movemask_pd(active[g]);
        for (int j = 0; j < 4; ++j)
            lanes.ended[4 * g + j] = !(still >> j & 1);
    }
}

// Groups of eight lanes, up to three of them at once, frame by frame: the
// lanes' state stays in registers and their sums reach each frame once. The
// integers stay 64 bits wide in the lanes: conversions between 64-bit
// integers and doubles keep within a lane, which is cheaper than narrowing
// to 32 bits, and give the same values (every value here fits 32 bits).
template <int Groups>
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void
mix_groups_avx512(VoiceLanes& lanes, int first, int32_t* sums, int frames)
{
    __m512d position[Groups], advance[Groups], end[Groups], volume[Groups], left[Groups],
        right[Groups];
    __m512i samples[Groups];
    __mmask8 looping[Groups], active[Groups];
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
        const int n = first + 8 * g;
        position[g] = _mm512_load_pd(lanes.position + n);
        advance[g] = _mm512_load_pd(lanes.advance + n);
        end[g] = _mm512_load_pd(lanes.end + n);
        volume[g] = _mm512_load_pd(lanes.volume + n);
        left[g] = _mm512_load_pd(lanes.left + n);
        right[g] = _mm512_load_pd(lanes.right + n);
        // The tables' addresses in doubles (they are 8-byte aligned), so
        // that a gather scales the index and the address together.
        samples[g] = _mm512_srli_epi64(_mm512_load_si512(lanes.samples + n), 3);
        looping[g] = active[g] = 0;
        for (int j = 0; j < 8; ++j) {
            looping[g] |= lanes.looping[n + j] << j;
            active[g] |= !lanes.ended[n + j] << j;
        }
    }

    // One frame of every lane: left and right lane totals side by side in
    // each 128-bit quarter of the result, partly summed.
    const auto mix_frame = [&]() __attribute__((always_inline, target("avx512f,avx512vl,avx512dq"))) {
        __m512i left_total = _mm512_setzero_si512();
        __m512i right_total = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int g = 0; g < Groups; ++g) {
            const __mmask8 on_before = active[g];
            position[g] = _mm512_mask_add_pd(position[g], on_before, position[g], advance[g]);
            const __mmask8 at_end = _mm512_mask_cmp_pd_mask(on_before, position[g], end[g], _CMP_GE_OQ);
            // The wrap: position - size, exact below twice the size.
            position[g] = _mm512_mask_sub_pd(position[g], at_end & looping[g], position[g], end[g]);
            const __mmask8 on = on_before & static_cast<__mmask8>(~(at_end & ~looping[g]));
            active[g] = on;

            const __m512i index = _mm512_cvttpd_epi64(position[g]);
            // position - i, which is fmod(position, 1.0) exactly, position
            // being >= 0: the reduction to the part below the truncation is
            // that same exact difference in one instruction.
            const __m512d fraction = _mm512_reduce_pd(position[g], _MM_FROUND_TO_ZERO);
            const __m512i address = _mm512_add_epi64(samples[g], index);
            // Samples i and i + 1: an ended lane reads nothing and gets 0 for
            // both, so it adds 0.
            const __m512d a = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), on, address, nullptr, 8);
            const __m512d b = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), on, address, next_sample, 8);
            // b - a of two small integers is exact, as the integer difference.
            const __m512d interpolated =
                _mm512_add_pd(_mm512_mul_pd(fraction, _mm512_sub_pd(b, a)), a);
            // The interpolated value truncated toward zero, as a double: x less
            // its part below the truncation is exactly that whole number.
            const __m512d value =
                _mm512_sub_pd(interpolated, _mm512_reduce_pd(interpolated, _MM_FROUND_TO_ZERO));
            const __m512d gain = _mm512_mul_pd(value, volume[g]);
            const __m512i l = _mm512_cvttpd_epi64(_mm512_mul_pd(left[g], gain));
            const __m512i r = _mm512_cvttpd_epi64(_mm512_mul_pd(right[g], gain));
            left_total = _mm512_add_epi64(left_total, l);
            right_total = _mm512_add_epi64(right_total, r);
        }
        return _mm512_add_epi64(_mm512_unpacklo_epi64(left_total, right_total),
                                _mm512_unpackhi_epi64(left_total, right_total));
    };

    // Four frames at a time: their partial totals folded together in three
    // steps, then added into the four frames' sums at once.
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        const __m512i p0 = mix_frame();
        const __m512i p1 = mix_frame();
        const __m512i p2 = mix_frame();
        const __m512i p3 = mix_frame();
        const __m512i p01 = _mm512_add_epi64(_mm512_shuffle_i64x2(p0, p1, 0x88),
                                             _mm512_shuffle_i64x2(p0, p1, 0xDD));
        const __m512i p23 = _mm512_add_epi64(_mm512_shuffle_i64x2(p2, p3, 0x88),
                                             _mm512_shuffle_i64x2(p2, p3, 0xDD));
        // Frame k's left and right totals in quarter k.
        const __m512i totals = _mm512_add_epi64(_mm512_shuffle_i64x2(p01, p23, 0x88),
                                                _mm512_shuffle_i64x2(p01, p23, 0xDD));
        __m256i* at = reinterpret_cast<__m256i*>(sums + 2 * f);
        _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), _mm512_cvtepi64_epi32(totals)));
    }
    for (; f < frames; ++f) {
        const __m512i pairs = mix_frame();
        const __m256i halves = _mm256_add_epi64(_mm512_castsi512_si256(pairs),
                                                _mm512_extracti64x4_epi64(pairs, 1));
        const __m128i total = _mm_add_epi64(_mm256_castsi256_si128(halves),
                                            _mm256_extracti128_si256(halves, 1));
        int32_t* frame = sums + 2 * f;
        const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(frame),
                         _mm_add_epi32(old, _mm_shuffle_epi32(total, 0x08)));
    }

    for (int g = 0; g < Groups; ++g) {
        _mm512_store_pd(lanes.position + first + 8 * g, position[g]);
        for (int j = 0; j < 8; ++j)
            lanes.ended[first + 8 * g + j] = !(active[g] >> j & 1);
    }
}

__attribute__((target("avx512f,avx512vl,avx512dq"))) void mix_lanes_avx512(VoiceLanes& lanes,
                                                                           int32_t* sums, int frames)
{
    int first = 0;
    for (; lanes.count - first > 16; first += 24)
        mix_groups_avx512<3>(lanes, first, sums, frames);
    if (lanes.count - first > 8)
        mix_groups_avx512<2>(lanes, first, sums, frames);
    else if (lanes.count - first > 0)
        mix_groups_avx512<1>(lanes, first, sums, frames);
}

#endif  // __x86_64__
