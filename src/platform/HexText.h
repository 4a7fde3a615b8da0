#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace geminor::platform {

// Bytes as lower-case hexadecimal, two digits a byte.
std::string hexText(std::span<const std::uint8_t> bytes);

}  // namespace geminor::platform
