// The waveform bank tool: it must rebuild the shipped data/Wave100.dat byte
// for byte, the indices that composers count on must hold their shapes, and
// a faulty description must be refused with its line.
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const std::string source_dir = ZEMBROL_SOURCE_DIR;

int sample(const std::string& bank, int waveform, int index)
{
    return static_cast<int8_t>(bank[waveform * 256 + index]);
}

TEST(WaveformTool, RebuildsTheShippedBankByteForByte)
{
    ScratchDir dir;
    const std::string output = dir.file("Wave100.dat");
    const CommandRun run = run_command(
        {program_path("make_waveforms"), source_dir + "/tools/waveforms/waveforms.txt", output});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string built = read_text(output);
    const std::string shipped = read_text(source_dir + "/data/Wave100.dat");
    ASSERT_EQ(built.size(), 25600u);
    const long at = first_difference(built, shipped);
    EXPECT_EQ(at, -1) << "first difference in waveform " << at / 256 << ", sample " << at % 256
                      << "; rebuild with: make_waveforms tools/waveforms/waveforms.txt data/Wave100.dat";
}

TEST(WaveformTool, FixedIndicesHoldTheirShapes)
{
    const std::string bank = read_text(source_dir + "/data/Wave100.dat");
    ASSERT_EQ(bank.size(), 25600u);
    // 0 sine and 1 triangle: start at 0, peak a quarter in, odd symmetry.
    for (int waveform : {0, 1}) {
        EXPECT_EQ(sample(bank, waveform, 0), 0);
        EXPECT_EQ(sample(bank, waveform, 64), 120);
        EXPECT_EQ(sample(bank, waveform, 192), -120);
        for (int i = 1; i < 256; ++i)
            ASSERT_EQ(sample(bank, waveform, i), -sample(bank, waveform, 256 - i)) << waveform << " at " << i;
    }
    // 2 saw up climbs within each half and drops at the middle; 3 is its mirror.
    for (int i = 0; i < 256; ++i) {
        if (i != 0 && i != 128) {
            ASSERT_GE(sample(bank, 2, i), sample(bank, 2, i - 1)) << "at " << i;
        }
        ASSERT_EQ(sample(bank, 3, i), -sample(bank, 2, i)) << "at " << i;
    }
    EXPECT_EQ(sample(bank, 2, 0), 0);
    EXPECT_GE(sample(bank, 2, 127), 118);
    EXPECT_EQ(sample(bank, 2, 128), -120);
    // 4 square and the pulses 5 and 6: two levels, high for the first part.
    const struct { int waveform; int high_samples; } pulses[] = {{4, 128}, {5, 64}, {6, 32}};
    for (const auto& pulse : pulses) {
        const int high = sample(bank, pulse.waveform, 0);
        const int low = sample(bank, pulse.waveform, 255);
        EXPECT_EQ(high, 120) << pulse.waveform;
        EXPECT_LT(low, 0) << pulse.waveform;
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(sample(bank, pulse.waveform, i), i < pulse.high_samples ? high : low)
                << pulse.waveform << " at " << i;
    }
}

TEST(WaveformTool, RefusesFaultyDescriptionsWithTheirLine)
{
    const struct { const char* text; const char* message; } cases[] = {
        {"0 a = sine\n1 b = sine\n2 c = sawtooth\n", ":3: unknown shape 'sawtooth'"},
        {"0 a = sine\n\n# comment\n2 b = sine\n", ":4: index 2 where 1 comes next"},
        {"0 a = partials 1.5:1\n", ":1: partials: harmonic numbers must be whole"},
        {"0 a = sine\n1 a = sine\n", ":2: name 'a' is used twice"},
        {"0 a = sine | warp 2\n", ":1: unknown effect 'warp'"},
        {"0 a = pulse 100\n", ":1: pulse: width must lie between 0 and 100"},
        // A bank with a hole in it would shift every later index.
        {"0 a = sine\n1 b = square\n", ":2: the description ends after 2 waveforms"},
    };
    ScratchDir dir;
    const std::string description = dir.file("waveforms.txt");
    for (const auto& entry : cases) {
        write_text(description, entry.text);
        const CommandRun run =
            run_command({program_path("make_waveforms"), description, dir.file("bank.dat")});
        EXPECT_EQ(run.status, 1) << entry.text;
        EXPECT_NE(run.err.find(description + entry.message), std::string::npos)
            << "got: " << run.err;
    }
}

}  // namespace
