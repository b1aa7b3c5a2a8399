// The drum synthesizer against a reference written plainly from the drum
// sound's definition: its own oscillator rows, the envelope segment by
// segment with e compared as a double, each "divide by 64" written as a
// division, the entry index from the 32-bit product, and the sum clamped
// after each channel. Only inputs inside the data's limits are used (shapes
// 0-5, envelope points 0-256, phases far inside 32 bits), where the
// implementation's safety folding must not change a byte.
#include "engine/engine.h"
#include "instruments/drum_bank.h"
#include "instruments/oscillators.h"
#include "instruments/pxt_reader.h"
#include "instruments/pxt_synth.h"
#include "instruments/voices.h"

#include "support/pxt_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// --- reference ---------------------------------------------------------

struct ReferenceRows {
    // One row per shape, indexed by the shape number a channel holds, with one full cycle of 256
    // entries between -64 and 64.
    int rows[6][256] = {};
};

ReferenceRows reference_rows()
{
    ReferenceRows t;
    uint32_t state = 0;
    for (int i = 0; i < 256; ++i) {
        // The factor 0.00390625 is 1/256, so a row is exactly one turn. The cast truncates toward
        // zero: entry 64 is sin(pi/2) x 64 = 64, and a product of -1.57 becomes -1, not -2.
        t.rows[0][i] = static_cast<int>(std::sin(static_cast<double>(i) * 6.283185307179586 *
                                                 0.00390625) * 64.0);
        // Climbs from 0 to 64 at entry 64, falls through 0 at entry 128 to -64 at entry 192, then
        // climbs to -1 at entry 255, so the wrap to entry 0 continues the slope.
        t.rows[1][i] = i < 64 ? i : i < 192 ? 128 - i : i - 256;
        t.rows[2][i] = i / 2 - 64;
        t.rows[3][i] = 64 - i / 2;
        t.rows[4][i] = i < 128 ? 64 : -64;
        // The noise is a linear congruential sequence running on from entry to entry, so the
        // entries must be made in order. The first state is 2531011, whose upper half is 38, which
        // gives entry 0 the value 19.
        state = state * 214013u + 2531011u;
        const int low = static_cast<int>(((state >> 16) & 0x7FFFu) & 0xFFu);
        // The byte is read as signed before it is halved, and the halving truncates toward zero:
        // 255 counts as -1 and becomes 0, while 128 counts as -128 and becomes -64.
        t.rows[5][i] = (low >= 128 ? low - 256 : low) / 2;
    }
    return t;
}

const ReferenceRows& rows()
{
    // Built on the first call and shared from then on, since the rows depend on no input.
    static const ReferenceRows table = reference_rows();
    return table;
}

// Row `shape` truncated; entry: phase truncated toward zero, modulo 256.
int table_read(double shape, double phase)
{
    // The remainder of a negative number is negative in C++, so 256 is added before the second
    // modulo. A phase of -1.5 truncates to -1 and reads entry 255; -0.5 truncates to 0 and reads
    // entry 0.
    const int64_t i = static_cast<int64_t>(std::trunc(phase));
    return rows().rows[static_cast<int>(shape)][((i % 256) + 256) % 256];
}

// Truncate toward zero, keep the low 8 bits, read them as signed.
int stored_envelope_value(double v)
{
    const int low = static_cast<int>(static_cast<int64_t>(std::trunc(v)) & 0xFF);
    return low >= 128 ? low - 256 : low;
}

// The envelope while it is being filled: e is the next entry to write and v the value it will get.
// Both carry over from one segment to the next, except that each segment sets v anew.
struct ReferenceEnvelope {
    int entries[256] = {};
    int e = 0;
    bool overran = false;
    double v = 0.0;
    void write(double step)
    {
        // A 257th write is dropped and remembered in overran, which also ends the segment loops;
        // without the flag a point beyond 256 would keep them running forever, as e stops at 256.
        if (e >= 256) {
            overran = true;
            return;
        }
        // The value is stored before the step is added, so a segment's first entry is its starting
        // value, and its target is approached but not written by that segment.
        entries[e] = stored_envelope_value(v);
        v = v + step;
        e = e + 1;
    }
};

