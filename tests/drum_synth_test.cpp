/*
 * Checks the drum synthesizer against results worked out by hand, from its small arithmetic
 * helpers up to the loading of a complete sound. Tests of whole sounds turn four channels into
 * file text, pass it to load_pxt and inspect the returned buffer; tests of one channel call
 * synthesize_channel on a prefilled buffer, so that bytes it must not touch can be recognised.
 * Channels usually start as the plain square and change a few fields, which keeps the expected
 * samples simple. The synthesis reads the oscillator tables, so the fixture builds them before
 * each of its tests.
 */
#include "instruments/drum_bank.h"
#include "instruments/oscillators.h"
#include "instruments/pxt_synth.h"

#include "support/pxt_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each ordered comparison with NaN is false, so a loop bounded by it never starts and a range
// check must be phrased to reject it.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A channel that holds one sample value, 0 to 255, for its whole length.
PxtChannel constant_channel(double sample_count, int value)
{
    PxtChannel channel = square_channel();
    channel.sample_count = sample_count;
    channel.carrier_frequency = 0;  // holds T(Square, phase)
    // y = (+-64 x amplitude / 64) x 64 / 64: amplitude is |y|, the phase its sign.
    const int y = value - 128;
    // For value 0, y is -128: phase 128 reads -64, and -64 x 128 / 64 = -128, which becomes byte
    // 0. For value 128 the amplitude is 0 and the phase has no effect.
    channel.carrier_phase = y >= 0 ? 0 : 128;
    channel.carrier_amplitude = std::abs(y);
    return channel;
}

// Owns the buffer that load_pxt hands out and frees it even when an assertion leaves the test
// early. It is passed by reference, because a copy would free the same buffer again. After a
// failed load the pointer is still null, which free accepts.
struct LoadedSound {
    Result status;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> samples() const { return {buffer, buffer + size}; }
    ~LoadedSound() { std::free(buffer); }
};

class DrumSynthTest : public testing::Test {
protected:
    void SetUp() override { build_oscillator_tables(tables); }

    // Loads the four channels as the file name would hold them.
    void load_channels(const char* name, const PxtChannel (&channels)[pxt_channel_count],
                       LoadedSound& sound) const
    {
        // The channels go through the text form and the reader, so these tests cover parsing as
        // well as synthesis.
        sound.status = load_pxt(pxt_file(name, pxt_text(channels)), tables, sound.buffer, sound.size);
    }

    OscillatorTables tables;
};

TEST_F(DrumSynthTest, SquareChannelBecomesTwoHalves)
{
    LoadedSound sound;
    // The empty channels have no samples and add nothing. The square makes one cycle in 256
    // samples at y = 64 and then -64, hence bytes 192 and 64.
    load_channels("square.pxt", {square_channel(), {}, {}, {}}, sound);
    ASSERT_TRUE(sound.status.ok) << sound.status.message;
    ASSERT_EQ(sound.size, 256u);
    for (uint32_t i = 0; i < 256; ++i)
        EXPECT_EQ(sound.buffer[i], i < 128 ? 192 : 64) << "sample " << i;
}

TEST_F(DrumSynthTest, EnvelopeRampScalesTheSamples)
{
    PxtChannel ramp = square_channel();
    // The ramp climbs by 64 / 64 = 1 per entry. With 256 samples each sample reads its own entry,
    // and the carrier at 64 makes y = 64 x i / 64 = i.
    ramp.envelope_start = 0;
    ramp.envelope_x1 = 64;
    ramp.envelope_y1 = 64;
    int8_t envelope[envelope_length];
    build_envelope(ramp, envelope);
    LoadedSound sound;
    load_channels("ramp.pxt", {ramp, {}, {}, {}}, sound);
    ASSERT_EQ(sound.size, 256u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(envelope[i], i) << "entry " << i;
        EXPECT_EQ(sound.buffer[i], 128 + i) << "sample " << i;
    }
}

