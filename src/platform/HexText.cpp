/*
 * Writes the high four bits of each byte before the low four, so 0x0a becomes "0a", keeping the
 * leading zero.
 */
#include "platform/HexText.h"

namespace geminor::platform {

std::string hexText(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

}  // namespace geminor::platform