ReferenceEnvelope reference_envelope(const PxtChannel& c)
{
    ReferenceEnvelope env;
    double step = 0.0;
    // The do loop writes at least one entry for any x1 above 0: x1 = 0.5 fills entry 0 alone. With
    // x1 = 0 the segment is skipped, which also avoids dividing by 0.
    if (c.envelope_x1 > 0) {
        env.v = c.envelope_start;
        step = (c.envelope_y1 - c.envelope_start) / c.envelope_x1;
        do
            env.write(step);
        while (static_cast<double>(env.e) < c.envelope_x1 && !env.overran);
    }
    env.v = c.envelope_y1;
    // Whether a segment runs depends on the entries already written, but its slope depends on the
    // points. With x1 = 100, x2 = 50 and x3 = 200 the second segment is skipped, and the third
    // starts at entry 100 from y2 with a slope spread over 150 entries.
    if (c.envelope_x2 > static_cast<double>(env.e)) {
        step = (c.envelope_y2 - c.envelope_y1) / (c.envelope_x2 - c.envelope_x1);
        while (static_cast<double>(env.e) < c.envelope_x2 && !env.overran)
            env.write(step);
    }
    env.v = c.envelope_y2;
    if (c.envelope_x3 > static_cast<double>(env.e)) {
        step = (c.envelope_y3 - c.envelope_y2) / (c.envelope_x3 - c.envelope_x2);
        while (static_cast<double>(env.e) < c.envelope_x3 && !env.overran)
            env.write(step);
    }
    env.v = c.envelope_y3;
    // The tail falls from y3 toward 0. Entries remain only if x3 is at most e, and so below 256,
    // which keeps the divisor above 0.
    if (env.e < 256) {
        step = c.envelope_y3 / (256 - c.envelope_x3);
        while (env.e < 256)
            env.write(-step);
    }
    return env;
}

double reference_step(double sample_count, double frequency)
{
    // A frequency counts cycles over the channel's whole length, and the step is in table entries
    // per sample: 1 cycle in 256 samples steps by 1. The divisions are nested as they are because
    // another grouping could round differently. A frequency of 0 holds the phase.
    return frequency == 0 ? 0.0 : 256 / (sample_count / frequency);
}

// Returns void because the fatal assertions inside need it. They leave only this function, so
// after a failure the caller goes on with whatever out holds by then.
void reference_channel(const PxtChannel& c, uint8_t* out, uint32_t length)
{
    const ReferenceEnvelope env = reference_envelope(c);
    ASSERT_FALSE(env.overran) << "an envelope point beyond 256 in the reference's input";
    const double cs = reference_step(c.sample_count, c.carrier_frequency);
    const double ps = reference_step(c.sample_count, c.pitch_mod_frequency);
    const double vs = reference_step(c.sample_count, c.volume_mod_frequency);
    double cp = c.carrier_phase, pp = c.pitch_mod_phase, vp = c.volume_mod_phase;
    // Written as a negation so that a NaN count also returns here. The steps worked out above may
    // be infinite for a count of 0, but they are then never used.
    if (!(c.sample_count > 0))
        return;
    // The count is compared as a double, so a fraction adds a sample: 100.5 writes samples 0 to
    // 100 if the buffer has room for them.
    for (uint32_t j = 0; j < c.sample_count && j < length; ++j) {
        // A gain of 64 is unity. With the modulator at 64 and a depth of 32 the gain is 96, one
        // and a half times the carrier; with the modulator at -64 it is 32, half of it.
        const double g = table_read(c.volume_mod_shape, vp) * c.volume_mod_depth / 64 + 64;
        const double cv = table_read(c.carrier_shape, cp) * c.carrier_amplitude / 64;
        const double w = g * cv / 64;
        const uint32_t product = 256u * j;
        // Stretches the 256 envelope entries over the channel's length: sample 100 of 100.5 reads
        // entry floor(25600 / 100.5) = 254.
        const double index = std::floor(static_cast<double>(product) / c.sample_count);
        ASSERT_LT(index, 256.0) << "sample " << j;
        const int n = env.entries[static_cast<int>(index)];
        const double y = w * n / 64;
        // Subtracting 128 before truncating gives the same byte as adding it for whole numbers,
        // but not for fractions: 0.5 - 128 truncates to -127, which is byte 129, where 128.5 would
        // give 128.
        out[j] = static_cast<uint8_t>(static_cast<int64_t>(std::trunc(y - 128)) & 0xFF);
        const int s = table_read(c.pitch_mod_shape, pp);
        double f;
        // The modulator bends the step unevenly. At depth 64, an entry of 64 makes the step 2 + 1
        // = 3 times as long, while an entry of -64 halves it. The factors are applied from left to
        // right, as their order affects the rounding.
        if (s >= 0)
            f = (cs + cs) * s * c.pitch_mod_depth / 64 / 64 + cs;
        else
            f = cs - cs * 0.5 * (-s) * c.pitch_mod_depth / 64 / 64;
        // The phases move only after the sample is written, so sample 0 reads the starting phases
        // and a modulator entry first affects the carrier at the next sample.
        pp = pp + ps;
        cp = cp + f;
        vp = vp + vs;
    }
}

