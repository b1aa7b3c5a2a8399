// Single-cycle shapes and the effects that bend them, as pure functions of
// phase. Everything here uses only +, -, *, /, sqrt and floor on doubles, so
// the same recipe gives the same samples on every IEEE machine: no libm
// transcendental (whose last bit may differ between libraries) is involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int cycle_length = 256;  // samples per waveform

// One cycle in working precision, nominally within -1..1.
struct Cycle {
    double samples[cycle_length] = {};
};

// A basic shape. `args` are the numbers written after its name.
enum class ShapeKind {
    sine,       // no args
    triangle,   // no args
    saw_up,     // no args; starts at 0, rises, drops at half cycle
    saw_down,   // no args
    square,     // no args
    pulse,      // width in percent of the cycle, high first
    partials,   // pairs harmonic:amplitude (stored flat: h0 a0 h1 a1 ...)
    series,     // count, slope (multiple of 0.5), optional flags odd / alternate / spread
    formants,   // triples centre:amplitude:width, in harmonic numbers
    sync,       // ratio: a saw that restarts every cycle, running `ratio` times as fast
    fm,         // ratio, index: sine phase-modulated by a sine of `ratio` times the rate
    noise,      // seed, optional hold (samples per random value)
};

struct Shape {
    ShapeKind kind = ShapeKind::sine;
    std::vector<double> args;
    bool odd_only = false;      // series: odd harmonics only
    bool alternate = false;     // series: every other partial inverted
    bool spread = false;        // series: partial phases spread to lower the peak
    double weight = 1.0;        // factor on the shape in the sum
    int cycles = 1;             // how many times the shape repeats within the cycle
};

enum class EffectKind {
    drive,      // amount: soft saturation x*a / (1 + |x*a|)
    clip,       // level: hard clip at +-level
    fold,       // gain: multiply, then fold back at +-1
    half,       // keep the positive half only
    smooth,     // width: circular moving average of `width` samples
    quantize,   // levels: round to that many evenly spaced levels over -1..1
};

struct Effect {
    EffectKind kind = EffectKind::drive;
    double amount = 0.0;
};

// Sine of a phase given in turns (1.0 = one cycle).
double sine_turns(double phase);

// The state of the tool's own noise generator (xorshift32).
struct NoiseState {
    uint32_t bits = 0;
};
NoiseState seed_noise(uint32_t seed);
// Next value, uniform in -1..1.
double next_noise(NoiseState& state);

// Renders a shape (with its weight and repeat count) into `cycle`, adding.
void add_shape(const Shape& shape, Cycle& cycle);

// Scales the cycle so its largest magnitude is 1 (a silent cycle stays so).
void normalise_peak(Cycle& cycle);

void apply_effect(const Effect& effect, Cycle& cycle);

// Removes the mean, scales the peak to `peak` and rounds to signed bytes.
void quantise_to_bytes(const Cycle& cycle, int peak, int8_t out[cycle_length]);
