#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace geminor::platform {

// A finished digest as its bytes: 16 for MD5, 32 for SHA-256. It becomes text
// (lower-case hexadecimal) only where it leaves the program: a database
// column, a wire form, a log line. Plain value, no allocation.
class DigestValue {
public:
    static constexpr std::size_t md5Size = 16;
    static constexpr std::size_t sha256Size = 32;

    // None unless `bytes` holds 16 or 32 bytes.
    static std::optional<DigestValue> fromBytes(std::span<const std::uint8_t> bytes);
    // None unless `text` is 32 or 64 lower-case hexadecimal digits: the only
    // form this program ever writes.
    static std::optional<DigestValue> fromHex(std::string_view text);

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
    std::size_t size() const { return size_; }
    // Lower-case hexadecimal, two digits a byte.
    std::string hex() const;

    friend bool operator==(const DigestValue&, const DigestValue&) = default;
    friend auto operator<=>(const DigestValue&, const DigestValue&) = default;

private:
    DigestValue() = default;

    std::array<std::uint8_t, sha256Size> bytes_{};  // zero beyond size_, so that comparison sees only the digest
    std::uint8_t size_ = 0;
};

}  // namespace geminor::platform

template <>
struct std::hash<geminor::platform::DigestValue> {
    std::size_t operator()(const geminor::platform::DigestValue& digest) const noexcept;
};
