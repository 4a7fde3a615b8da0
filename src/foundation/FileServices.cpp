/*
 * Decides from the text of a name or path alone whether an extension marks a package folder or a
 * library package, and whether a path runs through a library package. The path test splits the
 * path into components and passes the extension of each to the library test, which looks it up in
 * lower case in a fixed set. Nothing here touches the disk.
 */
#include "foundation/FileServices.h"

#include "foundation/FileServices+Internal.h"
#include "platform/HexText.h"

#include <cerrno>
#include <unistd.h>

namespace geminor {

namespace {

// Extensions are at most this long; anything longer is no package.
constexpr std::size_t kLongestExtension = 16;

bool containsLowerCased(const std::set<std::string, std::less<>>& set, std::string_view extension)
{
    // This bound keeps the copy below inside its buffer, so a set entry longer than
    // kLongestExtension could never be found.
    if (extension.empty() || extension.size() > kLongestExtension)
        return false;
    char lower[kLongestExtension];
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char c = extension[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    // The sets' std::less<> lets find take the view directly, without building a std::string for
    // each lookup.
    return set.find(std::string_view(lower, extension.size())) != set.end();
}

}  // namespace

namespace fileservices {

bool isPackageExtension(std::string_view extension)
{
    return containsLowerCased(FileServices::packageExtensions(), extension);
}

bool isLibraryPackageExtension(std::string_view extension)
{
    // Asked for every file found: most extensions fail on their length
    // ("musiclibrary" has 12 letters, "photoslibrary" 13).
    if (extension.size() != 12 && extension.size() != 13)
        return false;
    return containsLowerCased(FileServices::libraryPackageExtensions(), extension);
}

}  // namespace fileservices

const std::set<std::string, std::less<>>& FileServices::packageExtensions()
{
    static const std::set<std::string, std::less<>> extensions = {
        "app",  "framework", "bundle",        "plugin",        "kext",      "xcarchive", "appex",
        "sparsebundle", "fcp", "fcpbundle",   "fcpproject",    "motn",      "moef",      "logicx",
        "band", "dspproj",   "dvdproj",       "imovieproject", "imovielibrary", "rcproject", "key",
        "pages", "numbers",  "xcodeproj",     "xcworkspace",   "playground", "screenflow", "caf",
    };
    return extensions;
}

const std::set<std::string, std::less<>>& FileServices::libraryPackageExtensions()
{
    // A new entry must have 12 or 13 letters and contain "library", or the shortcuts in
    // isLibraryPackageExtension and isPathInProtectedContainer will miss it.
    static const std::set<std::string, std::less<>> extensions = {"photoslibrary", "musiclibrary"};
    return extensions;
}

bool containsASCIICaseInsensitive(std::string_view text, std::string_view needle)
{
    if (needle.empty())
        return true;
    if (text.size() < needle.size())
        return false;
    // The size check above keeps this unsigned subtraction from wrapping. With 10 bytes of text
    // and a needle of 7, starts 0 to 3 are tried.
    const std::size_t last = text.size() - needle.size();
    for (std::size_t start = 0; start <= last; ++start) {
        std::size_t i = 0;
        while (i < needle.size() && static_cast<char>(text[start + i] | 0x20) == needle[i])
            ++i;
        if (i == needle.size())
            return true;
    }
    return false;
}

bool FileServices::isPathInProtectedContainer(std::string_view path)
{
    // Every name that could match contains "library": most paths stop here.
    if (!containsASCIICaseInsensitive(path, "library"))
        return false;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (fileservices::isLibraryPackageExtension(fileservices::pathExtension(path.substr(start, end - start))))
            return true;
        // After the last component this is one past the path's size, which ends the loop before
        // substr could throw.
        start = end + 1;
    }
    return false;
}

std::string FileServices::hexString(const std::uint8_t* bytes, std::size_t count)
{
    return platform::hexText({bytes, count});
}

}  // namespace geminor
