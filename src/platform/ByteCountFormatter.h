#pragma once

#include <cstdint>
#include <string>

namespace geminor::platform {

// Byte counts as the user reads them for files: decimal units (1 KB is
// 1,000 bytes) from bytes up to terabytes. Kilobytes are whole, megabytes
// keep one decimal and gigabytes and terabytes two, with trailing zeros
// dropped, so 3,500,000,000 reads "3.5 GB". A value that rounds up to 1,000 of
// a unit moves to the next one ("1 MB", not "1,000 KB").
namespace ByteCountFormatter {

std::string string(std::uint64_t bytes);

// The same wording in units of 1,024 bytes, as the minimum-file-size setting
// is described: 102,400 bytes read "100 KB", 10,485,760 read "10 MB".
std::string binaryString(std::uint64_t bytes);

}  // namespace ByteCountFormatter

}  // namespace geminor::platform
