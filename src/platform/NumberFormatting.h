#pragma once

#include <cstdint>
#include <string>

namespace geminor::platform {

// `value` in the user's locale (ICU's default) with grouping separators, as
// the window shows counts: "1,234" in en_US, "1.234" in de_DE. Plain decimal
// when ICU cannot format it. Thread-safe.
std::string groupedInteger(std::int64_t value);

}  // namespace geminor::platform
