#pragma once

#include <cstdint>
#include <string_view>

namespace geminor {

// What one hash of one file is. The name is stored in asset_paths.verify_method,
// written in log lines and sent to NAS agents.
enum class HashKind : std::uint8_t { head = 0, tail = 1, middle = 2, md5 = 3, sha256 = 4 };

constexpr std::string_view hashKindName(HashKind kind)
{
    switch (kind) {
    case HashKind::head: return "head";
    case HashKind::tail: return "tail";
    case HashKind::middle: return "middle";
    case HashKind::md5: return "md5";
    case HashKind::sha256: return "sha256";
    }
    return "";
}

}  // namespace geminor
