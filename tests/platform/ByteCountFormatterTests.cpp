/*
 * Pins the exact text for byte counts in decimal units, stepping by 1,000, and in binary units,
 * stepping by 1,024, with tables of values close to rounding and unit limits.
 */
#include <gtest/gtest.h>

#include "platform/ByteCountFormatter.h"

namespace geminor::platform {

TEST(ByteCountFormatter, WritesDecimalUnitsInFileStyle)
{
    // KB shows no decimals, MB at most one, GB and TB at most two. Rounding can carry into the
    // next unit: 999'960'000 is 999.96 MB, which rounds to 1,000.0 and so reads "1 GB".
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},  // rounds up to 1,000 KB, so the next unit
        {1'250'000, "1.3 MB"},
        {12'000'000, "12 MB"},
        {999'960'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {3'500'000'000, "3.5 GB"},
        {999'996'000'000, "1 TB"},
        {2'000'000'000'000, "2 TB"},
        {1'234'000'000'000'000, "1,234 TB"},
        {18'446'744'073'709'551'615ULL, "18,446,744.07 TB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ByteCountFormatter::string(c.bytes), c.text);
    }
}

TEST(ByteCountFormatter, WritesBinaryUnitsForTheMinimumSizeSetting)
{
    // 1'000 is less than one unit of 1,024, so it stays in bytes.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1'000, "1,000 bytes"},
        {1'024, "1 KB"},
        {102'400, "100 KB"},
        {1'048'575, "1 MB"},  // rounds up to 1,024 KB, past 1,000 of a unit
        {1'572'864, "1.5 MB"},
        {10'485'760, "10 MB"},
        {1'073'741'824, "1 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ByteCountFormatter::binaryString(c.bytes), c.text);
    }
}

}  // namespace geminor::platform
