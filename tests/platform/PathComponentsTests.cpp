/*
 * Checks two path helpers against tables of inputs and expected results, working on the text
 * alone, so none of the paths needs to exist.
 */
#include "platform/PathComponents.h"

#include <gtest/gtest.h>

TEST(PathComponents, LastComponent)
{
    // Trailing slashes do not count, except that a path of nothing but slashes gives one slash. An
    // empty path stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.txt", "b.txt"}, {"/a/b/", "b"},  {"/a/b//", "b"}, {"b.txt", "b.txt"},
        {"/", "/"},            {"///", "/"},    {"", ""},        {"/a/.hidden", ".hidden"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(geminor::platform::lastPathComponent(path), expected);
    }
}

TEST(PathComponents, DistinguishingNamesShowAsMuchOfEachPathAsSetsItApart)
{
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    };
    // Only names that clash grow, one parent at a time. In the deeper clash a/photos still fits
    // two paths, so those take x and y as well, while b/photos is already unique. Equal paths can
    // never be told apart and keep the short name.
    const Case cases[] = {
        {"names apart", {"/a/photos", "/b/music"}, {"photos", "music"}},
        {"one clash", {"/t/a/gmwalk", "/t/b/gmwalk", "/t/c/other"}, {"a/gmwalk", "b/gmwalk", "other"}},
        {"a deeper clash", {"/x/a/photos", "/y/a/photos", "/z/b/photos"}, {"x/a/photos", "y/a/photos", "b/photos"}},
        {"a path with no more to show", {"/photos", "/a/photos"}, {"/photos", "a/photos"}},
        {"the root and a trailing slash", {"/", "/m/photos/"}, {"/", "photos"}},
        {"the same path twice", {"/a/photos", "/a/photos"}, {"photos", "photos"}},
        {"names that are not UTF-8", {"/a/caf\xE9", "/b/caf\xE9"}, {"a/caf\xE9", "b/caf\xE9"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(geminor::platform::distinguishingNames(row.paths), row.expected);
    }
}
