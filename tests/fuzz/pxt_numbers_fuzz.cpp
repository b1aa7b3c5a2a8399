// The PXT number scanner alone, on any line.
#include "fuzz_check.h"

#include "instruments/pxt_reader.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::vector<double> numbers = scan_numbers(line);
    // Each number takes a byte at least, and a separator before the next.
    FUZZ_CHECK(numbers.size() <= (size + 1) / 2);
    for (double number : numbers)
        FUZZ_CHECK(!(number < 0.0));  // no sign is read; a run of 309 or more digits may give inf or NaN
    return 0;
}
