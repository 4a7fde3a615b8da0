#include "model/FilterMatching.h"

#include <algorithm>

#include "model/SearchText.h"
#include "platform/TextNormalization.h"

namespace geminor {

namespace {

// Whether a folded text holds `needle`. A folded ASCII text is ASCII, so it
// can hold no needle with other bytes; any other text is folded into a buffer
// that each thread keeps.
bool contains(std::string_view text, const std::string& needle, bool asciiNeedle)
{
    if (asciiNeedle) {
        switch (asciiContainsIgnoringCase(text, needle)) {
        case ASCIISearch::found:
            return true;
        case ASCIISearch::notFound:
            return false;
        case ASCIISearch::notASCII:
            break;
        }
    } else if (platform::isASCII(text)) {
        return false;
    }
    thread_local std::string folded;
    folded.clear();
    appendLowercasedForSearch(folded, text);
    return folded.find(needle) != std::string::npos;
}

}  // namespace

bool matchesFilter(const DuplicateGroup& group, const std::set<std::string, std::less<>>& extensions,
                   const std::optional<std::string>& needle)
{
    if (!extensions.empty() && !extensions.contains(group.fileExtension))
        return false;
    if (!needle)
        return true;
    const bool asciiNeedle = platform::isASCII(*needle);
    if (contains(group.assetName, *needle, asciiNeedle))
        return true;
    for (const auto& copy : group.paths)
        if (contains(copy.path, *needle, asciiNeedle))
            return true;
    return false;
}

SearchIndex::SearchIndex(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
{
    std::size_t size = 0;
    for (const auto& group : groups) {
        size += group->assetName.size() + 1;
        for (const auto& copy : group->paths)
            size += copy.path.size() + 1;
    }
    text_.reserve(size);
    starts_.reserve(groups.size() + 1);
    auto append = [this](std::string_view field) {
        appendLowercasedForSearch(text_, field);
        text_.push_back('\0');
    };
    for (const auto& group : groups) {
        starts_.push_back(text_.size());
        append(group->assetName);
        for (const auto& copy : group->paths)
            append(copy.path);
    }
    starts_.push_back(text_.size());
}

std::optional<std::vector<std::uint32_t>> SearchIndex::matching(std::string_view needle) const
{
    if (needle.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::uint32_t> sets;
    const std::string_view text(text_);
    std::size_t from = 0;
    // Every start before `cursor` is at or before `from`.
    auto cursor = starts_.begin();
    while (from < text.size()) {
        const auto at = text.find(needle, from);
        if (at == std::string_view::npos)
            break;
        // The set whose texts hold the match, found by steps that double from
        // the last one: a needle that most sets hold finds the next set close
        // by. The search goes on after its texts.
        auto last = cursor;
        std::ptrdiff_t step = 1;
        while (last != starts_.end() && *last <= at) {
            cursor = last;
            last = starts_.end() - last > step ? last + step : starts_.end();
            step *= 2;
        }
        const auto next = std::upper_bound(cursor, last, at);
        const auto set = static_cast<std::uint32_t>(next - starts_.begin() - 1);
        sets.push_back(set);
        from = *next;
        cursor = next;
    }
    return sets;
}

}  // namespace geminor
