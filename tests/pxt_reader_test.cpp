/*
 * Checks the PXT reader from the bottom up: text to numbers, bytes to lines, then a whole file to
 * channel structures. Each test builds its input as text in memory, and the line and channel
 * readers get it through text_bytes. Cases sit in tables that pair an input with its exact
 * outcome, so a new case is usually one new row. The channel tests rely on the line rules tested
 * before them, since a file is first judged by its number of lines.
 */
#include "instruments/pxt_reader.h"

#include "support/pxt_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScanNumbersTest, ReadsNumbersByItsOwnWeightingRule)
{
    // The sums follow the weights in the row comments. In 1.2.3 the 2 and the 3 each count as a
    // lone fraction digit, so the result is 1 + 0.02 + 0.03 = 1.05.
    const struct {
        // A std::string rather than a char pointer, so that the zero byte row can give its length
        // of 6; without it the text would stop at "1 2" and prove nothing.
        std::string line;
        std::vector<double> numbers;
    } cases[] = {
        {"12.34", {12.34}},
        {"0.25", {0.25}},
        {"1000", {1000}},
        {"100.00", {100}},
        {"0.5", {0.05}},     // a lone fraction digit weighs 1/100
        {"12.5", {12.05}},
        {"1.234", {3.34}},   // fraction digits weigh 1, 1/10, 1/100
        {"0.1234", {2.34}},  // the fourth digit from the end adds nothing
        {"1.2.3", {1.05}},   // later points change nothing
        {".5", {0.05}},
        {"5.", {5}},
        {"a . b", {0}},      // a lone point is a number
        {"-3", {3}},         // signs separate
        {"+7", {7}},
        {"1e5", {1, 5}},
        {"1,2", {1, 2}},
        {"1 2", {1, 2}},
        {"1\r", {1}},
        {"1\xC3\xA9" "2", {1, 2}},  // bytes above 127 separate
        {std::string("1 2\0 3", 6), {1, 2}},  // a zero byte ends the line
        {"", {}},
        {" ,;-+e\t\r", {}},
    };
    for (const auto& c : cases) {
        const std::vector<double> numbers = scan_numbers(c.line);
        // Stops the test on a wrong count, because the loop below indexes both vectors by the same
        // i.
        ASSERT_EQ(numbers.size(), c.numbers.size()) << "line \"" << c.line << "\"";
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_DOUBLE_EQ(numbers[i], c.numbers[i]) << "line \"" << c.line << "\" number " << i;
    }
}

// Compares with EXPECT_EQ because EXPECT_DOUBLE_EQ allows a few steps of rounding and would accept
// plain 0.29 too.
TEST(ScanNumbersTest, AddsFractionDigitsInTheirOwnOrder)
{
    // 0.2 + 0.09, one step above the double nearest 0.29.
    EXPECT_EQ(scan_numbers("0.29").at(0), 0.29000000000000004);
}

// A feed closes a line and does not open another: "a\nb\n" is two lines, and only a second feed at
// the end adds an empty third.
TEST(ReadLinesTest, LineFeedsEndLines)
{
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {}},
        {"one_feed", "\n", {""}},
        {"no_last_feed", "a\nb", {"a", "b"}},
        {"last_feed", "a\nb\n", {"a", "b"}},
        {"two_last_feeds", "a\nb\n\n", {"a", "b", ""}},
        {"blank_between", "a\n\nb", {"a", "", "b"}},
        {"crlf", "a\r\nb\r\n", {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_lines(text_bytes(c.text)), c.lines) << c.name;
}

// Each line holds the 21 numbers 0 to 20, a valid channel line wherever it lands, so only the line
// count can make the text fail. With last_feed false just the final feed is left out.
std::string numbered_lines(int count, bool last_feed = true)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20" +
                std::string(i < count || last_feed ? "\n" : "");
    return text;
}