TEST(EnvelopeTest, SegmentsStartFromTheirOwnValuesAndStayInside)
{
    // The value is the entry as stored, a signed byte, so 300 is expected as 44 and 128 as -128.
    struct Check { int entry, value; };
    // In own_starts the slopes are 5, -5 and 9, so the entries before the joints are 45, 5 and 81.
    // In far_points the slope is 100 / 1000 and the first segment fills the whole envelope: entry
    // 255 is 25.5, stored as 25. An infinite x1 makes the slope 0, which leaves the start value
    // everywhere.
    const struct {
        const char* name;
        double start, x1, y1, x2, y2, x3, y3;
        std::vector<Check> checks;
    } cases[] = {
        {"flat", 64, 128, 64, 256, 64, 256, 64, {{0, 64}, {127, 64}, {128, 64}, {255, 64}}},
        {"ramp", 0, 64, 64, 256, 64, 256, 64, {{0, 0}, {1, 1}, {63, 63}, {64, 64}, {255, 64}}},
        // Each segment restarts from its own value, whatever the last one reached.
        {"own_starts", 0, 10, 50, 20, 0, 30, 90,
         {{0, 0}, {9, 45}, {10, 50}, {19, 5}, {20, 0}, {29, 81}, {30, 90}, {31, 89}, {255, 0}}},
        // A point at 0 skips its segment but lends the next its value and position.
        {"first_point_at_zero", 0, 0, 100, 100, 0, 0, 0, {{0, 100}, {99, 1}, {100, 0}, {255, 0}}},
        {"last_segment_only", 0, 0, 0, 0, 0, 0, 64, {{0, 64}, {4, 63}, {255, 0}}},
        // 128 is stored as -128 (and inverts what it scales); 127 stays 127.
        {"wraps", 128, 1, 127, 2, 127, 0, 0, {{0, -128}, {1, 127}, {2, 0}}},
        {"far_points", 0, 1000, 100, 2000, 50, 1e300, 7, {{0, 0}, {15, 1}, {255, 25}}},
        {"infinite_point", 7, infinity, 9, 300, 1, 400, 2, {{0, 7}, {255, 7}}},
        {"nan_points", 5, nan_value, 9, nan_value, 1, nan_value, nan_value, {{0, 0}, {255, 0}}},
        {"huge_values", 1e300, 3, -1e300, 5, 4294967296.0 + 3, 6, 300,
         {{0, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 3}, {6, 44}}},
    };
    for (const auto& c : cases) {
        PxtChannel channel;
        channel.envelope_start = c.start;
        channel.envelope_x1 = c.x1;
        channel.envelope_y1 = c.y1;
        channel.envelope_x2 = c.x2;
        channel.envelope_y2 = c.y2;
        channel.envelope_x3 = c.x3;
        channel.envelope_y3 = c.y3;
        // The 32 extra bytes stand behind the envelope as a guard: points such as 1000 or infinity
        // would lead an unbounded loop into them.
        std::vector<int8_t> entries(envelope_length + 32, 99);
        build_envelope(channel, entries.data());
        for (const Check& check : c.checks)
            EXPECT_EQ(entries[check.entry], check.value) << c.name << " entry " << check.entry;
        for (size_t i = envelope_length; i < entries.size(); ++i)
            ASSERT_EQ(entries[i], 99) << c.name << " wrote past the envelope at " << i;
    }
}

