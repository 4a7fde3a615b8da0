/*
 * Builds digest values from raw bytes or hexadecimal text and turns them back into text or a
 * hash-table key. Both factories check the length before anything else, so a value handed out
 * holds 16 or 32 bytes, and the hash can read eight of them without a check.
 */
#include "platform/DigestValue.h"

#include "platform/HexText.h"

#include <algorithm>
#include <cstring>

namespace geminor::platform {

std::optional<DigestValue> DigestValue::fromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != md5Size && bytes.size() != sha256Size)
        return std::nullopt;
    DigestValue digest;
    std::copy(bytes.begin(), bytes.end(), digest.bytes_.begin());
    digest.size_ = static_cast<std::uint8_t>(bytes.size());
    return digest;
}

std::optional<DigestValue> DigestValue::fromHex(std::string_view text)
{
    if (text.size() != 2 * md5Size && text.size() != 2 * sha256Size)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    DigestValue digest;
    digest.size_ = static_cast<std::uint8_t>(text.size() / 2);
    for (std::size_t i = 0; i < digest.size_; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit is the high half: "a7" gives 10 and 7, so 10 << 4 | 7 = 167.
        digest.bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

std::string DigestValue::hex() const { return hexText(bytes()); }

}  // namespace geminor::platform

std::size_t std::hash<geminor::platform::DigestValue>::operator()(
    const geminor::platform::DigestValue& digest) const noexcept
{
    // The bytes of a digest are already evenly spread: the first eight serve.
    std::uint64_t word = 0;
    // Copied rather than read through a cast, as the byte array need not be aligned for a 64-bit
    // word.
    std::memcpy(&word, digest.bytes().data(), sizeof word);
    return static_cast<std::size_t>(word);
}
