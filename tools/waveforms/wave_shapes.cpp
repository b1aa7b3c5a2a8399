#include "wave_shapes.h"

#include <cmath>

static constexpr double two_pi = 6.283185307179586;
static constexpr double inverse_two_pi = 0.15915494309189535;

double sine_turns(double phase)
{
    // Fold into the first quarter turn by symmetry; each fold is exact.
    double turn = phase - std::floor(phase);
    double sign = 1.0;
    if (turn >= 0.5) {
        turn -= 0.5;
        sign = -1.0;
    }
    if (turn > 0.25)
        turn = 0.5 - turn;
    const double x = turn * two_pi;
    const double x2 = x * x;
    // Taylor series to x^23, nested; below 2e-18 off on 0..pi/2.
    double nested = 1.0;
    for (int n = 11; n >= 1; --n)
        nested = 1.0 - x2 / static_cast<double>((2 * n) * (2 * n + 1)) * nested;
    return sign * x * nested;
}

NoiseState seed_noise(uint32_t seed)
{
    NoiseState state;
    state.bits = seed * 2654435761u + 0x9E3779B9u;
    if (state.bits == 0)
        state.bits = 1;
    // Nearby seeds start close together; a few rounds spread them apart.
    for (int i = 0; i < 8; ++i)
        next_noise(state);
    return state;
}

double next_noise(NoiseState& state)
{
    uint32_t x = state.bits;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state.bits = x;
    return static_cast<double>(x >> 8) * (2.0 / 16777216.0) - 1.0;
}

// 1 / k^slope for a slope that is a multiple of 0.5, with sqrt (exact in IEEE).
static double rolloff(int k, double slope)
{
    const int whole = static_cast<int>(slope);
    double amplitude = 1.0;
    for (int i = 0; i < whole; ++i)
        amplitude /= k;
    if (slope - whole > 0.25)
        amplitude /= std::sqrt(static_cast<double>(k));
    return amplitude;
}

// Phase offset in turns that spreads partial k of `count` over the cycle
// (quadratic phases), so that a wide spectrum does not pile up into one
// spike and stays loud at the same peak.
static double spread_phase(int k, int count)
{
    return static_cast<double>(k) * k / (2.0 * count);
}

// Value of a shape at `phase` (0 <= phase < 1) for the shapes that are
// plain functions of phase; noise is handled by its caller.
static double shape_value(const Shape& shape, double phase)
{
    const std::vector<double>& a = shape.args;
    switch (shape.kind) {
    case ShapeKind::sine:
        return sine_turns(phase);
    case ShapeKind::triangle:
        if (phase < 0.25)
            return 4.0 * phase;
        if (phase < 0.75)
            return 2.0 - 4.0 * phase;
        return 4.0 * phase - 4.0;
    case ShapeKind::saw_up:
        return phase < 0.5 ? 2.0 * phase : 2.0 * phase - 2.0;
    case ShapeKind::saw_down:
        return phase < 0.5 ? -2.0 * phase : 2.0 - 2.0 * phase;
    case ShapeKind::square:
        return phase < 0.5 ? 1.0 : -1.0;
    case ShapeKind::pulse:
        return phase * 100.0 < a[0] ? 1.0 : -1.0;
    case ShapeKind::partials: {
        double sum = 0.0;
        for (size_t i = 0; i + 1 < a.size(); i += 2)
            sum += a[i + 1] * sine_turns(a[i] * phase);
        return sum;
    }
    case ShapeKind::series: {
        const int highest = static_cast<int>(a[0]);
        double sum = 0.0;
        double sign = 1.0;
        for (int k = 1; k <= highest; k += shape.odd_only ? 2 : 1) {
            const double offset = shape.spread ? spread_phase(k, highest) : 0.0;
            sum += sign * rolloff(k, a[1]) * sine_turns(k * phase + offset);
            if (shape.alternate)
                sign = -sign;
        }
        return sum;
    }
    case ShapeKind::formants: {
        // Harmonics up to 48 weighted by resonance bumps at the centres.
        double sum = 0.0;
        for (int k = 1; k <= 48; ++k) {
            double amplitude = 0.0;
            for (size_t i = 0; i + 2 < a.size(); i += 3) {
                const double distance = (k - a[i]) / a[i + 2];
                amplitude += a[i + 1] / (1.0 + distance * distance);
            }
            sum += amplitude * sine_turns(k * phase);
        }
        return sum;
    }
    case ShapeKind::sync: {
        const double slave = phase * a[0];
        return 2.0 * (slave - std::floor(slave)) - 1.0;
    }
    case ShapeKind::fm:
        return sine_turns(phase + a[1] * inverse_two_pi * sine_turns(a[0] * phase));
    case ShapeKind::noise:
        break;
    }
    return 0.0;
}

