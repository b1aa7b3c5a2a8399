/*
 * Pins the oscillator tables at chosen entries and by whole-row properties, so that a change in
 * rounding shows up as a wrong integer. The fixture builds the tables anew for each test, and its
 * helpers read them by shape and index. The noise generator is also checked alone, apart from the
 * row made from it.
 */
#include "instruments/oscillators.h"

#include <gtest/gtest.h>

namespace {

class OscillatorTablesTest : public testing::Test {
protected:
    void SetUp() override { build_oscillator_tables(tables); }

    int entry(WaveShape shape, int i) const
    {
        // The rows lie end to end in one array, so an i equal to the row length would read the
        // next shape's first entry.
        return tables.entries[shape * oscillator_table_length + i];
    }

    int count_of(WaveShape shape, int value) const
    {
        int count = 0;
        for (int i = 0; i < oscillator_table_length; ++i)
            count += entry(shape, i) == value;
        return count;
    }

    OscillatorTables tables;
};

TEST(NoiseGeneratorTest, FollowsTheFixedRuleFromSeedZero)
{
    NoiseGenerator generator;
    const uint32_t expected[] = {38, 7719, 21238, 2437};
    for (uint32_t value : expected)
        EXPECT_EQ(next_noise_value(generator), value);
}

TEST_F(OscillatorTablesTest, NoiseRowStartsWithTheGeneratorsSequence)
{
    // The first four are the generator's values above, low byte taken as signed and halved toward
    // zero: 2437 has low byte 133, so -123, giving -61.
    const int expected[] = {19, 19, -5, -61, -52, 10, -41, 14};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(entry(Noise, i), expected[i]) << "entry " << i;
    for (int i = 0; i < oscillator_table_length; ++i) {
        EXPECT_GE(entry(Noise, i), -64);
        EXPECT_LE(entry(Noise, i), 63);
    }
}

TEST_F(OscillatorTablesTest, SineRowIsExactAndAntisymmetric)
{
    // Entry 128: 64 * sin(nearest double to pi) is tiny and positive, so 0.
    const struct { int index, value; } cases[] = {
        {0, 0}, {1, 1}, {2, 3}, {3, 4}, {9, 14}, {57, 63}, {63, 63},
        {64, 64}, {65, 63}, {71, 63}, {128, 0}, {192, -64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(Sine, c.index), c.value) << "entry " << c.index;
    // Holds because fractions are cut toward zero: entry 1 is 1.57 kept as 1, entry 129 is -1.57
    // kept as -1.
    for (int k = 0; k < 128; ++k)
        EXPECT_EQ(entry(Sine, 128 + k), -entry(Sine, k)) << "entry " << 128 + k;
    EXPECT_EQ(count_of(Sine, 64), 1);
}

TEST_F(OscillatorTablesTest, TriangleSawAndSquareRows)
{
    // SawUp climbs one step every two entries: entry 254 is 254 / 2 - 64 = 63.
    const struct { WaveShape shape; int index, value; } cases[] = {
        {Triangle, 0, 0}, {Triangle, 63, 63}, {Triangle, 64, 64}, {Triangle, 128, 0},
        {Triangle, 192, -64}, {Triangle, 193, -63}, {Triangle, 255, -1},
        {SawUp, 0, -64}, {SawUp, 1, -64}, {SawUp, 2, -63}, {SawUp, 254, 63}, {SawUp, 255, 63},
        {SawDown, 0, 64}, {SawDown, 1, 64}, {SawDown, 254, -63}, {SawDown, 255, -63},
        {Square, 0, 64}, {Square, 127, 64}, {Square, 128, -64}, {Square, 255, -64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(c.shape, c.index), c.value) << "shape " << c.shape << " entry " << c.index;
    EXPECT_EQ(count_of(Triangle, 64), 1);
    EXPECT_EQ(count_of(Triangle, -64), 1);
    EXPECT_EQ(count_of(Square, 64), 128);
    EXPECT_EQ(count_of(Square, -64), 128);
    for (int i = 0; i < oscillator_table_length; ++i)
        EXPECT_EQ(entry(SawDown, i), -entry(SawUp, i)) << "entry " << i;
}

}  // namespace
