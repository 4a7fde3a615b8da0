/*
 * Checks how duplicate paths are counted into a tree of folders under the source roots, and how a
 * path is matched to a folder or a root. The tests work on path strings alone and touch no disk.
 * FolderTree::build makes a tree straight from a list of sets; FolderIndex is prepared once for
 * the whole list and then gives the tree of any selection, which must equal what build makes of
 * that selection. The later tests read a finished tree as visible rows and look up folders by
 * path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/FolderMatcher.h"
#include "model/FolderTree.h"
#include "model/TextOrder.h"

namespace geminor::test {

namespace {

using Row = FolderTree::Row;
using Counts = std::unordered_map<std::string, std::int64_t>;

// The groups share one id and one name, because the tests here compare only what follows from the
// paths.
std::vector<DuplicateGroup> setsOf(const std::vector<std::vector<std::string>>& sets)
{
    std::vector<DuplicateGroup> groups;
    for (const auto& paths : sets) {
        std::vector<DuplicatePath> copies;
        for (const auto& path : paths) {
            DuplicatePath copy;
            copy.path = path;
            copies.push_back(copy);
        }
        groups.push_back(makeDuplicateGroup("ID", "name", std::nullopt, copies));
    }
    return groups;
}

// The children of a folder are sorted by the collation locale, so it is pinned for each test and
// released afterwards; otherwise the expected orders could depend on the machine.
class FolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override { setCollationLocaleForTesting("en_US"); }
    void TearDown() override { setCollationLocaleForTesting(std::nullopt); }
};

}  // namespace

TEST_F(FolderTreeTest, BuildCountsCopiesPerRoot)
{
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> sets;
        std::vector<std::string> roots;
        // The roots expected in the tree, which can be fewer than those passed in: a root that
        // holds no copy is dropped.
        std::vector<std::string> treeRoots;
        Counts counts;
        std::unordered_map<std::string, std::vector<std::string>> children;
    };
    // A path counts for one root only, the deepest that contains it, and then for each folder
    // between that root and the file. In the first case /A/B/y/2 goes to /A/B, so /A has 1 and not
    // 2. In the second, "/" gets /C/2 and /3 but not /A/x/1, which /A claims.
    const std::vector<Case> cases = {
        {"a nested root is a root of its own",
         {{"/A/x/1", "/A/B/y/2"}},
         {"/A", "/A/B"},
         {"/A", "/A/B"},
         {{"/A", 1}, {"/A/x", 1}, {"/A/B", 1}, {"/A/B/y", 1}},
         {{"/A", {"/A/x"}}, {"/A/B", {"/A/B/y"}}}},
        {"the root / collects what no longer root claims",
         {{"/A/x/1", "/C/2", "/3"}},
         {"/", "/A"},
         {"/", "/A"},
         {{"/", 2}, {"/C", 1}, {"/A", 1}, {"/A/x", 1}},
         {{"/", {"/C"}}, {"/A", {"/A/x"}}}},
        {"paths outside every root count nowhere; an empty root is not listed",
         {{"/Elsewhere/1", "/Elsewhere/2"}, {"/A/1"}},
         {"/Unused", "/A"},
         {"/A"},
         {{"/A", 1}},
         {}},
        {"children in localized order",
         {{"/R/photo 10/1", "/R/Photo 2/1", "/R/alpha/1", "/R/alpha/2"}},
         {"/R"},
         {"/R"},
         {{"/R", 4}, {"/R/photo 10", 1}, {"/R/Photo 2", 1}, {"/R/alpha", 2}},
         {{"/R", {"/R/alpha", "/R/Photo 2", "/R/photo 10"}}}},
        {"composed and decomposed twins are two folders",
         {{"/R/caf\xC3\xA9/1", "/R/cafe\xCC\x81/1"}},
         {"/R"},
         {"/R"},
         {{"/R", 2}, {"/R/caf\xC3\xA9", 1}, {"/R/cafe\xCC\x81", 1}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = FolderTree::build(setsOf(c.sets), c.roots);
        EXPECT_EQ(tree.roots, c.treeRoots);
        EXPECT_EQ(tree.counts, c.counts);
        // The roots are also kept as they were given, so "/Unused" is still found here though it
        // is missing from the tree's own roots.
        EXPECT_EQ(tree.sourceRoots, c.roots);
        // The two spellings of the name are canonically equivalent, so the test leaves their order
        // open and checks only that they remain two separate children.
        if (std::string(c.name).find("twins") != std::string::npos) {
            ASSERT_EQ(tree.children["/R"].size(), 2u);
        } else {
            EXPECT_EQ(tree.children, c.children);
        }
    }
    EXPECT_EQ(FolderTree::empty(), FolderTree{});
}

// A filter pass takes the tree of the sets it keeps from the folders of the
// whole list: that tree must be the one the kept sets make on their own,
// whichever of them are kept.
TEST_F(FolderTreeTest, TheTreeOfAPartOfTheListIsThatPartsOwnTree)
{
    // The sets mix nested folders, paths outside some of the roots, a path without any folder, and
    // composed and decomposed names, so that leaving one out changes counts, children or roots.
    const auto sets = setsOf({{"/A/x/1", "/A/B/y/2"},
                              {"/A/x/z/3", "/C/4"},
                              {"/A/B/5", "/Elsewhere/6", "/A/B/y/q/7"},
                              {"/A/w/8", "/A/x/9", "no folder"},
                              {"/A/caf\xC3\xA9/10", "/A/cafe\xCC\x81/11", "/A/Caf\xC3\xA9 2/12"}});
    std::vector<std::shared_ptr<const DuplicateGroup>> shared;
    for (const auto& set : sets)
        shared.push_back(std::make_shared<const DuplicateGroup>(set));
    // These include a nested root listed before its parent, a root listed twice, and no roots at
    // all.
    const std::vector<std::vector<std::string>> rootLists = {
        {"/A", "/A/B"}, {"/", "/A"}, {"/A/B", "/A", "/A/B"}, {"/C", "/Elsewhere"}, {},
    };
    for (const auto& roots : rootLists) {
        const FolderIndex index(shared, roots);
        // Each bit of `part` stands for one set, so with 5 sets the loop goes through all 32
        // selections. Part 5, binary 101, keeps sets 0 and 2; part 0 keeps none and must still
        // equal a tree built from an empty list.
        for (std::uint32_t part = 0; part < (1u << sets.size()); ++part) {
            SCOPED_TRACE(::testing::Message() << "roots " << ::testing::PrintToString(roots) << ", part " << part);
            std::vector<std::uint32_t> positions;
            std::vector<DuplicateGroup> kept;
            for (std::uint32_t i = 0; i < sets.size(); ++i) {
                if (part & (1u << i)) {
                    positions.push_back(i);
                    kept.push_back(sets[i]);
                }
            }
            EXPECT_EQ(index.tree(positions), FolderTree::build(kept, roots));
        }
        // Without positions the index gives the tree of the whole list.
        EXPECT_EQ(index.tree(), FolderTree::build(sets, roots));
    }
}

TEST_F(FolderTreeTest, RowsNearestFolderAndAncestors)
{
    // Three of the four copies lie under /A: two of them in /A/x or below, one in /A/z. A folder's
    // count thus includes its subfolders.
    auto tree = FolderTree::build(setsOf({{"/A/x/y/1", "/A/x/2", "/A/z/3", "/B/4"}}), {"/A", "/B"});
    // With nothing expanded only the roots show. The last field says whether a folder has
    // children, so it is true for /A even while they are hidden.
    EXPECT_THAT(tree.rows({}), ::testing::ElementsAre(Row{"/A", "A", 0, 3, true}, Row{"/B", "B", 0, 1, false}));
    // The order of the expanded folders does not affect the order of the rows. /A/z and /B are in
    // the list but have no children, so they add no rows.
    EXPECT_THAT(tree.rows({"/A", "/A/x", "/B", "/A/z"}),
                ::testing::ElementsAre(Row{"/A", "A", 0, 3, true}, Row{"/A/x", "x", 1, 2, true},
                                       Row{"/A/x/y", "y", 2, 1, false}, Row{"/A/z", "z", 1, 1, false},
                                       Row{"/B", "B", 0, 1, false}));
    EXPECT_NE(std::hash<Row>{}(Row{"/A", "A", 0, 3, true}), std::hash<Row>{}(Row{"/A", "A", 0, 3, false}));

    // The search starts at the path itself and climbs to the first folder that has a count: /A/q/r
    // passes /A/q, which has none, and ends at /A. A path under no counted folder gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> nearest = {
        {"/A/x/y/1", "/A/x/y"}, {"/A/x", "/A/x"}, {"/A/q/r", "/A"}, {"/Elsewhere/f", std::nullopt}, {"rel", std::nullopt},
    };
    for (const auto& [path, folder] : nearest) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FolderTree::nearestFolder(path, tree.counts), folder);
    }

    const std::vector<std::pair<std::string, std::vector<std::string>>> ancestors = {
        {"/A/x/y", {"/A", "/A/x"}}, {"/A", {}}, {"/Elsewhere/x", {}}, {"/A/B/c/d", {"/A/B", "/A/B/c"}},
        {"/x/y", {"/", "/x"}},
    };
    for (const auto& [path, expected] : ancestors) {
        SCOPED_TRACE(path);
        // The list starts at the deepest root above the path and leaves out the path itself:
        // /A/B/c/d gives /A/B and /A/B/c, without /A. The case /x/y swaps "/A" for "/" because "/"
        // would otherwise contain the paths that are expected to have no root.
        EXPECT_EQ(FolderTree::ancestorsToExpand(path, {path == "/x/y" ? "/" : "/A", "/A/B"}), expected);
    }
}

TEST(FolderMatcher, FolderLessNestedRoots)
{
    struct Case {
        std::string folder;
        std::vector<std::string> roots;
        std::vector<std::string> nestedRoots;
        std::vector<std::pair<std::string, bool>> paths;
    };
    // A match has to end at a path separator, so /Users/a does not take in /Users/ab, and the
    // nested root /V/W does not exclude /V/Wx/f. A folder is not nested in itself, and an
    // unrelated root such as /X is left out.
    const std::vector<Case> cases = {
        {"/Users/a", {}, {}, {{"/Users/a", true}, {"/Users/a/x", true}, {"/Users/ab", false}, {"/Users", false}}},
        {"/", {}, {}, {{"/anything/at/all", true}, {"/", true}, {"relative", false}}},
        {"/V", {"/V", "/V/W", "/X"}, {"/V/W"}, {{"/V/W/f", false}, {"/V/Wx/f", true}, {"/V/W", false}}},
        {"/", {"/", "/V"}, {"/V"}, {{"/V/f", false}, {"/Y/f", true}}},
        {"/caf\xC3\xA9", {}, {}, {{"/caf\xC3\xA9/f", true}, {"/cafe\xCC\x81/f", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto matcher = FolderMatcher::forFolder(c.folder, c.roots);
        EXPECT_EQ(matcher.nestedRoots, c.nestedRoots);
        for (const auto& [path, matches] : c.paths) {
            SCOPED_TRACE(path);
            EXPECT_EQ(matcher.matches(path), matches);
        }
    }
    // A nested root "/" covers every absolute path, so nothing is left for /V to match.
    EXPECT_FALSE((FolderMatcher{"/V", {"/"}}.matches("/V/f")));
    // The first root in the list that contains the path is returned, not the deepest. A caller
    // that wants the deepest must put longer roots first, as the swapped list in the next line
    // shows.
    EXPECT_EQ(FolderMatcher::containingRoot("/A/B/c", {"/A/B", "/A"}), std::optional<std::string>("/A/B"));
    EXPECT_EQ(FolderMatcher::containingRoot("/A/B/c", {"/A", "/A/B"}), std::optional<std::string>("/A"));
    EXPECT_EQ(FolderMatcher::containingRoot("/Q", {"/A", "/A/B"}), std::nullopt);
}

}  // namespace geminor::test
