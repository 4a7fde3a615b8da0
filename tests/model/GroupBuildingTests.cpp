/*
 * Checks how duplicate rows become groups, and which figures, protection and file extension a
 * group gets. One test goes the whole way, from files on disk through a scan and the database to
 * finished groups, and compares them with a grouping by content made in the test. The others hand
 * made-up rows, copies or paths straight to one function, so that each rule shows alone.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/GroupBuilding.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

namespace geminor::test {

namespace fs = std::filesystem;
using Reason = DuplicatePath::ProtectionReason;

namespace {

// The defaults give a plain copy: not primary, not a clone and not protected, which is the kind
// that counts as cleanable. Cases name just the flags that differ.
DuplicatePath copyOf(std::string path, std::uint64_t size, bool primary = false, bool clone = false,
                     Reason protection = Reason::none())
{
    DuplicatePath copy;
    copy.id = CopyID::make();
    copy.path = std::move(path);
    copy.fileSize = size;
    copy.isPrimary = primary;
    copy.isClone = clone;
    copy.protection = std::move(protection);
    return copy;
}

// Keeps the order of the copies, which the test of record order relies on.
std::vector<std::string> pathsOf(const DuplicateGroup& group)
{
    std::vector<std::string> paths;
    for (const auto& copy : group.paths)
        paths.push_back(copy.path);
    return paths;
}

}  // namespace

// The sets built from a real scan are exactly the files with equal contents,
// with the size filter applied to each set's first copy.
TEST(GroupBuilding, SetsFromARealScanAreTheFilesOfEqualContent)
{
    ModelDatabase store;
    const fs::path root = store.folder.path() / "Source";
    // Each length goes with one letter, so files of equal size are also equal in content. The four
    // photos mix two plain files with two inside a library package, to exercise protection within
    // one set. The 333-byte file has no partner, and the 5-byte pair is a true duplicate that the
    // size filter of 10 must drop.
    std::map<std::string, std::string> files = {
        {"a/one.txt", std::string(100, 'a')},
        {"b/one copy.txt", std::string(100, 'a')},
        {"c/one.txt", std::string(100, 'a')},
        {"a/two.bin", std::string(200, 'b')},
        {"d/two.bin", std::string(200, 'b')},
        {"e/photo.JPG", std::string(300, 'c')},
        {"f/photo.JPG", std::string(300, 'c')},
        {"Photos Library.photoslibrary/originals/photo.JPG", std::string(300, 'c')},
        {"Photos Library.photoslibrary/originals/photo2.JPG", std::string(300, 'c')},
        {"unique.dat", std::string(333, 'u')},
        {"small/a.txt", std::string(5, 's')},
        {"small/b.txt", std::string(5, 's')},
    };
    for (const auto& [relative, contents] : files)
        geminor::testing::writeFile((root / relative).string(), contents);

    ScanCache cache;
    SourceManager::runScan({ScanRoot{root.string()}}, {}, {}, {}, 0, {}, {}, *store.database, cache);
    const auto groups = buildGroups(store.database->duplicateRows(), 10, {root.string()}, *store.database);

    // The same sets, grouped by full content here.
    std::map<std::string, std::set<std::string>> byContent;
    for (const auto& [relative, contents] : files)
        byContent[contents].insert((root / relative).string());
    // Sets of sets make the comparison independent of the order of groups and of copies. The order
    // of groups is checked separately at the end.
    std::set<std::set<std::string>> expected;
    for (const auto& [contents, paths] : byContent)
        if (paths.size() >= 2 && contents.size() >= 10)
            expected.insert(paths);

    std::set<std::set<std::string>> built;
    for (const auto& group : groups) {
        auto paths = pathsOf(group);
        built.insert({paths.begin(), paths.end()});
        SCOPED_TRACE(group.assetName);
        EXPECT_EQ(group.copyCount, static_cast<std::int64_t>(paths.size()));
        // Equal contents mean equal sizes, so the first copy's size stands for all. The four
        // photos of 300 bytes give 1200 in total and 900 wasted.
        EXPECT_EQ(group.totalSize, group.paths.front().fileSize * paths.size());
        EXPECT_EQ(group.wastedSize, group.paths.front().fileSize * (paths.size() - 1));
        std::int64_t protectedCopies = 0;
        for (const auto& copy : group.paths) {
            const bool inLibrary = copy.path.find(".photoslibrary/") != std::string::npos;
            EXPECT_EQ(copy.protection, inLibrary ? Reason::protectedContainer("photoslibrary") : Reason::none());
            // A protected primary is not counted here, because the subtraction of 1 below already
            // leaves the primary out. For the four photos, a plain primary gives 4 - 1 - 2 = 1
            // cleanable, and a library primary gives 4 - 1 - 1 = 2.
            protectedCopies += inLibrary && !copy.isPrimary ? 1 : 0;
            EXPECT_FALSE(copy.isClone);
        }
        EXPECT_EQ(group.cleanableCount, group.copyCount - 1 - protectedCopies);
    }
    EXPECT_EQ(built, expected);
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
}

TEST(GroupBuilding, CountersAndExtensionOfOneSet)
{
    struct Case {
        const char* name;
        std::string assetName;
        std::vector<DuplicatePath> copies;
        // Wasted size is the total less the largest copy, not the first one: sizes 10, 25 and 7
        // make 42, and 42 - 25 leaves 17.
        std::uint64_t totalSize, wastedSize;
        // The duplicate count is the copy count less one, even for an empty group, where it is -1.
        // The cleanable count instead looks at each copy and leaves out primaries, clones, locked
        // and protected ones, so two plain copies without a primary give 1 duplicate but 2
        // cleanable.
        std::int64_t copyCount, duplicateCount, cleanableCount;
        std::string fileExtension;
    };
    const std::vector<Case> cases = {
        {"three copies of 10 bytes", "a.txt", {copyOf("/a", 10, true), copyOf("/b", 10), copyOf("/c", 10)}, 30, 20,
         3, 2, 2, "txt"},
        {"copies of different sizes", "b.bin", {copyOf("/a", 10, true), copyOf("/b", 25), copyOf("/c", 7)}, 42, 17, 3,
         2, 2, "bin"},
        {"no copies", "empty", {}, 0, 0, 0, -1, 0, ""},
        {"extension after the last point, lower-cased", "Archive.TAR.GZ", {copyOf("/a", 1), copyOf("/b", 1)}, 2, 1,
         2, 1, 2, "gz"},
        {"no point", "README", {copyOf("/a", 1), copyOf("/b", 1)}, 2, 1, 2, 1, 2, ""},
        {"final point", "notes.", {copyOf("/a", 1), copyOf("/b", 1)}, 2, 1, 2, 1, 2, ""},
        {"leading point", ".profile", {copyOf("/a", 1), copyOf("/b", 1)}, 2, 1, 2, 1, 2, "profile"},
        {"non-ASCII extension lower-cased in full", "Straße.ÄÖÜ", {copyOf("/a", 1), copyOf("/b", 1)}, 2, 1, 2, 1, 2,
         "äöü"},
        {"no primary flagged: every plain copy cleanable", "x.jpg", {copyOf("/a", 5), copyOf("/b", 5)}, 10, 5, 2, 1, 2,
         "jpg"},
        {"protected, clone and locked copies are never cleanable", "x.jpg",
         {copyOf("/a", 5, true), copyOf("/b", 5, false, true), copyOf("/c", 5, false, false, Reason::locked()),
          copyOf("/P.photoslibrary/d", 5, false, false, Reason::protectedContainer("photoslibrary"))},
         20, 15, 4, 3, 0, "jpg"},
        {"a protected primary still counts once", "x.jpg",
         {copyOf("/P.photoslibrary/a", 5, true, false, Reason::protectedContainer("photoslibrary")), copyOf("/b", 5)},
         10, 5, 2, 1, 1, "jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = makeDuplicateGroup("ID", c.assetName, std::nullopt, c.copies);
        EXPECT_EQ(group.totalSize, c.totalSize);
        EXPECT_EQ(group.wastedSize, c.wastedSize);
        EXPECT_EQ(group.copyCount, c.copyCount);
        EXPECT_EQ(group.duplicateCount, c.duplicateCount);
        EXPECT_EQ(group.cleanableCount, c.cleanableCount);
        EXPECT_EQ(group.fileExtension, c.fileExtension);
        EXPECT_EQ(group.paths.size(), c.copies.size());
    }
}

TEST(GroupBuilding, ProtectionNamesTheFirstLibraryPackage)
{
    // The reason carries the package extension in lower case, whatever the case in the path. With
    // nested packages the outermost one names it. A folder merely called "library", without a
    // point before a known extension, protects nothing.
    const std::vector<std::pair<std::string, Reason>> cases = {
        {"/Users/a/Pictures/x.jpg", Reason::none()},
        {"/Users/a/Photos Library.photoslibrary/originals/x.jpg", Reason::protectedContainer("photoslibrary")},
        {"/M/Music.MusicLibrary/x.m4a", Reason::protectedContainer("musiclibrary")},
        {"/M/A.musiclibrary/B.photoslibrary/x", Reason::protectedContainer("musiclibrary")},
        {"/M/library/x", Reason::none()},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(protectionFor(path), reason);
    }
}

// Records as the database hands them out: order, size filter, copy identifiers.
TEST(GroupBuilding, RecordsKeepTheirOrderAndPassTheSizeFilterByTheFirstCopy)
{
    ModelDatabase store;
    using Row = ProcessedFilesDatabase::DuplicateRow;
    using Entry = ProcessedFilesDatabase::DuplicatePath;
    // B2 has a small first copy and a large second one, to show which of them the filter weighs.
    // D4 lists d2 before d1, so any sorting of copies would show.
    const std::vector<Row> rows = {
        {"A1", "first.txt", "/nowhere/a1", {Entry{"/nowhere/a1", 50, true, false}, Entry{"/nowhere/a2", 50, false, true}}},
        {"B2", "small first.txt", std::nullopt,
         {Entry{"/nowhere/b1", 5, false, false}, Entry{"/nowhere/b2", 500, false, false}}},
        {"C3", "no entries", std::nullopt, {}},
        {"D4", "last.txt", std::nullopt, {Entry{"/nowhere/d2", 20, false, false}, Entry{"/nowhere/d1", 20, false, false}}},
    };
    auto ids = [](const std::vector<DuplicateGroup>& groups) {
        std::vector<std::string> result;
        for (const auto& group : groups)
            result.push_back(group.id);
        return result;
    };
    // With a minimum of 10, B2 goes because its first copy has 5 bytes, although the second has
    // 500. C3 goes as well, having no first copy to measure. A minimum of 0 keeps both.
    EXPECT_THAT(ids(buildGroups(rows, 10, {"/nowhere"}, *store.database)), ::testing::ElementsAre("A1", "D4"));
    const auto all = buildGroups(rows, 0, {"/nowhere"}, *store.database);
    // Asserted rather than expected, because the lines below index into this list and would read
    // past its end if groups were missing.
    ASSERT_THAT(ids(all), ::testing::ElementsAre("A1", "B2", "C3", "D4"));
    EXPECT_THAT(pathsOf(all[3]), ::testing::ElementsAre("/nowhere/d2", "/nowhere/d1"));
    EXPECT_EQ(all[0].primaryPath, std::optional<std::string>("/nowhere/a1"));
    EXPECT_TRUE(all[0].paths[0].isPrimary);
    // A stored clone flag on a volume that cannot hold clones is not shown.
    EXPECT_FALSE(all[0].paths[1].isClone);

    // Copies get new identifiers on each build, so an identifier kept from an earlier build won't
    // find its copy in a later one. Group equality leaves copies out and can't reveal this, hence
    // the separate loop.
    const auto again = buildGroups(rows, 0, {"/nowhere"}, *store.database);
    EXPECT_EQ(again, all);
    for (std::size_t g = 0; g < all.size(); ++g)
        for (std::size_t p = 0; p < all[g].paths.size(); ++p)
            EXPECT_FALSE(all[g].paths[p].id == again[g].paths[p].id);
}

TEST(GroupBuilding, ExtensionCountsLargestFirstWithoutTheUnnamed)
{
    std::vector<DuplicateGroup> groups;
    // The groups have no copies at all, so the counts that follow are per group and not per file.
    // "c.JPG" joins "a.jpg" through its lower-cased extension, and "README" has none to be counted
    // under.
    for (const char* name : {"a.jpg", "b.png", "c.JPG", "README"})
        groups.push_back(makeDuplicateGroup(name, name, std::nullopt, {}));
    using Pair = std::pair<std::string, std::int64_t>;
    EXPECT_THAT(extensionCounts(groups), ::testing::ElementsAre(Pair{"jpg", 2}, Pair{"png", 1}));
}

TEST(GroupBuilding, GroupEqualityLeavesOutCopiesAndHashesTheIdentifier)
{
    auto a = makeDuplicateGroup("ID", "x.jpg", "/a", {copyOf("/a", 5, true), copyOf("/b", 5)});
    auto b = a;
    b.paths[1].isClone = true;
    b.cleanableCount = 0;
    EXPECT_EQ(a, b);
    // Hashing the identifier alone agrees with equality, since equal groups share it. The reverse
    // doesn't hold: after the change of primary path below, the two groups differ but still hash
    // alike.
    EXPECT_EQ(std::hash<DuplicateGroup>{}(a), std::hash<std::string>{}("ID"));
    b.primaryPath = "/b";
    EXPECT_NE(a, b);
}

}  // namespace geminor::test
