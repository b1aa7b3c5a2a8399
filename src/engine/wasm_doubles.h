// The double-lane operations the lane kernel uses that Highway 1.0.3's
// WebAssembly target lacks (it has the type and the memory, bit and lane
// operations, but no arithmetic or comparison of doubles): each one
// SIMD128 instruction, the same IEEE operation as on every other target;
// and a quicker gather.
// Included by lane_kernels.cpp into that target's namespace only.
#pragma once

namespace hwy {
namespace HWY_NAMESPACE {

template <size_t N>
HWY_API Vec128<double, N> Set(Simd<double, N, 0> /* tag */, double t)
{
    return Vec128<double, N>{wasm_f64x2_splat(t)};
}

template <size_t N>
HWY_API Vec128<double, N> operator+(Vec128<double, N> a, Vec128<double, N> b)
{
    return Vec128<double, N>{wasm_f64x2_add(a.raw, b.raw)};
}

template <size_t N>
HWY_API Vec128<double, N> operator-(Vec128<double, N> a, Vec128<double, N> b)
{
    return Vec128<double, N>{wasm_f64x2_sub(a.raw, b.raw)};
}

template <size_t N>
HWY_API Vec128<double, N> operator*(Vec128<double, N> a, Vec128<double, N> b)
{
    return Vec128<double, N>{wasm_f64x2_mul(a.raw, b.raw)};
}

template <size_t N>
HWY_API Vec128<double, N> Trunc(Vec128<double, N> v)
{
    return Vec128<double, N>{wasm_f64x2_trunc(v.raw)};
}

template <size_t N>
HWY_API Mask128<double, N> operator==(Vec128<double, N> a, Vec128<double, N> b)
{
    return Mask128<double, N>{wasm_f64x2_eq(a.raw, b.raw)};
}

template <size_t N>
HWY_API Mask128<double, N> operator>=(Vec128<double, N> a, Vec128<double, N> b)
{
    return Mask128<double, N>{wasm_f64x2_ge(a.raw, b.raw)};
}

// Two loads straight into the lanes; Highway's own passes the indices and
// the values through memory, which costs the page more than the loads.
HWY_API Vec128<double> GatherIndex(Full128<double> /* tag */, const double* HWY_RESTRICT base,
                                   Vec128<int64_t> index)
{
    // Addresses are 32 bits here: an index wraps as the address does.
    const int32_t first = static_cast<int32_t>(wasm_i64x2_extract_lane(index.raw, 0));
    const int32_t second = static_cast<int32_t>(wasm_i64x2_extract_lane(index.raw, 1));
    return Vec128<double>{wasm_f64x2_make(base[first], base[second])};
}

}  // namespace HWY_NAMESPACE
}  // namespace hwy
