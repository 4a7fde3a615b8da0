/*
 * Checks how a list of file entries becomes a forest of groups of equal folders, and how such a
 * forest is narrowed by size and search text. Small builders make the entries and hand-made
 * groups, the code under test turns them into a forest, and render flattens that to one line, so a
 * table row can state a whole result as a string. The later tests compare groups field by field or
 * forest against forest, with the entries shuffled under fixed seeds, so that input order is shown
 * not to matter.
 */
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "model/DuplicateFolders.h"

namespace geminor::test {

namespace {

using Entry = DuplicateFolders::Entry;

// "[/X /Y]=100{[/X/a /Y/b]=10}, [...]": the folders, what is reclaimable and
// the nested groups of a forest, in its order.
std::string render(const std::vector<DuplicateFolderGroup>& groups)
{
    // Recurses into the children, so a group's depth shows as its nesting in braces. The id,
    // fileCount and size stay out of the text, which is why GroupsCarrySizesAndStableIdentifiers
    // looks at them separately. An empty forest gives "", the expected text of the rows where
    // nothing is found.
    std::string text;
    for (const auto& group : groups) {
        if (!text.empty())
            text += ", ";
        text += "[";
        for (std::size_t i = 0; i < group.folders.size(); ++i)
            text += (i ? " " : "") + group.folders[i];
        text += "]=" + std::to_string(group.reclaimable);
        if (!group.children.empty())
            text += "{" + render(group.children) + "}";
    }
    return text;
}

// The default size of 100 lets a table row be added up in hundreds: two spare files that are no
// clones show as 200.
Entry file(std::string path, std::string asset, std::uint64_t size = 100, bool clone = false)
{
    return {std::move(path), std::move(asset), size, clone};
}

// Needs at least one folder, since the first one doubles as the id. fileCount and size are not set
// here, so filter rows built from this cannot depend on them.
DuplicateFolderGroup group(std::vector<std::string> folders, std::uint64_t reclaimable,
                           std::vector<DuplicateFolderGroup> children = {})
{
    DuplicateFolderGroup result;
    // Must come before the move in the next line, which leaves the folders parameter without
    // dependable contents.
    result.id = folders.front();
    result.folders = std::move(folders);
    result.reclaimable = reclaimable;
    result.children = std::move(children);
    return result;
}

// Two folders of 20 files, a file "x" and a folder "x" each, the second's
// entries in the other order: enough items that sorting them by name alone
// could leave the file and the folder named "x" in either order.
std::vector<Entry> manyNamesAndOneTwin()
{
    // Each folder gets 22 files of 100 bytes, f0 to f19, x and x/y, which is the 2200 its table
    // row expects. The equal subfolders /A/x and /B/x show up in no group of their own, as their
    // parents cover them.
    std::vector<Entry> entries;
    for (const char* folder : {"/A", "/B"}) {
        std::vector<Entry> own;
        for (int i = 0; i < 20; ++i)
            own.push_back(file(std::string(folder) + "/f" + std::to_string(i), "a" + std::to_string(i)));
        own.push_back(file(std::string(folder) + "/x", "ax"));
        own.push_back(file(std::string(folder) + "/x/y", "ay"));
        // Index 1 is the letter after the slash. Reversing one folder alone makes the two differ
        // in order; reversing both would leave them alike.
        if (folder[1] == 'B')
            std::reverse(own.begin(), own.end());
        entries.insert(entries.end(), own.begin(), own.end());
    }
    return entries;
}

// A row of the forest tables: the entries, the source roots, the forest.
struct ForestCase {
    // Goes to SCOPED_TRACE, so a failure names its row while the rows after it still run.
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> roots;
    std::string expected;
};

}  // namespace

TEST(DuplicateFolders, FindsFoldersOfEqualContents)
{
    // The amounts fit the unshared bytes of all folders less the smallest share, a clone counting
    // as 0: three plain copies give 300 - 100 = 200, one plain and two clones 100 - 0 = 100, two
    // clones nothing. A nested group appears when it has a folder outside its parent's group, as
    // /Z/a does, and counts what it adds: of the 400 spare in three copies of 200, 200 already
    // belong to [/X /Y]. Folders within a group stand in byte order, so "cafe" plus an accent
    // precedes the composed form, 0x65 being less than 0xC3.
    const std::vector<ForestCase> cases = {
        {"one extra recorded file breaks the match",
         {file("/A/f1", "a1"), file("/A/f2", "a2"), file("/B/f1", "a1"), file("/B/f2", "a2"), file("/B/f3", "a3")},
         {"/"}, ""},
        {"same names and contents", {file("/A/f1", "a1"), file("/B/f1", "a1")}, {"/"}, "[/A /B]=100"},
        {"a renamed file breaks the match", {file("/A/f1", "a1"), file("/B/g1", "a1")}, {"/"}, ""},
        {"a clone copy still matches, and frees its size once",
         {file("/A/f1", "a1", 100, true), file("/B/f1", "a1")}, {"/"}, "[/A /B]=100"},
        {"equal subfolders under other names: only the subfolders",
         {file("/X/a/f", "a1"), file("/Y/b/f", "a1")}, {"/"}, "[/X/a /Y/b]=100"},
        {"a group inside identical parents is covered by them",
         {file("/X/a/f", "a1"), file("/X/g", "a2"), file("/Y/a/f", "a1"), file("/Y/g", "a2")}, {"/"},
         "[/X /Y]=200"},
        {"identical folders in one parent", {file("/P/a/f", "a1"), file("/P/b/f", "a1")}, {"/"}, "[/P/a /P/b]=100"},
        {"three placements", {file("/A/x/f", "a1"), file("/A/y/f", "a1"), file("/B/x/f", "a1"), file("/A/z", "a9")},
         {"/"}, "[/A/x /A/y /B/x]=200"},
        {"clone sizes 0, 100, 100",
         {file("/A/f", "a1"), file("/B/f", "a1", 100, true), file("/C/f", "a1", 100, true)}, {"/"}, "[/A /B /C]=100"},
        {"two wholly cloned folders free nothing",
         {file("/A/f", "a1", 100, true), file("/B/f", "a1", 100, true)}, {"/"}, ""},
        {"a nested source root stays out of the outer one",
         {file("/R1/f", "a1"), file("/R1/N/g", "a2"), file("/R2/f", "a1")}, {"/R1", "/R1/N", "/R2"}, "[/R1 /R2]=100"},
        {"identical empty files free nothing", {file("/A/f", "a0", 0), file("/B/f", "a0", 0)}, {"/"}, ""},
        {"paths without a slash are skipped", {file("f", "a1"), file("g", "a1")}, {"/"}, ""},
        {"composed and decomposed names are two folders",
         {file("/caf\xC3\xA9/f", "a1"), file("/cafe\xCC\x81/f", "a1")}, {"/"},
         "[/cafe\xCC\x81 /caf\xC3\xA9]=100"},
        {"nested groups under a larger one",
         {file("/X/a/f", "a1"), file("/X/a/g", "a2"), file("/X/h", "a3", 300), file("/Y/a/f", "a1"), file("/Y/a/g", "a2"),
          file("/Y/h", "a3", 300), file("/Z/a/f", "a1"), file("/Z/a/g", "a2")},
         {"/"}, "[/X /Y]=500{[/X/a /Y/a /Z/a]=200}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(DuplicateFolders::find(c.entries, c.roots)), c.expected);
    }
}

// Shapes the path splitting and the merging of the entries' folders must get
// right, each with the forest it gives.
TEST(DuplicateFolders, TrickyShapesGiveTheSameForest)
{
    // In the three-level row each amount leaves out what the level above has counted. /X and /Y
    // hold 100 + 200 + 400 = 700; three copies of a at 300 have 600 to spare, less the 300 within
    // that 700; four copies of b have 300 to spare, less the 200 that go with the spare copies of
    // a, leaving 100.
    const std::vector<ForestCase> cases = {
        {"three levels of nested duplicate folders",
         {file("/X/a/b/f", "a1"), file("/X/a/g", "a2", 200), file("/X/h", "a3", 400), file("/Y/a/b/f", "a1"),
          file("/Y/a/g", "a2", 200), file("/Y/h", "a3", 400), file("/Z/a/b/f", "a1"), file("/Z/a/g", "a2", 200),
          file("/W/a/b/f", "a1")},
         {"/"}, "[/X /Y]=700{[/X/a /Y/a /Z/a]=300{[/W/a/b /X/a/b /Y/a/b /Z/a/b]=100}}"},
        {"a hidden file in one folder only breaks the match",
         {file("/A/f", "a1"), file("/A/.hidden", "h1"), file("/B/f", "a1")}, {"/"}, ""},
        {"hidden files in both folders match",
         {file("/A/f", "a1"), file("/A/.hidden", "h1"), file("/B/.hidden", "h1"), file("/B/f", "a1")}, {"/"},
         "[/A /B]=200"},
        {"a hidden folder matches like any other", {file("/A/.cache/f", "a1"), file("/B/f", "a1")}, {"/"},
         "[/A/.cache /B]=100"},
        {"same names, other contents", {file("/A/f", "a1"), file("/A/g", "a2"), file("/B/f", "a1"), file("/B/g", "a3")},
         {"/"}, ""},
        {"a file and a folder of the same name differ",
         {file("/A/x", "a1"), file("/A/y", "a2"), file("/B/x/y", "a2"), file("/B/x", "a1")}, {"/"}, ""},
        {"a folder reached through a symbolic link is a folder of its own",
         {file("/Real/f", "a1"), file("/Real/g", "a2"), file("/Links/real/f", "a1"), file("/Links/real/g", "a2")},
         {"/"}, "[/Links/real /Real]=200"},
        {"files right under / and a folder of the same contents",
         {file("/f", "a1"), file("/A/f", "a1"), file("/B/f", "a1")}, {"/"}, "[/A /B]=100"},
        {"relative paths have folders too", {file("a/f", "a1"), file("b/f", "a1")}, {"/"}, "[a b]=100"},
        {"an empty name after a trailing slash", {file("/A/", "a1"), file("/B/", "a1")}, {"/"}, "[/A /B]=100"},
        {"one folder's path a prefix of another's", {file("/A/f", "a1"), file("/AB/f", "a1"), file("/A/B/f", "a2")},
         {"/"}, ""},
        {"names that are not UTF-8", {file("/\xFF/f", "a1"), file("/\xFE/f", "a1")}, {"/"}, "[/\xFE /\xFF]=100"},
        {"a file and a folder of one name among many names", manyNamesAndOneTwin(), {"/"}, "[/A /B]=2200"},
        {"a nested source root links to its outer folder",
         {file("/R/a/f", "a1"), file("/R/b/f", "a1"), file("/R/a/g", "a2"), file("/R/b/g", "a2")},
         {"/R", "/R/a"}, "[/R/a /R/b]=200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(DuplicateFolders::find(c.entries, c.roots)), c.expected);
        // Works on a copy because the row is const. Backwards, a folder's files reach find before
        // or after those of its subfolders, the opposite of the first call.
        auto reversed = c.entries;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(render(DuplicateFolders::find(reversed, c.roots)), c.expected);
    }
}

TEST(DuplicateFolders, GroupsCarrySizesAndStableIdentifiers)
{
    // Two groups are expected at the top: /X with /Y, and /W/b with /W/c. /Z/a equals /X/a and
    // /Y/a, so it belongs to a group nested under the first and does not raise the count.
    std::vector<Entry> entries = {file("/X/a/f", "a1", 10), file("/X/a/g", "a2", 20), file("/X/h", "a3", 300),
                                  file("/Y/a/f", "a1", 10), file("/Y/a/g", "a2", 20), file("/Y/h", "a3", 300),
                                  file("/Z/a/f", "a1", 10), file("/Z/a/g", "a2", 20), file("/W/b/q", "a4", 7),
                                  file("/W/c/q", "a4", 7),  file("/W/d", "a5", 1)};
    const auto expected = DuplicateFolders::find(entries, {"/"});
    ASSERT_EQ(expected.size(), 2u);
    // Index 0 is /X with /Y, although /W/b comes first by path: three files of 10 + 20 + 300 = 330
    // bytes, counted for one folder and not for both.
    EXPECT_EQ(expected[0].fileCount, 3);
    EXPECT_EQ(expected[0].size, 330u);
    EXPECT_EQ(expected[0].id.size(), 32u);
    EXPECT_EQ(expected[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(entries.begin(), entries.end(), random);
        // Compares the groups themselves and not their rendered text, and so also requires the
        // same order of groups.
        EXPECT_EQ(DuplicateFolders::find(entries, {"/"}), expected);
    }
    platform::CancellationFlag cancel;
    // Set before the call, so find meets a flag that is already raised. These entries do hold
    // duplicates, so the empty result comes from the cancellation.
    cancel.cancel();
    EXPECT_TRUE(DuplicateFolders::find(entries, {"/"}, &cancel).empty());
}

// Enough entries that their folders are collected in several shards: every
// folder must come out whole, under the right parent, whatever the order.
TEST(DuplicateFolders, ManyFoldersGiveTheSameForestInAnyOrder)
{
    constexpr int parents = 100;
    // Has to stay even: with an odd number the last folder of each parent would have no partner,
    // and both the expected count and the loop over the pairs would be off.
    constexpr int foldersPerParent = 250;  // pairs of equal folders
    constexpr int filesPerFolder = 4;
    std::vector<Entry> entries;
    for (int p = 0; p < parents; ++p) {
        for (int f = 0; f < foldersPerParent; ++f) {
            const auto folder = "/T/p" + std::to_string(p) + "/a" + std::to_string(f);
            // Integer division gives neighbours the same contents: for p = 2, folders 6 and 7 both
            // get 2 * 250 + 3 = 503. f / 2 ends at 124, below the step of 250, so no two parents
            // share a number and each group stays a pair.
            const int contents = p * foldersPerParent + f / 2;
            for (int i = 0; i < filesPerFolder; ++i)
                entries.push_back(file(folder + "/f" + std::to_string(i), "c" + std::to_string(contents) + "." +
                                                                             std::to_string(i),
                                       static_cast<std::uint64_t>(10 + i)));
        }
        // Puts a file directly in the parent, with an asset no other parent has, so that parents
        // never match and hold both files and folders.
        entries.push_back(file("/T/p" + std::to_string(p) + "/own", "own" + std::to_string(p)));
    }
    std::mt19937 random(11);
    std::shuffle(entries.begin(), entries.end(), random);
    const auto forest = DuplicateFolders::find(entries, {"/T"});

    // 100 * 250 / 2 = 12500 pairs, all at the top level, as no parent folder is part of a group.
    ASSERT_EQ(forest.size(), static_cast<std::size_t>(parents * foldersPerParent / 2));
    std::set<std::string> pairs;
    for (const auto& found : forest) {
        // Fatal on failure, because folders[1] is read below.
        ASSERT_EQ(found.folders.size(), 2u);
        EXPECT_EQ(found.fileCount, filesPerFolder);
        EXPECT_EQ(found.size, 10u + 11u + 12u + 13u);
        EXPECT_EQ(found.reclaimable, found.size);
        EXPECT_TRUE(found.children.empty());
        pairs.insert(found.folders[0] + " " + found.folders[1]);
    }
    for (int p = 0; p < parents; ++p) {
        for (int f = 0; f < foldersPerParent; f += 2) {
            const auto parent = "/T/p" + std::to_string(p) + "/a";
            // The key relies on the lower name coming first in the group. With f even, f + 1
            // changes just the last digit, as in a8 a9 or a10 a11, so text order and number order
            // agree.
            EXPECT_TRUE(pairs.contains(parent + std::to_string(f) + " " + parent + std::to_string(f + 1)))
                << parent << f;
        }
    }
    // The generator runs on from the first shuffle, which gives the entries another order than the
    // one the forest was built from.
    std::shuffle(entries.begin(), entries.end(), random);
    EXPECT_EQ(DuplicateFolders::find(entries, {"/T"}), forest);
    // The same entries as the scan cache's snapshot hands them over: views.
    std::vector<DuplicateFolders::EntryView> views;
    for (const auto& entry : entries)
        views.push_back({entry.path, entry.assetID, entry.fileSize, entry.isClone});
    // The views follow the second shuffle, so this checks the overload for views and independence
    // from order together.
    EXPECT_EQ(DuplicateFolders::find(views, {"/T"}), forest);
}

TEST(DuplicateFolders, FilterBySizeAndSearchText)
{
    constexpr std::uint64_t MB = 1'000'000;
    // Built by hand, so a child may outweigh its parent, as 2000 MB under 400 MB does here; that
    // is what makes a group fall below the minimum while something inside it stays.
    const std::vector<DuplicateFolderGroup> forest = {
        group({"/Big/one", "/Big/two"}, 3000 * MB, {group({"/Big/one/Small", "/Big/two/Small"}, 400 * MB,
                                                          {group({"/Big/one/Small/Deep", "/Other/Deep"}, 2000 * MB)})}),
        group({"/Mid/a", "/Mid/b"}, 400 * MB, {group({"/Mid/a/Inner", "/Mid/b/Inner"}, 2000 * MB)}),
        group({"/Tiny/a", "/Tiny/b"}, 5 * MB),
    };
    struct Case {
        const char* name;
        std::uint64_t minimum;
        // std::nullopt means no search at all. The needles are given in lower case, while the
        // folder names carry capitals.
        std::optional<std::string> needle;
        std::string expected;
    };
    // With a minimum of 1000 MB, Small at 400 MB drops out and Deep moves up to its grandparent,
    // while Inner takes the place of Mid at the top level. Searching "deep" keeps /Big/one and
    // /Big/two, whose own paths lack the word, because a descendant has it; Small is still left
    // out for its size.
    const std::vector<Case> cases = {
        {"everything", 0, std::nullopt,
         "[/Big/one /Big/two]=3000000000{[/Big/one/Small /Big/two/Small]=400000000{[/Big/one/Small/Deep "
         "/Other/Deep]=2000000000}}, [/Mid/a /Mid/b]=400000000{[/Mid/a/Inner /Mid/b/Inner]=2000000000}, "
         "[/Tiny/a /Tiny/b]=5000000"},
        {"small groups give way to what they hold", 1'000'000'000, std::nullopt,
         "[/Big/one /Big/two]=3000000000{[/Big/one/Small/Deep /Other/Deep]=2000000000}, "
         "[/Mid/a/Inner /Mid/b/Inner]=2000000000"},
        {"a nested match keeps its ancestors", 1'000'000'000, "deep",
         "[/Big/one /Big/two]=3000000000{[/Big/one/Small/Deep /Other/Deep]=2000000000}"},
        {"search is case-insensitive", 0, "tiny", "[/Tiny/a /Tiny/b]=5000000"},
        {"nothing matches", 0, "nowhere", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(DuplicateFolders::filter(forest, c.minimum, c.needle)), c.expected);
    }
}

}  // namespace geminor::test
