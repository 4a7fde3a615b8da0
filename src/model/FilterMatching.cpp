#include "model/FilterMatching.h"

#include "model/SearchText.h"

namespace geminor {

namespace {

// A needle with a line break goes the Unicode way too, where a CR LF pair is
// one character and cannot be matched by half.
bool isPlainASCII(std::string_view needle)
{
    for (unsigned char c : needle)
        if (c >= 0x80 || c == '\n' || c == '\r')
            return false;
    return true;
}

bool contains(std::string_view text, const std::string& needle, bool plainNeedle)
{
    if (plainNeedle) {
        switch (asciiContainsIgnoringCase(text, needle)) {
        case ASCIISearch::found:
            return true;
        case ASCIISearch::notFound:
            return false;
        case ASCIISearch::notASCII:
            break;
        }
    }
    return lowercasedForSearch(text).find(needle) != std::string::npos;
}

}  // namespace

bool matchesFilter(const DuplicateGroup& group, const std::set<std::string, std::less<>>& extensions,
                   const std::optional<std::string>& needle)
{
    if (!extensions.empty() && !extensions.contains(group.fileExtension))
        return false;
    if (!needle)
        return true;
    const bool plainNeedle = isPlainASCII(*needle);
    if (contains(group.assetName, *needle, plainNeedle))
        return true;
    for (const auto& copy : group.paths)
        if (contains(copy.path, *needle, plainNeedle))
            return true;
    return false;
}

}  // namespace geminor
