#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <unordered_set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::compileExcludePattern;
using SourceManager::matchesExcludePatterns;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

const std::vector<std::string> defaultExcludes = {".*", "*.tmp", ".DS_Store"};

}  // namespace

TEST(ExcludePatterns, GlobsMatchTheWholeNameIgnoringCase)
{
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"IMG_????.JPG", "img_1234.jpg", true},
        {"IMG_????.JPG", "IMG_12345.JPG", false},
        {"*.tmp", "x.tmp", true},
        {"*.tmp", "X.TMP", true},
        {"*.tmp", "a.tmp.bak", false},
        {"*.tmp", "xtmp", false},  // "." is literal
        {"[ab]*", "apple", true},
        {"[ab]*", "Banana", true},
        {"[ab]*", "cherry", false},
        {"a+b", "a+b", true},
        {"a+b", "A+B", true},
        {"a+b", "aab", false},
        {"(x)|y", "(x)|y", true},
        {"(x)|y", "y", false},
        {"back\\slash", "back\\slash", true},
        {"$HOME^", "$home^", true},
        {"[abc", "a", false},      // an unclosed class does not compile: no match
        {"IMG_[0-9]*.JPG", "img_5x.jpg", true},  // a range inside a class
        {"IMG_[0-9]*.JPG", "img_-x.jpg", false},
        {"[[:digit:]]*", "7up", true},
        {"a-b", "A-B", true},      // "-" outside a class is itself
        {"a-b", "ab", false},
        {"{1}", "{1}", true},
        {"photo?.jpg", "photoé.jpg", true},  // "?" is one character, not one byte
        {"Été*", "été 2024.png", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " vs " + c.name);
        EXPECT_EQ(compileExcludePattern(c.pattern, c.name), c.matches);
    }
}

TEST(ExcludePatterns, FilterTable)
{
    struct Case {
        std::string path;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
        bool kept;
    };
    const Case cases[] = {
        // The default patterns.
        {"/p/.DS_Store", {}, defaultExcludes, false},
        {"/p/x.tmp", {}, defaultExcludes, false},
        {"/p/X.TMP", {}, defaultExcludes, false},
        {"/p/.hidden", {}, defaultExcludes, false},
        {"/p/a.tmp.bak", {}, defaultExcludes, true},
        {"/p/photo.jpg", {}, defaultExcludes, true},
        // Only the name is tested, never the folders along the path.
        {"/p/.git/objects/ab", {}, defaultExcludes, true},
        {"/p/cache.tmp/file.txt", {}, defaultExcludes, true},
        // Regular expressions between slashes, found anywhere, letter case ignored.
        {"/p/RAW_0001.dng", {}, {"/^raw_/"}, false},
        {"/p/x_raw_0001.dng", {}, {"/^raw_/"}, true},
        {"/p/my_raw_file", {}, {"/raw/"}, false},
        {"/p/anything", {}, {"/(/"}, true},         // does not compile: a glob that matches no name
        {"/p/(", {}, {"/(/"}, true},
        {"/p/a/b", {}, {"//"}, true},               // too short to be an expression: a glob
        {"/p/x.JPG", {}, {"/\\.jpe?g$/"}, false},
        // Includes apply after excludes.
        {"/p/.hidden.jpg", {"*.jpg"}, {".*"}, false},
        {"/p/photo.JPG", {"*.jpg"}, {".*"}, true},
        {"/p/photo.png", {"*.jpg"}, {".*"}, false},
        {"/p/photo.png", {"*.jpg", "/png$/"}, {}, true},
        {"/p/photo.png", {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.excludes.empty() ? "" : " excluding " + c.excludes.front()));
        EXPECT_EQ(matchesExcludePatterns(c.path, c.includes, c.excludes), c.kept);
    }
}

