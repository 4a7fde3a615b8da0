#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace geminor::platform {

// Bytes from the system's random generator (getrandom); aborts if the kernel
// cannot supply them, which only happens on a broken system.
std::vector<std::uint8_t> randomBytes(std::size_t count);

// `count` random bytes as lower-case hexadecimal: the part of a fresh
// file name that nobody can guess.
std::string randomHexText(std::size_t count);

// A random (version 4) UUID in its upper-case text form,
// e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

// Upper-case 8-4-4-4-12 text of 16 bytes.
std::string uuidText(const std::uint8_t (&bytes)[16]);

}  // namespace geminor::platform
