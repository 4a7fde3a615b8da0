#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace geminor::platform {

// `value` in the user's locale (ICU's default) with grouping separators, as
// the window shows counts: "1,234" in en_US, "1.234" in de_DE. Plain decimal
// when ICU cannot format it. Thread-safe.
std::string groupedInteger(std::int64_t value);

// The grouped count and the noun that agrees with it: "1 duplicate",
// "4,017 duplicates".
std::string countedNoun(std::int64_t count, std::string_view singular, std::string_view plural);

}  // namespace geminor::platform