TEST(ChannelOutputTest, WrapsWithoutClamping)
{
    // The expected bytes come from taking 128 off first, then truncating and keeping the low byte:
    // 127.5 gives -0.5 and so 0, while 127 gives -1 and so 255. -130 gives -258, which is 254.
    const struct { double y; int sample; } cases[] = {
        {0, 128}, {0.5, 129}, {-0.5, 128}, {64, 192}, {-64, 64},
        {127.5, 0}, {-130, 254}, {127, 255}, {-128, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(channel_output_sample(c.y), c.sample) << "y = " << c.y;
}

TEST(ChannelOutputTest, TruncatedLowByteFoldsEveryDouble)
{
    // Within 32 bits: truncate toward zero, then modulo 256 into 0-255.
    const struct { double value; int byte; } cases[] = {
        {0, 0}, {255.9, 255}, {256, 0}, {-0.9, 0}, {-1, 255}, {-1.5, 255},
        {-256, 0}, {-257.9, 255}, {2147483647.0, 255}, {-2147483648.0, 0},
        {-2147483647.5, 1}, {4294967296.0 + 5, 5}, {-4294967296.0 - 5, 251},
        {1e300, 0}, {-1e300, 0}, {infinity, 0}, {-infinity, 0}, {nan_value, 0},
    };
    // Converting a double that does not fit the integer type is undefined in C++, so such values
    // need a defined answer. Finite ones keep their true remainder: -4294967301 leaves 251, and
    // 1e300 is a multiple of 256. Infinities and NaN have none and count as 0.
    for (const auto& c : cases)
        EXPECT_EQ(truncated_low_byte(c.value), c.byte) << "value " << c.value;
}

TEST(ChannelSumTest, ClampsAfterEachChannel)
{
    // The result is channel + sum - 128, held within 0 to 255. 200 + 183 lands exactly on 255 and
    // 100 + 28 exactly on 0, the last values before the clamp acts.
    const struct { int channel, sum, result; } cases[] = {
        {60, 70, 2}, {0, 100, 0}, {255, 255, 255}, {200, 128, 200},
        {100, 28, 0}, {129, 0, 1}, {255, 128, 255}, {200, 183, 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(add_channel_sample(c.channel, c.sum), c.result) << c.channel << " + " << c.sum;
}

TEST_F(DrumSynthTest, ChannelOrderMattersToTheSum)
{
    // The sum starts at 128. For 255, 255, 0 it goes to 255, is clamped at 255 and drops to 127;
    // for 0, 255, 255 it goes to 0, 127 and 254. Adding everything first and clamping once would
    // make both the same.
    const struct { const char* name; int values[3]; int result; } cases[] = {
        {"order_255_255_0.pxt", {255, 255, 0}, 127},
        {"order_0_255_255.pxt", {0, 255, 255}, 254},
    };
    for (const auto& c : cases) {
        LoadedSound sound;
        load_channels(c.name,
                      {constant_channel(10, c.values[0]), constant_channel(10, c.values[1]),
                       constant_channel(10, c.values[2]), {}},
                      sound);
        ASSERT_EQ(sound.size, 10u) << c.name;
        EXPECT_EQ(sound.samples(), std::vector<uint8_t>(10, c.result)) << c.name;
    }
}

TEST_F(DrumSynthTest, ChannelShorterThanTheSoundLeavesTheRest)
{
    LoadedSound sound;
    load_channels("short.pxt", {constant_channel(200, 128), constant_channel(100, 255), {}, {}},
                  sound);
    // The longer channel sets the size, although it is silent. Past its own 100 samples the second
    // channel must not disturb the sum.
    ASSERT_EQ(sound.size, 200u);
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(sound.buffer[i], i < 100 ? 255 : 128) << "sample " << i;

    // synthesize_channel writes below both its sample_count and the length, only.
    const struct { double sample_count; uint32_t length; size_t written; } cases[] = {
        {100, 200, 100}, {100, 50, 50}, {0, 50, 0}, {-5, 50, 0}, {2.5, 50, 3}, {nan_value, 50, 0},
    };
    for (const auto& c : cases) {
        // Filled with 7, which the channel's constant 255 can't be mistaken for, and longer than
        // every length used, so both missing and surplus writes show.
        std::vector<uint8_t> out(210, 7);
        synthesize_channel(constant_channel(c.sample_count, 255), tables, out.data(), c.length);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < c.written ? 255 : 7)
                << "count " << c.sample_count << " length " << c.length << " position " << i;
    }
}

TEST_F(DrumSynthTest, PitchModulatorBendsTheCarrierStep)
{
    // A rising saw over 256 samples steps one entry per sample, so each
    // sample shows the entry it read: SawUp[index] + 128.
    const struct {
        const char* name;
        double carrier_frequency, depth, mod_phase;
        // Gives the table entry that sample j should read. Depth 64 makes the step 3 or 1/2,
        // depending on the modulator's sign. In negative_step the phase is -127j/128 truncated
        // toward zero: j = 1 still reads entry 0, and j = 2 reads entry 255.
        std::function<int(int)> index;
    } cases[] = {
        {"no_depth", 1, 0, 0, [](int j) { return j; }},
        {"plus_64_triples", 1, 64, 0, [](int j) { return 3 * j % 256; }},
        {"minus_64_halves", 1, 64, 128, [](int j) { return j / 2; }},
        {"held_carrier", 0, 64, 0, [](int) { return 32; }},
        // Depth above 128 turns the step negative (-127/128 per sample):
        // the phase folds back into 0-255.
        {"negative_step", 1, 255, 128, [](int j) { return (256 - 127 * j / 128 % 256) % 256; }},
    };
    for (const auto& c : cases) {
        PxtChannel channel = square_channel();
        channel.carrier_shape = SawUp;
        channel.carrier_frequency = c.carrier_frequency;
        // The held carrier starts at entry 32 rather than 0, so a start phase that was ignored
        // would be noticed.
        channel.carrier_phase = c.carrier_frequency == 0 ? 32 : 0;
        channel.pitch_mod_shape = Square;  // held at +64 (phase 0) or -64 (phase 128)
        channel.pitch_mod_depth = c.depth;
        channel.pitch_mod_phase = c.mod_phase;
        std::vector<uint8_t> out(256);
        synthesize_channel(channel, tables, out.data(), 256);
        for (int j = 0; j < 256; ++j)
            ASSERT_EQ(out[j], tables.entries[SawUp * 256 + c.index(j)] + 128)
                << c.name << " sample " << j;
    }
}

TEST_F(DrumSynthTest, VolumeModulatorScalesAroundUnity)
{
    // The gain is the modulator's entry x depth / 64 + 64. Depth 64 at phase 0 gives 128, which
    // doubles the square's 64 to y = 128.
    const struct { double depth, phase; int first_sample; } cases[] = {
        {0, 0, 192},    // unity gain: the plain square
        {64, 0, 0},     // gain 128: y = 128 wraps to 0
        {64, 128, 128}, // gain 0: silence
        {32, 128, 160}, // gain 32: half
    };
    for (const auto& c : cases) {
        PxtChannel channel = square_channel();
        channel.volume_mod_shape = Square;
        channel.volume_mod_depth = c.depth;
        channel.volume_mod_phase = c.phase;
        // One sample is enough, as it reads the modulator at its starting phase; the length of 1
        // cuts the longer channel short.
        uint8_t out[1];
        synthesize_channel(channel, tables, out, 1);
        EXPECT_EQ(out[0], c.first_sample) << "depth " << c.depth << " phase " << c.phase;
    }
}

TEST_F(DrumSynthTest, ShapesOutsideTheSixRowsReadSilence)
{
    // A null row stands for a shape outside the table, which must still yield 256 readable
    // entries, all of them 0.
    const struct { double shape; const int8_t* row; } cases[] = {
        {0, &tables.entries[0]},
        {-0.5, &tables.entries[0]},  // truncates to 0
        {5.99, &tables.entries[Noise * 256]},
        {6, nullptr}, {6.5, nullptr}, {255, nullptr}, {-1, nullptr},
        {1e300, nullptr}, {-infinity, nullptr}, {nan_value, nullptr},
    };
    for (const auto& c : cases) {
        const int8_t* row = oscillator_row(tables, c.shape);
        if (c.row != nullptr) {
            EXPECT_EQ(row, c.row) << "shape " << c.shape;
            continue;
        }
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(row[i], 0) << "shape " << c.shape << " entry " << i;
    }
    // A silent carrier gives silence; a silent modulator leaves the carrier alone.
    PxtChannel channel = square_channel();
    // With carrier entries of 0, y is 0 throughout and each sample is 128.
    channel.carrier_shape = 6;
    std::vector<uint8_t> out(256);
    synthesize_channel(channel, tables, out.data(), 256);
    EXPECT_EQ(out, std::vector<uint8_t>(256, 128));
    // Starts over from the plain square, so that only the modulators are out of range. Their zeros
    // leave the gain at 64 and the step unchanged in spite of the depths.
    channel = square_channel();
    channel.pitch_mod_shape = 9;
    channel.pitch_mod_depth = 64;
    channel.volume_mod_shape = 9;
    channel.volume_mod_depth = 64;
    synthesize_channel(channel, tables, out.data(), 256);
    for (int j = 0; j < 256; ++j)
        ASSERT_EQ(out[j], j < 128 ? 192 : 64) << "sample " << j;
}

TEST_F(DrumSynthTest, HostileFieldsStayInBounds)
{
    // Values with no integer equivalent, or one outside 32 bits on either side.
    const double values[] = {nan_value, infinity, -infinity, 1e300, -1e300,
                             4294967296.0 * 3 + 0.5, -2147483649.0};
    for (int f = 0; f < pxt_channel_field_count; ++f) {
        for (double value : values) {
            PxtChannel channel = square_channel();
            // Modulation is switched on so that a bad phase or frequency actually reaches the
            // carrier's step and the table index.
            channel.pitch_mod_depth = 200;
            channel.pitch_mod_frequency = 3;
            channel.volume_mod_frequency = 5;
            channel.*pxt_channel_fields[f] = value;
            std::vector<uint8_t> out(64 + 16, 7);
            // The samples themselves are not checked, only that the call ends and stays within 64
            // bytes, even when sample_count is infinite or 1e300.
            synthesize_channel(channel, tables, out.data(), 64);
            for (size_t i = 64; i < out.size(); ++i)
                ASSERT_EQ(out[i], 7) << "field " << f << " = " << value;
        }
    }
}

TEST_F(DrumSynthTest, LoadPxtStatuses)
{
    const struct {
        const char* name;
        std::string text;
        // A failed load must leave size as it was, so the failing cases expect the 77 it is set to
        // beforehand.
        FailureKind kind;  // none: a sound
        uint32_t size;
    } cases[] = {
        {"wrong line count", "1 2 3\n", FailureKind::no_sound, 77},
        {"empty sound", pxt_text({{}, {}, {}, {}}), FailureKind::none, 0},
        // Lengths a 32-bit size cannot hold are sounds that cannot be made.
        {"2^32 samples", pxt_text({{}, constant_channel(4294967296.0, 1), {}, {}}), FailureKind::memory, 77},
        {"1e300 samples", pxt_text({constant_channel(1e300, 1), {}, {}, {}}), FailureKind::memory, 77},
        // Refused before any allocation: under overcommit, one of 4 GiB
        // would succeed and filling it would take the memory.
        {"2^32 - 1 samples", pxt_text({constant_channel(4294967295.0, 1), {}, {}, {}}), FailureKind::memory, 77},
        {"one past the bound", pxt_text({{}, {}, constant_channel(pxt_most_samples + 1.0, 1), {}}),
         FailureKind::memory, 77},
    };
    for (const auto& c : cases) {
        uint8_t* buffer = nullptr;
        uint32_t size = 77;
        const Result loaded = load_pxt(pxt_file("sound.pxt", c.text), tables, buffer, size);
        EXPECT_EQ(loaded.ok, c.kind == FailureKind::none) << c.name;
        EXPECT_EQ(loaded.kind, c.kind) << c.name;
        if (c.kind == FailureKind::memory) {  // the work buffers, never the sound itself
            EXPECT_EQ(loaded.message, "Couldn't allocate memory to make the sound of sound.pxt") << c.name;
        }
        EXPECT_EQ(size, c.size) << c.name;
        // An empty sound still gets a buffer: the pointer, not the size, tells a sound from a
        // failure.
        EXPECT_EQ(buffer != nullptr, loaded.ok) << c.name;
        std::free(buffer);
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Address space current use plus a margin: malloc fails above it.
void limit_address_space(rlim_t margin)
{
    // The first number in statm is the process's total virtual size in pages.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    // The exit codes 3 and 4 tell a failed setup apart from the 2 that the test uses for a wrong
    // result.
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
        std::exit(3);
    std::fclose(statm);
    rlimit limit{};
    // Reads the current limits first, so that only the soft limit changes and the hard limit is
    // passed back as it was.
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + margin;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::exit(4);
}

// The margin of 8 MiB is less than a single one of the buffers needed. The load must then report a
// memory failure, leaving buffer and size untouched, instead of ending the process.
TEST_F(DrumSynthTest, SoundTooLargeToAllocateFailsQuietly)
{
    // Prepared before the child process starts, so the text and its parsing input need no memory
    // under the limit.
    const DrumFile file =
        pxt_file("no_memory.pxt", pxt_text({constant_channel(pxt_most_samples, 1), {}, {}, {}}));
    // In a child process, whose address space alone is limited: the longest
    // sound there may be needs three buffers of 16 MiB.
    EXPECT_EXIT(
        {
            limit_address_space(8 << 20);
            uint8_t* buffer = nullptr;
            uint32_t size = 77;
            const Result status = load_pxt(file, tables, buffer, size);
            std::exit(status.kind == FailureKind::memory && buffer == nullptr && size == 77 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}
#endif  // AddressSanitizer reserves address space of its own and aborts instead

}  // namespace