// load_pxt's sound from four channels already read.
std::vector<uint8_t> reference_sound(const PxtChannel (&channels)[4])
{
    uint32_t length = 0;
    // The longest channel sets the length, cut to whole samples: a count of 100.5 gives 100, so
    // the extra sample such a channel would write falls outside the sound.
    for (const PxtChannel& c : channels)
        if (c.sample_count > length)
            length = static_cast<uint32_t>(c.sample_count);
    std::vector<uint8_t> work(length, 128), sum(length, 128);
    // work is not reset between channels. A short channel leaves older bytes behind its end, and
    // the sum must therefore stop at the channel's own count.
    for (const PxtChannel& c : channels) {
        reference_channel(c, work.data(), length);
        if (c.sample_count > 0) {
            for (uint32_t i = 0; i < c.sample_count && i < length; ++i) {
                const int ab = work[i] + sum[i];
                // Both bytes are centred on 128, so one 128 is taken off the sum: 60 and 70 give
                // 2. Sums up to 128 become 0 and sums from 384 become 255.
                sum[i] = static_cast<uint8_t>(ab <= 128 ? 0 : ab >= 384 ? 255 : ab - 128);
            }
        }
    }
    return sum;
}

// --- inputs ------------------------------------------------------------

// A fixed-seed generator of our own (xorshift64*), so the cases never move.
struct CaseGenerator {
    // The state must never be 0, because shifts and xors would keep it there.
    uint64_t state = 0x2545F4914F6CDD1DULL;
    uint32_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    // A whole number below n, or with two fraction digits one time in three.
    double decimal(int n) { return below(n) + (below(3) == 0 ? below(100) / 100.0 : 0.0); }
};

double random_point(CaseGenerator& r)
{
    // Favours the edges 0, 128 and 256, where segments vanish or meet. The default draw can reach
    // 256.99 and is cut to 256, since the reference rejects an envelope that runs past its last
    // entry.
    switch (r.below(6)) {
    case 0: return 0;
    case 1: return 256;
    case 2: return r.below(3) * 128;
    default: return std::min(256.0, r.decimal(257));
    }
}

PxtChannel random_channel(CaseGenerator& r)
{
    // Every draw advances the one generator, so adding, removing or moving a draw here changes all
    // the channels that follow.
    PxtChannel c;
    c.sample_count = r.below(8) == 0 ? 0 : r.decimal(3000) + 1;
    const double frequency_limit = r.below(2) == 0 ? 20 : 400;
    // The fraction of 0.75 must be ignored: shape 5.75 still reads row 5.
    c.carrier_shape = r.below(6) + (r.below(4) == 0 ? 0.75 : 0.0);
    c.carrier_frequency = r.below(6) == 0 ? 0 : r.decimal(static_cast<int>(frequency_limit));
    c.carrier_amplitude = r.decimal(r.below(3) == 0 ? 256 : 129);
    c.carrier_phase = r.decimal(600);
    c.pitch_mod_shape = r.below(6);
    c.pitch_mod_frequency = r.below(3) == 0 ? 0 : r.decimal(60);
    // Depths beyond 128 can turn the carrier's step negative, so that its phase runs backwards.
    c.pitch_mod_depth = r.below(3) == 0 ? 0 : r.decimal(r.below(2) == 0 ? 129 : 300);
    c.pitch_mod_phase = r.decimal(600);
    c.volume_mod_shape = r.below(6);
    c.volume_mod_frequency = r.below(3) == 0 ? 0 : r.decimal(60);
    c.volume_mod_depth = r.below(3) == 0 ? 0 : r.decimal(r.below(2) == 0 ? 129 : 300);
    c.volume_mod_phase = r.decimal(600);
    c.envelope_start = r.decimal(r.below(3) == 0 ? 300 : 128);
    c.envelope_x1 = random_point(r);
    c.envelope_y1 = r.decimal(r.below(3) == 0 ? 300 : 128);
    // One time in four a point repeats the one before it, which empties the segment between them.
    // Otherwise it is drawn independently and may lie before it.
    c.envelope_x2 = r.below(4) == 0 ? c.envelope_x1 : random_point(r);
    c.envelope_y2 = r.decimal(r.below(3) == 0 ? 300 : 128);
    c.envelope_x3 = r.below(4) == 0 ? c.envelope_x2 : random_point(r);
    c.envelope_y3 = r.decimal(r.below(3) == 0 ? 300 : 128);
    return c;
}