// The 93 case adds a bare feed to 92 complete lines, which makes an empty extra line. A wrong
// count is no_sound, unlike the data failure for a bad channel line.
TEST(ReadPxtChannelsTest, NeedsExactlyNinetyTwoLines)
{
    const struct {
        const char* name;
        std::string text;
        FailureKind kind;  // none: read
    } cases[] = {
        {"91", numbered_lines(91), FailureKind::no_sound},
        {"92", numbered_lines(92), FailureKind::none},
        {"92_no_last_feed", numbered_lines(92, false), FailureKind::none},
        {"93", numbered_lines(92) + "\n", FailureKind::no_sound},
        {"0", "", FailureKind::no_sound},
    };
    for (const auto& c : cases) {
        PxtChannel channels[pxt_channel_count];
        const Result read = read_pxt_channels(text_bytes(c.text), "count.pxt", channels);
        EXPECT_EQ(read.ok, c.kind == FailureKind::none) << c.name << " lines";
        EXPECT_EQ(read.kind, c.kind) << c.name << " lines";
    }
}

TEST(ReadPxtChannelsTest, FillsFieldsInFileOrder)
{
    std::string text;
    // Lines count from 1, so this fills those before the first channel line. They hold numbers on
    // purpose: reading them would shift the fields.
    for (int i = 1; i < pxt_first_channel_line; ++i)
        text += "not read: 1 2 3\n";
    for (int k = 0; k < pxt_channel_count; ++k) {
        // k * 100 + f differs for each channel and field, so a swapped pair shows up.
        for (int f = 0; f < pxt_channel_field_count; ++f)
            text += std::to_string(k * 100 + f) + (f + 1 < pxt_channel_field_count ? "," : "\n");
    }
    PxtChannel channels[pxt_channel_count];
    ASSERT_TRUE(read_pxt_channels(text_bytes(text), "order.pxt", channels).ok);
    for (int k = 0; k < pxt_channel_count; ++k)
        for (int f = 0; f < pxt_channel_field_count; ++f)
            EXPECT_EQ(channels[k].*pxt_channel_fields[f], k * 100 + f) << "channel " << k << " field " << f;
    // The loop above goes through pxt_channel_fields, so a wrong order in that table could pass
    // it. These two name the members: 201 is channel 2, field 1, and 320 is channel 3, field 20.
    EXPECT_EQ(channels[2].sample_count, 201);
    EXPECT_EQ(channels[3].envelope_y3, 320);
}

TEST(ReadPxtChannelsTest, AChannelLineWithoutTwentyOneNumbersIsRefusedWithAMessage)
{
    const std::string full = "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20";
    const std::string twenty = "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19";
    const std::string twenty_two = full + " 21";
    const struct {
        const char* name;
        std::string lines[pxt_channel_count];
        // Channels count from 0 in the message. In first_fault_wins channel 3 is bad as well, but
        // channel 1 is reported.
        const char* channel;
        const char* count;
    } cases[] = {
        {"third_20", {full, full, twenty, full}, "2", "20"},
        {"first_22", {twenty_two, full, full, full}, "0", "22"},
        {"first_fault_wins", {full, twenty, full, "%s%n"}, "1", "20"},
        {"empty_line", {full, full, full, ""}, "3", "0"},
    };
    for (const auto& c : cases) {
        // 88 filler lines and the 4 channel lines make 92, so the count check passes and the
        // channel lines themselves are judged.
        std::string text = numbered_lines(88);
        for (const std::string& line : c.lines)
            text += line + "\n";
        // The %s stays in the path as it is: the message must repeat the path literally, not treat
        // it as a format.
        const std::string path = std::string("props_%s_") + c.name + ".pxt";
        PxtChannel channels[pxt_channel_count];
        const Result read = read_pxt_channels(text_bytes(text), path, channels);
        EXPECT_FALSE(read.ok) << c.name;
        EXPECT_EQ(read.kind, FailureKind::data) << c.name;
        EXPECT_EQ(read.message, "PXT: " + path + "\nChannel: " + c.channel +
                               "\nInvalid amount of properties: " + c.count)
            << c.name;
    }
}

}  // namespace
