/*
 * Turns a byte count into short text by choosing a unit from a table and rounding to that unit's
 * decimals. Both public functions share one path and differ only in the table they pass. Counts
 * below the first unit stay in bytes; larger ones go to the first unit whose rounded value stays
 * under 1,000.
 */
#include "platform/ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace geminor::platform {

namespace {

struct Unit {
    const char* name;
    double size;
    int decimals;
};

using Units = std::array<Unit, 4>;

// Sizes must ascend: the first entry also sets where plain bytes end, and the last takes whatever
// is left.
constexpr Units decimalUnits = {{
    {"KB", 1e3, 0},
    {"MB", 1e6, 1},
    {"GB", 1e9, 2},
    {"TB", 1e12, 2},
}};

constexpr Units binaryUnits = {{
    {"KB", 1024.0, 0},
    {"MB", 1024.0 * 1024.0, 1},
    {"GB", 1024.0 * 1024.0 * 1024.0, 2},
    {"TB", 1024.0 * 1024.0 * 1024.0 * 1024.0, 2},
}};

std::string grouped(std::uint64_t whole)
{
    const std::string digits = std::to_string(whole);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: "1234567" gets one before the
        // 2 and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// `value` rounded to `decimals` places, trailing zeros and a bare point
// dropped; the whole part grouped by thousands.
std::string decimal(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    // Rounding before the split lets a carry reach the whole part: 1.999 with two decimals becomes
    // 200, so "2".
    const auto scaled = static_cast<std::uint64_t>(std::llround(value * scale));
    const auto factor = static_cast<std::uint64_t>(scale);
    std::string text = grouped(scaled / factor);
    if (decimals == 0)
        return text;
    std::string fraction = std::to_string(scaled % factor);
    // Restores leading zeros lost as a number: 1.05 leaves 5, padded to "05".
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    if (!fraction.empty())
        text += "." + fraction;
    return text;
}

double rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string formatted(std::uint64_t bytes, const Units& units)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes == 1)
        return "1 byte";
    if (static_cast<double>(bytes) < units[0].size)
        return grouped(bytes) + " bytes";
    for (std::size_t index = 0; index < units.size(); ++index) {
        const Unit& unit = units[index];
        const double value = static_cast<double>(bytes) / unit.size;
        // Binary units also move up at 1,000, not 1,024: 1,024,000 bytes are 1,000 KB, so they
        // read "1 MB".
        if (index + 1 < units.size() && rounded(value, unit.decimals) >= 1000)
            continue;
        return decimal(value, unit.decimals) + " " + unit.name;
    }
    return {};  // not reached: terabytes take every larger count
}

}  // namespace

std::string ByteCountFormatter::string(std::uint64_t bytes)
{
    return formatted(bytes, decimalUnits);
}

std::string ByteCountFormatter::binaryString(std::uint64_t bytes)
{
    return formatted(bytes, binaryUnits);
}

}  // namespace geminor::platform
