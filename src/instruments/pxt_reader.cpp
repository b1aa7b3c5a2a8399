#include "instruments/pxt_reader.h"

#include <algorithm>
#include <cmath>

std::vector<std::string> read_lines(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> lines;
    // Bytes as they are: the line feed alone ends a line on every platform.
    std::string line;
    bool line_open = false;
    for (const uint8_t byte : bytes) {
        if (byte == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            line.clear();
            line_open = false;
        } else {
            line.push_back(static_cast<char>(byte));
            line_open = true;
        }
    }
    if (line_open)
        lines.push_back(std::move(line));
    return lines;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<double> scan_numbers(const std::string& line)
{
    std::vector<double> numbers;
    double value = 0.0;
    bool in_number = false;
    bool in_fraction = false;
    const size_t end = std::min(line.size(), line.find('\0'));
    size_t i = 0;
    while (i < end) {
        const char c = line[i];
        if (!is_digit(c) && c != '.') {
            if (in_number) {
                numbers.push_back(value);
                in_number = false;
            }
            ++i;
            continue;
        }
        if (!in_number) {
            in_number = true;
            value = 0.0;
            in_fraction = c == '.';
        }
        if (c == '.') {
            in_fraction = true;
            ++i;
            continue;
        }
        // Each digit is weighted by its distance from the end of its own run
        // of digits; in a fraction that makes the last digit weigh 1/100
        // whatever the run's length, and drops digits four or more from it.
        size_t run_end = i;
        while (run_end < end && is_digit(line[run_end]))
            ++run_end;
        for (; i < run_end; ++i) {
            const double d = line[i] - '0';
            const double n = static_cast<double>(run_end - i);
            if (!in_fraction)
                value = std::pow(10.0, n - 1.0) * d + value;
            else if (n <= 3.0)
                value = d * (1.0 / std::pow(10.0, 3.0 - n)) + value;
        }
    }
    if (in_number)
        numbers.push_back(value);
    return numbers;
}

Result read_pxt_channels(const std::vector<uint8_t>& bytes, const std::string& path,
                         PxtChannel channels[pxt_channel_count])
{
    const std::vector<std::string> lines = read_lines(bytes);
    // The path is data, never a format: any length, any characters.
    if (lines.size() != pxt_line_count)
        return failure(path + " has " + std::to_string(lines.size()) + " lines, not 92",
                       FailureKind::no_sound);

    for (int k = 0; k < pxt_channel_count; ++k) {
        const std::vector<double> numbers = scan_numbers(lines[pxt_first_channel_line - 1 + k]);
        if (numbers.size() != pxt_channel_field_count)
            return failure("PXT: " + path + "\nChannel: " + std::to_string(k) +
                               "\nInvalid amount of properties: " + std::to_string(numbers.size()),
                           FailureKind::data);
        for (int f = 0; f < pxt_channel_field_count; ++f)
            channels[k].*pxt_channel_fields[f] = numbers[f];
    }
    return success();
}
