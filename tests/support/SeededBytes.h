#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace geminor::testing {

// `count` bytes from a small generator seeded with `seed`: the same bytes for
// the same seed, other bytes for another.
inline std::string seededBytes(std::size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace geminor::testing
