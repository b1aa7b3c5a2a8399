// The double-lane operations the lane kernel uses that Highway 1.0.3's
// WebAssembly target lacks (it has the type and the memory, bit and lane
// operations, but no arithmetic or comparison of doubles): each one
// SIMD128 instruction, the same IEEE operation as on every other target.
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

}  // namespace HWY_NAMESPACE
}  // namespace hwy