TEST(ExcludePatterns, CatastrophicExpressionGivesUpQuicklyAsNoMatch)
{
    // Nested quantifiers over a name that almost matches: exponential
    // backtracking without a limit.
    const std::string name = std::string(40, 'a') + "!";
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(matchesExcludePatterns("/p/" + name, {}, {"/^(a|aa)+$/"}));
    EXPECT_TRUE(matchesExcludePatterns("/p/" + name, {}, {"/^(a+)+$/"}));
    EXPECT_TRUE(matchesExcludePatterns("/p/" + name, {}, {"/(.*a){20}b/"}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0) << "the match limit must stop the backtracking";
    EXPECT_TRUE(log.contains("WARNING", "Exclude pattern '/^(a|aa)+$/' gave up on a file name"));
    // The same expressions still work on names they match.
    EXPECT_FALSE(matchesExcludePatterns("/p/aaaa", {}, {"/^(a|aa)+$/"}));
}

TEST(ExcludePatterns, NamesThatAreNotUTF8AreStillTested)
{
    const std::string latin1Name = std::string("caf\xE9") + ".tmp";
    EXPECT_FALSE(matchesExcludePatterns("/p/" + latin1Name, {}, {"*.tmp"}));
    EXPECT_TRUE(matchesExcludePatterns("/p/" + latin1Name, {}, {"*.jpg"}));
    EXPECT_FALSE(matchesExcludePatterns("/p/" + latin1Name, {}, {"/^caf/"}));
}

// --- Same-file skip ---------------------------------------------------------

namespace {

std::vector<std::string> keptPaths(const std::vector<SourceManager::ListedEntry>& entries,
                                   const SourceManager::RepeatedPaths& result)
{
    std::vector<std::string> paths;
    for (auto index : result.kept)
        paths.push_back(entries[index].path);
    return paths;
}

}  // namespace

TEST(MarkRepeatedPaths, TableOfListings)
{
    using E = SourceManager::ListedEntry;
    struct Case {
        const char* name;
        std::vector<E> entries;
        std::vector<std::string> scopes;
        std::vector<std::string> kept;
        std::vector<std::string> sameFile;
        std::int64_t repeated;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}, 0},
        {"a path listed twice keeps its first listing",
         {{"/a/x", 1, 10}, {"/a/y", 1, 11}, {"/a/x", 1, 10}}, {}, {"/a/x", "/a/y"}, {}, 1},
        {"hard links: the path that sorts first stays (later in the list)",
         {{"/a/z.bin", 1, 20}, {"/a/b.bin", 1, 20}}, {}, {"/a/b.bin"}, {"/a/z.bin"}, 0},
        {"hard links: the path that sorts first stays (earlier in the list)",
         {{"/a/b.bin", 1, 20}, {"/a/z.bin", 1, 20}}, {}, {"/a/b.bin"}, {"/a/z.bin"}, 0},
        {"three links of one file", {{"/c", 1, 5}, {"/b", 1, 5}, {"/a", 1, 5}}, {}, {"/a"}, {"/b", "/c"}, 0},
        {"inode 0 never matches", {{"/a/p", 1, 0}, {"/a/q", 1, 0}}, {}, {"/a/p", "/a/q"}, {}, 0},
        {"same inode on other devices", {{"/a/p", 1, 7}, {"/b/p", 2, 7}}, {}, {"/a/p", "/b/p"}, {}, 0},
        {"NAS files of two shares with one device and inode",
         {{"/mnt/s1/f", 3, 9}, {"/mnt/s2/f", 3, 9}}, {"/mnt/s1", "/mnt/s2"}, {"/mnt/s1/f", "/mnt/s2/f"}, {}, 0},
        {"NAS files of one share with one device and inode",
         {{"/mnt/s1/g", 3, 9}, {"/mnt/s1/f", 3, 9}}, {"/mnt/s1", "/mnt/s1"}, {"/mnt/s1/f"}, {"/mnt/s1/g"}, 0},
        {"a NAS file and a local file", {{"/mnt/s1/f", 3, 9}, {"/l/f", 3, 9}}, {"/mnt/s1", ""},
         {"/mnt/s1/f", "/l/f"}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = SourceManager::markRepeatedPaths(c.entries, c.scopes);
        EXPECT_TRUE(std::is_sorted(result.kept.begin(), result.kept.end()));
        auto kept = keptPaths(c.entries, result);
        std::vector<std::string> expectedKept = c.kept;
        std::sort(kept.begin(), kept.end());
        std::sort(expectedKept.begin(), expectedKept.end());
        EXPECT_EQ(kept, expectedKept);
        std::vector<std::string> sameFile(result.sameFilePaths.begin(), result.sameFilePaths.end());
        std::sort(sameFile.begin(), sameFile.end());
        EXPECT_EQ(sameFile, c.sameFile);
        EXPECT_EQ(result.repeatedListings, c.repeated);
    }
}

TEST(MarkRepeatedPaths, RandomListingsAgreeWithAPlainOnePassSkip)
{
    // Few paths, files and scopes, so that repeated listings and several
    // paths of one file meet in every order. The reference walks the listing
    // once: a path seen before is a repeated listing; of the paths of one
    // file the one that sorts first stays, whenever it comes.
    using E = SourceManager::ListedEntry;
    std::mt19937 random(42);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
        const int count = pick(14);
        std::vector<E> entries;
        std::vector<std::string> scopes;
        const bool withScopes = pick(2) == 0;
        for (int i = 0; i < count; ++i) {
            entries.push_back(E{"/p" + std::to_string(pick(6)), pick(2), static_cast<std::uint64_t>(pick(4))});
            if (withScopes)
                scopes.push_back(pick(3) == 0 ? "/mnt/s" : "");
        }

        std::vector<bool> keep(entries.size(), false);
        std::unordered_set<std::string> seen;
        std::map<std::tuple<std::string, std::int32_t, std::uint64_t>, std::size_t> holder;
        std::unordered_set<std::string> sameFile;
        std::int64_t repeated = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!seen.insert(entries[i].path).second) {
                ++repeated;
                continue;
            }
            if (entries[i].inode == 0) {
                keep[i] = true;
                continue;
            }
            const auto key = std::make_tuple(withScopes ? scopes[i] : "", entries[i].deviceID, entries[i].inode);
            auto [it, isNew] = holder.emplace(key, i);
            if (isNew) {
                keep[i] = true;
            } else if (entries[i].path < entries[it->second].path) {
                keep[it->second] = false;
                sameFile.insert(entries[it->second].path);
                it->second = i;
                keep[i] = true;
            } else {
                sameFile.insert(entries[i].path);
            }
        }
        std::vector<std::size_t> expectedKept;
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (keep[i])
                expectedKept.push_back(i);

        SCOPED_TRACE("round " + std::to_string(round));
        const auto result = SourceManager::markRepeatedPaths(entries, scopes);
        EXPECT_EQ(result.kept, expectedKept);
        EXPECT_EQ(result.sameFilePaths, sameFile);
        EXPECT_EQ(result.repeatedListings, repeated);
    }
}

}  // namespace geminor::test
