#pragma once

#include <optional>
#include <set>
#include <string>

#include "model/DuplicateGroup.h"

namespace geminor {

// Whether a set passes the list filter: its extension is among `extensions`
// (empty: every type) and, when there is a needle, its name or one of its
// paths contains it. The needle is the search text through
// lowercasedForSearch. Pure; any thread; allocates nothing when the needle,
// the name and the paths are ASCII.
bool matchesFilter(const DuplicateGroup& group, const std::set<std::string, std::less<>>& extensions,
                   const std::optional<std::string>& needle);

}  // namespace geminor
