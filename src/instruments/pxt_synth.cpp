#include "instruments/pxt_synth.h"

#include <cstring>

// Read in place of a row for a shape that names none.
static const int8_t silent_row[oscillator_table_length] = {};

const int8_t* oscillator_row(const OscillatorTables& tables, double shape)
{
    // Shapes from -1 to 6 (exclusive) truncate into 0-5; NaN fails both tests.
    if (!(shape > -1.0 && shape < wave_shape_count))
        return silent_row;
    return &tables.entries[static_cast<int>(shape) * oscillator_table_length];
}

void build_envelope(const PxtChannel& channel, int8_t envelope[envelope_length])
{
    std::memset(envelope, 0, envelope_length);
    const double start = channel.envelope_start;
    const double x1 = channel.envelope_x1, y1 = channel.envelope_y1;
    const double x2 = channel.envelope_x2, y2 = channel.envelope_y2;
    const double x3 = channel.envelope_x3, y3 = channel.envelope_y3;
    int e = 0;  // next entry to write
    double v = 0.0;
    double step = 0.0;
    auto write = [&](double value) {
        envelope[e] = static_cast<int8_t>(truncated_low_byte(value));
        ++e;
    };

    // Each segment starts from its own start value and covers the entries
    // from e up to its point; a point at or before e skips its segment.
    if (x1 > 0) {
        v = start;
        step = (y1 - start) / x1;
        do {
            write(v);
            v += step;
        } while (e < x1 && e < envelope_length);
    }
    v = y1;
    if (x2 > e) {
        step = (y2 - y1) / (x2 - x1);
        for (; e < x2 && e < envelope_length; v += step)
            write(v);
    }
    v = y2;
    if (x3 > e) {
        step = (y3 - y2) / (x3 - x2);
        for (; e < x3 && e < envelope_length; v += step)
            write(v);
    }
    v = y3;
    if (e < envelope_length) {
        step = y3 / (envelope_length - x3);
        for (; e < envelope_length; v -= step)
            write(v);
    }
}

// Table entries per sample that run `frequency` cycles over `sample_count`.
static double phase_step(double sample_count, double frequency)
{
    if (frequency == 0.0)
        return 0.0;
    return 256.0 / (sample_count / frequency);
}

void synthesize_channel(const PxtChannel& channel, const OscillatorTables& tables, uint8_t* out,
                        uint32_t length)
{
    int8_t envelope[envelope_length];
    build_envelope(channel, envelope);

    const double count = channel.sample_count;
    if (!(count > 0.0))
        return;
    const double cs = phase_step(count, channel.carrier_frequency);
    const double ps = phase_step(count, channel.pitch_mod_frequency);
    const double vs = phase_step(count, channel.volume_mod_frequency);
    const int8_t* carrier = oscillator_row(tables, channel.carrier_shape);
    const int8_t* pitch_mod = oscillator_row(tables, channel.pitch_mod_shape);
    const int8_t* volume_mod = oscillator_row(tables, channel.volume_mod_shape);
    const double amplitude = channel.carrier_amplitude;
    const double pitch_depth = channel.pitch_mod_depth;
    const double volume_depth = channel.volume_mod_depth;
    double cp = channel.carrier_phase;
    double pp = channel.pitch_mod_phase;
    double vp = channel.volume_mod_phase;

    // Divisions by 64 are multiplications by 0.015625, which is exact.
    for (uint32_t j = 0; j < length && j < count; ++j) {
        const double g = volume_mod[truncated_low_byte(vp)] * volume_depth * 0.015625 + 64.0;
        const double c = carrier[truncated_low_byte(cp)] * amplitude * 0.015625;
        const double w = g * c * 0.015625;
        // 256 * j wraps as a 32-bit product; the quotient stays below 256
        // but for rounding right at the end, which the clamp absorbs.
        const uint32_t scaled = 256u * j;
        double entry = static_cast<double>(scaled) / count;
        if (entry > envelope_length - 1)
            entry = envelope_length - 1;
        const int n = envelope[static_cast<int>(entry)];
        const double y = w * n * 0.015625;
        out[j] = channel_output_sample(y);

        const int s = pitch_mod[truncated_low_byte(pp)];
        const double f = s >= 0 ? (cs + cs) * s * pitch_depth * 0.015625 * 0.015625 + cs
                                : cs - cs * 0.5 * -s * pitch_depth * 0.015625 * 0.015625;
        pp += ps;
        cp += f;
        vp += vs;
    }
}