// length is the size of the output buffer, separate from the channel's sample_count, so that
// either one can be the first to end the loop.
struct HandCase {
    const char* name;
    PxtChannel channel;
    uint32_t length;
};

std::vector<HandCase> hand_picked_channels()
{
    std::vector<HandCase> cases;
    auto add = [&](const char* name, uint32_t length, auto change) {
        // Each case starts from a fresh square channel, so its lambda lists only what differs and
        // no change leaks into the next case.
        PxtChannel c = square_channel();
        change(c);
        cases.push_back({name, c, length});
    };
    add("square halves", 256, [](PxtChannel&) {});
    add("envelope ramp from 0", 256, [](PxtChannel& c) {
        c.envelope_start = 0;
        c.envelope_x1 = 64;
    });
    add("points out of order", 512, [](PxtChannel& c) {
        c.envelope_x1 = 100, c.envelope_y1 = 90;
        c.envelope_x2 = 50, c.envelope_y2 = 30;
        c.envelope_x3 = 200, c.envelope_y3 = 120;
    });
    add("all points at 0", 300, [](PxtChannel& c) {
        // All three segments are skipped, and the tail alone fills the envelope, falling from 100
        // by 100/256 per entry.
        c.envelope_x1 = c.envelope_x2 = c.envelope_x3 = 0;
        c.envelope_y3 = 100;
    });
    add("repeated points", 300, [](PxtChannel& c) {
        // The second and third segments are empty, so y2 = 100 never appears: the envelope jumps
        // from the first ramp straight to 50 at entry 128.
        c.envelope_x1 = c.envelope_x2 = c.envelope_x3 = 128;
        c.envelope_y1 = 10, c.envelope_y2 = 100, c.envelope_y3 = 50;
    });
    add("fractional points", 256, [](PxtChannel& c) {
        // The segments fill entry 0, entries 1 to 10 and entries 11 to 255, leaving nothing for
        // the tail.
        c.envelope_x1 = 0.5, c.envelope_x2 = 10.25, c.envelope_x3 = 255.5;
        c.envelope_y1 = 33.33, c.envelope_y2 = 127.99, c.envelope_y3 = 77.77;
    });
    add("every point at 256", 256, [](PxtChannel& c) {
        c.envelope_x1 = c.envelope_x2 = c.envelope_x3 = 256;
        c.envelope_start = 0, c.envelope_y1 = 255;
    });
    add("envelope values wrap", 256, [](PxtChannel& c) {
        c.envelope_start = 128, c.envelope_y1 = 200;
        c.envelope_y2 = 255, c.envelope_y3 = 300;
    });
    add("noise at 15.50 cycles", 441, [](PxtChannel& c) {
        c.sample_count = 441;
        c.carrier_shape = Noise;
        c.carrier_frequency = 15.50;
        c.carrier_amplitude = 48;
        c.pitch_mod_shape = Noise;
        c.pitch_mod_frequency = 7.37;
        c.pitch_mod_depth = 64;
    });
    add("pitch depth 128", 2000, [](PxtChannel& c) {
        c.sample_count = 2000;
        c.carrier_shape = Sine;
        c.carrier_frequency = 100;
        c.pitch_mod_shape = Triangle;
        c.pitch_mod_frequency = 3;
        // At the triangle's lowest entry, -64, this depth cancels the step exactly and the carrier
        // stands still; at 64 the step is 5 times as long.
        c.pitch_mod_depth = 128;
    });
    add("pitch depth 255: the step turns negative", 2000, [](PxtChannel& c) {
        c.sample_count = 2000;
        c.carrier_shape = SawUp;
        c.carrier_frequency = 50;
        c.pitch_mod_shape = Square;
        c.pitch_mod_frequency = 4;
        c.pitch_mod_depth = 255;
        c.pitch_mod_phase = 128;
    });
    // Phases that land on whole entries, where the order of the step's
    // operations decides which entry is read.
    add("pitch step rounding, modulator up", 100, [](PxtChannel& c) {
        // The plain step is 43.52 and the bent one 108.8, so every fifth phase should be a
        // multiple of 544. A result just below that reads the entry before, and noise makes the
        // slip visible.
        c.sample_count = 100;
        c.carrier_shape = Noise;
        c.carrier_frequency = 17;
        c.pitch_mod_shape = Square;
        c.pitch_mod_depth = 48;
    });
    add("pitch step rounding, modulator down", 100, [](PxtChannel& c) {
        // Here the step of 25.6 shrinks to a quarter, 6.4, and five samples should advance the
        // phase by exactly 32.
        c.sample_count = 100;
        c.carrier_shape = Noise;
        c.carrier_frequency = 10;
        c.pitch_mod_shape = Square;
        c.pitch_mod_depth = 96;
        c.pitch_mod_phase = 128;
    });
    add("carrier held", 300, [](PxtChannel& c) {
        c.carrier_frequency = 0;
        c.carrier_phase = 300.75;
        c.carrier_shape = SawDown;
    });
    add("volume modulation beyond unity", 1000, [](PxtChannel& c) {
        c.sample_count = 1000;
        c.carrier_amplitude = 255;
        c.volume_mod_shape = Sine;
        c.volume_mod_frequency = 5.5;
        c.volume_mod_depth = 255;
        c.volume_mod_phase = 17;
    });
    add("fractional length, longer buffer", 120, [](PxtChannel& c) { c.sample_count = 100.5; });
    add("fractional length, shorter buffer", 50, [](PxtChannel& c) { c.sample_count = 100.5; });
    add("one sample", 10, [](PxtChannel& c) { c.sample_count = 1; });
    add("below one sample", 10, [](PxtChannel& c) { c.sample_count = 0.25; });
    add("no samples", 10, [](PxtChannel& c) { c.sample_count = 0; });
    add("long channel", 4000, [](PxtChannel& c) {
        c.sample_count = 3999;
        c.carrier_shape = Triangle;
        c.carrier_frequency = 333.33;
        c.pitch_mod_shape = Sine;
        c.pitch_mod_frequency = 2.5;
        c.pitch_mod_depth = 100;
    });
    return cases;
}