void add_shape(const Shape& shape, Cycle& cycle)
{
    if (shape.kind == ShapeKind::noise) {
        const int hold = shape.args.size() > 1 ? static_cast<int>(shape.args[1]) : 1;
        NoiseState state = seed_noise(static_cast<uint32_t>(shape.args[0]));
        double table[cycle_length];
        double value = 0.0;
        for (int i = 0; i < cycle_length; ++i) {
            if (i % hold == 0)
                value = next_noise(state);
            table[i] = value;
        }
        for (int i = 0; i < cycle_length; ++i)
            cycle.samples[i] += shape.weight * table[(i * shape.cycles) % cycle_length];
        return;
    }
    for (int i = 0; i < cycle_length; ++i) {
        // Integer wrap first, so the phase is an exact multiple of 1/256.
        const double phase = ((i * shape.cycles) % cycle_length) / static_cast<double>(cycle_length);
        cycle.samples[i] += shape.weight * shape_value(shape, phase);
    }
}

void normalise_peak(Cycle& cycle)
{
    double largest = 0.0;
    for (double sample : cycle.samples)
        largest = std::fmax(largest, std::fabs(sample));
    if (largest == 0.0)
        return;
    for (double& sample : cycle.samples)
        sample /= largest;
}

static void smooth(Cycle& cycle, int width)
{
    Cycle source = cycle;
    for (int i = 0; i < cycle_length; ++i) {
        double sum = 0.0;
        for (int j = 0; j < width; ++j) {
            const int index = ((i - width / 2 + j) % cycle_length + cycle_length) % cycle_length;
            sum += source.samples[index];
        }
        cycle.samples[i] = sum / width;
    }
}

void apply_effect(const Effect& effect, Cycle& cycle)
{
    const double a = effect.amount;
    if (effect.kind == EffectKind::smooth) {
        smooth(cycle, static_cast<int>(a));
    } else {
        for (double& x : cycle.samples) {
            switch (effect.kind) {
            case EffectKind::drive:
                x = x * a / (1.0 + std::fabs(x * a));
                break;
            case EffectKind::clip:
                x = std::fmin(a, std::fmax(-a, x));
                break;
            case EffectKind::fold:
                x *= a;
                while (x > 1.0 || x < -1.0)
                    x = x > 1.0 ? 2.0 - x : -2.0 - x;
                break;
            case EffectKind::half:
                x = std::fmax(0.0, x);
                break;
            case EffectKind::quantize: {
                const double steps = a - 1.0;
                x = std::floor((x + 1.0) * 0.5 * steps + 0.5) * 2.0 / steps - 1.0;
                break;
            }
            case EffectKind::smooth:
                break;
            }
        }
    }
    // Every effect starts from a full-scale cycle, so amounts mean the same
    // whatever came before.
    normalise_peak(cycle);
}

void quantise_to_bytes(const Cycle& cycle, int peak, int8_t out[cycle_length])
{
    double mean = 0.0;
    for (double sample : cycle.samples)
        mean += sample;
    mean /= cycle_length;
    double largest = 0.0;
    for (double sample : cycle.samples)
        largest = std::fmax(largest, std::fabs(sample - mean));
    for (int i = 0; i < cycle_length; ++i) {
        if (largest == 0.0) {
            out[i] = 0;
            continue;
        }
        const double value = (cycle.samples[i] - mean) * peak / largest;
        // Half away from zero, so a symmetric cycle stays symmetric.
        double rounded = value < 0.0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
        rounded = std::fmin(127.0, std::fmax(-127.0, rounded));
        out[i] = static_cast<int8_t>(rounded);
    }
}
