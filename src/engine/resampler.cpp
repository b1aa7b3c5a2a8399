#include "engine/resampler.h"

#include "base/audio_format.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr double pi = 3.141592653589793;
// Rejection the window is made for, and where the band turns: the same
// targets as a very-high-quality linear-phase converter.
constexpr double stopband_db = 170.0;
constexpr double passband_end = 0.95;  // of the lower of the two Nyquist frequencies

// I0, the modified Bessel function of the first kind, by its power series:
// a fixed number of terms, enough for the Kaiser window's arguments (below
// 20) to converge far past a double's precision.
double bessel_i0(double x)
{
    const double quarter_square = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 64; ++k) {
        term = term * quarter_square / (static_cast<double>(k) * static_cast<double>(k));
        sum = sum + term;
    }
    return sum;
}

double kaiser_beta(double attenuation_db)
{
    return 0.1102 * (attenuation_db - 8.7);
}

}  // namespace

double sin_pi(double x)
{
    // sin(pi (k + r)) = (-1)^k sin(pi r); the subtraction is exact.
    const double whole = std::floor(x);
    double r = x - whole;
    const bool negate = std::fmod(whole, 2.0) != 0.0;
    if (r > 0.5)
        r = 1.0 - r;  // exact: r lies in [0.5, 1]
    const double u = pi * r;
    const double u2 = u * u;
    // Taylor series to u^25 by Horner's rule: below 1e-20 of error on
    // [0, pi/2].
    double sum = 1.0;
    for (int n = 25; n >= 3; n -= 2)
        sum = 1.0 - sum * u2 / (static_cast<double>(n - 1) * static_cast<double>(n));
    const double value = u * sum;
    return negate ? -value : value;
}

RateRatio rate_ratio(int rate)
{
    const uint32_t common = std::gcd(static_cast<uint32_t>(rate), static_cast<uint32_t>(output_rate));
    return {static_cast<uint32_t>(rate) / common, static_cast<uint32_t>(output_rate) / common};
}

uint64_t scale_frames(uint64_t frames, uint32_t times, uint32_t over, bool round_up)
{
    // frames = whole * over + rest: the rest's product stays below 2^36.
    const uint64_t whole = frames / over;
    const uint64_t rest = frames % over;
    const uint64_t part = rest * times;
    return whole * times + part / over + (round_up && part % over != 0 ? 1 : 0);
}

uint64_t native_frame_at(RateRatio ratio, uint64_t output_frame)
{
    return scale_frames(output_frame, ratio.down, ratio.up, false);
}

uint64_t output_frame_at(RateRatio ratio, uint64_t native_frame)
{
    return scale_frames(native_frame, ratio.up, ratio.down, true);
}

int64_t window_start(const ResampleFilter& filter, uint64_t output_frame)
{
    return static_cast<int64_t>(native_frame_at(filter.ratio, output_frame)) - filter.half + 1;
}

ResampleFilter design_filter(int rate)
{
    ResampleFilter filter;
    filter.ratio = rate_ratio(rate);
    // The band that survives is the lower rate's, as a share of the native
    // Nyquist frequency.
    const double lower = std::min(1.0, static_cast<double>(rate) / static_cast<double>(output_rate));
    const double transition = (1.0 - passband_end) * lower;  // of the native Nyquist
    const double cutoff = (1.0 + passband_end) / 2.0 * lower;
    // Kaiser's estimate of the taps the rejection needs over that width.
    const double taps = (stopband_db - 8.0) / (2.285 * pi * transition);
    // A multiple of four taps on each side, for the partial sums below.
    filter.half = 4 * static_cast<int>(std::ceil(taps / 8.0));
    filter.between_rows = filter.ratio.up > exact_phases_most;
    filter.rows = filter.between_rows ? interpolated_rows + 1 : static_cast<int>(filter.ratio.up);
    const int width = 2 * filter.half;
    filter.taps.resize(static_cast<size_t>(filter.rows) * static_cast<size_t>(width));

    const double beta = kaiser_beta(stopband_db);
    const double window_norm = bessel_i0(beta);
    const double span = static_cast<double>(filter.half);
    const double phases = filter.between_rows ? static_cast<double>(interpolated_rows)
                                              : static_cast<double>(filter.ratio.up);
    for (int row = 0; row < filter.rows; ++row) {
        const double phase = static_cast<double>(row) / phases;
        double* coefficients = filter.taps.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
        for (int i = 0; i < width; ++i) {
            // The tap's distance from the output's time, in native frames.
            const double t = static_cast<double>(i - filter.half + 1) - phase;
            const double x = cutoff * t;
            const double sinc = x == 0.0 ? 1.0 : sin_pi(x) / (pi * x);
            const double ratio = t / span;
            const double inside = 1.0 - ratio * ratio;
            const double window = inside <= 0.0 ? 0.0 : bessel_i0(beta * std::sqrt(inside)) / window_norm;
            coefficients[i] = cutoff * sinc * window;
        }
    }
    return filter;
}

// Both channels against one row, in four interleaved partial sums per
// channel joined pairwise at the end: a fixed order (the row's width is a
// multiple of four) that a compiler may put in vector lanes without
// changing a bit, as every lane does its own additions in turn.
static void dot_row(const double* row, const double* window, int width, double out[2])
{
    double left0 = 0.0, right0 = 0.0, left1 = 0.0, right1 = 0.0;
    double left2 = 0.0, right2 = 0.0, left3 = 0.0, right3 = 0.0;
    for (int i = 0; i < width; i += 4) {
        const double* at = window + 2 * i;
        left0 = left0 + row[i] * at[0];
        right0 = right0 + row[i] * at[1];
        left1 = left1 + row[i + 1] * at[2];
        right1 = right1 + row[i + 1] * at[3];
        left2 = left2 + row[i + 2] * at[4];
        right2 = right2 + row[i + 2] * at[5];
        left3 = left3 + row[i + 3] * at[6];
        right3 = right3 + row[i + 3] * at[7];
    }
    out[0] = (left0 + left1) + (left2 + left3);
    out[1] = (right0 + right1) + (right2 + right3);
}

void resample_frame(const ResampleFilter& filter, uint64_t output_frame, const double* window, double out[2])
{
    const int width = 2 * filter.half;
    // (j * down) mod up, from j mod up: no product past 2^36.
    const uint64_t phase = output_frame % filter.ratio.up * filter.ratio.down % filter.ratio.up;
    if (!filter.between_rows) {
        dot_row(filter.taps.data() + phase * static_cast<uint64_t>(width), window, width, out);
        return;
    }
    const double place = static_cast<double>(phase) * interpolated_rows / static_cast<double>(filter.ratio.up);
    const int row = std::min(static_cast<int>(place), interpolated_rows - 1);
    const double along = place - static_cast<double>(row);
    double below[2], above[2];
    dot_row(filter.taps.data() + static_cast<size_t>(row) * static_cast<size_t>(width), window, width, below);
    dot_row(filter.taps.data() + static_cast<size_t>(row + 1) * static_cast<size_t>(width), window, width, above);
    out[0] = below[0] + along * (above[0] - below[0]);
    out[1] = below[1] + along * (above[1] - below[1]);
}