// "" when equal, else the first differing sample with both values.
std::string sample_difference(const std::vector<uint8_t>& expected,
                              const std::vector<uint8_t>& actual)
{
    if (expected.size() != actual.size())
        return "length: reference " + std::to_string(expected.size()) + ", implementation " +
               std::to_string(actual.size());
    const long i = first_difference(expected, actual);
    if (i < 0)
        return "";
    return "sample " + std::to_string(i) + ": reference " + std::to_string(expected[i]) +
           ", implementation " + std::to_string(actual[i]);
}

// Runs both sides on a buffer with a guard tail, which neither may touch.
std::string compare_channel(const OscillatorTables& tables, const PxtChannel& c, uint32_t length)
{
    constexpr uint32_t guard = 16;
    // Both buffers start with the same filler and are compared whole, so a sample that only one
    // side writes also shows up as a difference.
    std::vector<uint8_t> expected(length + guard, 0xA5), actual(length + guard, 0xA5);
    reference_channel(c, expected.data(), length);
    synthesize_channel(c, tables, actual.data(), length);
    return sample_difference(expected, actual);
}

// A channel line with two fraction digits, which the scanner reads at the
// written value up to the rounding of its sums.
std::string decimal_line(const PxtChannel& c)
{
    std::string line;
    for (int f = 0; f < pxt_channel_field_count; ++f) {
        char number[64];
        // The fields are visited through the table of member pointers, which gives the line its
        // field order.
        std::snprintf(number, sizeof number, "%.2f", c.*pxt_channel_fields[f]);
        line += (f == 0 ? "" : ", ") + std::string(number);
    }
    return line;
}

class DrumSynthReferenceTest : public testing::Test {
protected:
    void SetUp() override { build_oscillator_tables(tables); }

    OscillatorTables tables;
};

