#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/DuplicateGroup.h"

namespace geminor {

// Whether a set passes the list filter: its extension is among `extensions`
// (empty: every type) and, when there is a needle, its name or one of its
// paths contains it. The needle is the search text through
// lowercasedForSearch. Pure; any thread; a text that is not ASCII is folded
// into a buffer the thread keeps, not into a string of its own.
bool matchesFilter(const DuplicateGroup& group, const std::set<std::string, std::less<>>& extensions,
                   const std::optional<std::string>& needle);

// The needle half of matchesFilter over a whole list of sets at once: the
// name and paths of every set in their lowercasedForSearch form, one after
// the other in a single text (a NUL byte, which no name holds, between two),
// searched in one pass. The test of a set otherwise reads its name and every
// path where they lie in memory, which for a large library costs far more
// than the search itself. Built once per list; any thread.
class SearchIndex {
public:
    explicit SearchIndex(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups);

    // The positions of the sets whose name or a path contains `needle` (a
    // search text through lowercasedForSearch), ascending: the sets
    // matchesFilter passes with no extensions. None for a needle holding a
    // NUL byte, which could match across two texts here.
    std::optional<std::vector<std::uint32_t>> matching(std::string_view needle) const;

private:
    std::string text_;
    std::vector<std::size_t> starts_;  // where each set's texts begin, and the end
};

// A SearchIndex made by the first pass that needs it, for the list it was
// given; later passes over the same list share it.
class LazySearchIndex {
public:
    const SearchIndex& get(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
    {
        std::call_once(once_, [&] { index_ = std::make_unique<SearchIndex>(groups); });
        return *index_;
    }

private:
    std::once_flag once_;
    std::unique_ptr<SearchIndex> index_;
};

}  // namespace geminor