TEST_F(DrumSynthReferenceTest, ReferenceRowsMatchTheBuiltTables)
{
    // If the rows differed, every later comparison would fail too; checking them by themselves
    // separates a table error from an arithmetic one.
    for (int s = 0; s < 6; ++s)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(tables.entries[s * 256 + i], rows().rows[s][i])
                << "shape " << s << " entry " << i;
}

TEST_F(DrumSynthReferenceTest, HandPickedChannelsMatchByteForByte)
{
    for (const HandCase& c : hand_picked_channels())
        EXPECT_EQ(compare_channel(tables, c.channel, c.length), "") << c.name;
}

TEST_F(DrumSynthReferenceTest, PseudoRandomChannelsMatchByteForByte)
{
    CaseGenerator generator;
    for (int k = 0; k < 400; ++k) {
        const PxtChannel c = random_channel(generator);
        const uint32_t count = static_cast<uint32_t>(c.sample_count);
        // One buffer in four ends about halfway through the channel, the rest run up to 63 bytes
        // beyond it. The added 1 keeps a short buffer from being empty.
        const uint32_t length = generator.below(4) == 0 ? count / 2 + 1 : count + generator.below(64);
        const std::string difference = compare_channel(tables, c, length);
        ASSERT_EQ(difference, "") << "case " << k << ", length " << length << ": "
                                  << decimal_line(c);
    }
}

TEST_F(DrumSynthReferenceTest, PseudoRandomSoundsMatchLoadPxt)
{
    CaseGenerator generator;
    // Moves the generator to another starting state, so this test does not repeat the channels of
    // the previous one.
    generator.state ^= 0x9E3779B97F4A7C15ULL;
    for (int k = 0; k < 60; ++k) {
        std::string text, channel_lines;
        for (int line = 1; line < pxt_first_channel_line; ++line)
            text += "header\n";
        for (int ch = 0; ch < pxt_channel_count; ++ch)
            channel_lines += decimal_line(random_channel(generator)) + "\n";
        const DrumFile file = pxt_file("reference_sound.pxt", text + channel_lines);

        // Both sides get the numbers exactly as the file reads.
        PxtChannel channels[pxt_channel_count];
        ASSERT_TRUE(read_pxt_channels(file.bytes, file.path, channels).ok);
        const std::vector<uint8_t> expected = reference_sound(channels);
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(load_pxt(file, tables, buffer, size).ok) << "case " << k;
        const std::vector<uint8_t> actual(buffer, buffer + size);
        // The sound belongs to the caller and is freed before the assertion, which would leave the
        // function on a mismatch and leak it.
        std::free(buffer);
        ASSERT_EQ(sample_difference(expected, actual), "") << "case " << k << ":\n"
                                                        << channel_lines;
    }
}

TEST_F(DrumSynthReferenceTest, ShippedSoundsAndSlotsMatchTheReference)
{
    const char* const slot_files[8] = {"96", "97", "98", "99", "9A", "9B", "96", "96"};
    Engine engine;
    DrumFile files[drum_voice_count];
    read_shipped_drum_files(files);
    ASSERT_TRUE(build_drum_bank(engine.drum_voices, tables, files).ok);
    for (int slot = 0; slot < 8; ++slot) {
        const DrumFile file = read_drum_file(std::string("data/Sound/") + slot_files[slot] + ".pxt");
        const std::string& path = file.path;
        PxtChannel channels[pxt_channel_count];
        ASSERT_TRUE(read_pxt_channels(file.bytes, path, channels).ok) << path;
        const std::vector<uint8_t> expected = reference_sound(channels);
        // Two empty sounds would compare as equal, so an empty reference must not pass.
        ASSERT_GT(expected.size(), 0u) << path;

        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(load_pxt(file, tables, buffer, size).ok) << path;
        const std::vector<uint8_t> loaded(buffer, buffer + size);
        std::free(buffer);
        EXPECT_EQ(sample_difference(expected, loaded), "") << path;

        // The same file also went through the bank, so a mismatch here without one above points to
        // how the bank fills its slots.
        const DrumVoice& voice = engine.drum_voices[slot];
        ASSERT_EQ(voice.size, expected.size()) << "slot " << slot;
        const std::vector<uint8_t> banked(voice.buffer, voice.buffer + voice.size);
        EXPECT_EQ(sample_difference(expected, banked), "") << "slot " << slot << " (" << path << ")";
    }
}

}  // namespace
