/*
 * Compares the specialised sorts with a general comparison on random sets, then pins the rules one
 * by one: tie-breaks, name collation, path orders and the text comparisons beneath them. The
 * fixture fixes the collation locale, since name orders depend on it. The last test stands apart
 * and collates on fresh threads while a child process exits.
 */
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GeminorModelTestSupport.h"
#include "model/SortOrders.h"

namespace geminor::test {

namespace {

using Field = SortKey::Field;
using Direction = SortKey::Direction;

// Fills just the fields that the sort keys and tie-breaks read; the rest keep their defaults.
DuplicateGroup setOf(std::string id, std::string name, std::int64_t copies, std::uint64_t total, std::uint64_t wasted)
{
    DuplicateGroup group;
    group.id = std::move(id);
    group.assetName = std::move(name);
    group.copyCount = copies;
    group.totalSize = total;
    group.wastedSize = wasted;
    return group;
}

class SortOrders : public ::testing::Test {
protected:
    void SetUp() override { setCollationLocaleForTesting("en_US"); }
    // The override is global to the process, so it is lifted again for the tests that follow.
    void TearDown() override { setCollationLocaleForTesting(std::nullopt); }
};

}  // namespace

// Every dedicated single-key sort gives the order of the general comparison,
// on sets with many equal keys, huge sizes and equivalent or empty names.
TEST_F(SortOrders, DedicatedSortsGiveTheGeneralOrder)
{
    // A fixed seed gives the same sets in every run, so a failure can be repeated.
    std::mt19937_64 random(20261214);
    const std::vector<std::string> names = {"",        "a",          "B",          "café",     "cafe\xCC\x81",
                                            "File 2",  "File 10",    "Ärger",      "b",        "Stra\xC3\x9F" "e",
                                            "Strasse", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xD0\x96", "file 2",
                                            "A",       "Photo 1.jpg", "Photo 1.JPG", "Bad\xFF",   "Photo 0001.jpg",
                                            std::string(40, 'z') + "1", std::string(40, 'z') + "2"};
    // Values from 2^63 up would turn negative in a signed comparison and sort before 0.
    const std::vector<std::uint64_t> sizes = {0, 1, 2, (1ULL << 63), (1ULL << 63) + 1, UINT64_MAX};
    std::vector<DuplicateGroup> groups;
    for (int i = 0; i < 2000; ++i) {
        // With 2000 sets and only 500 possible ids, many ids repeat. Copy counts run from -1 to 3,
        // so negative keys and long runs of equal ones both occur.
        groups.push_back(setOf(std::to_string(random() % 500), names[random() % names.size()],
                               static_cast<std::int64_t>(random() % 5) - 1, sizes[random() % sizes.size()],
                               sizes[random() % sizes.size()]));
    }
    std::vector<std::vector<SortKey>> orders;
    for (auto field : {Field::copyCount, Field::totalSize, Field::wastedSize, Field::assetName})
        for (auto direction : {Direction::forward, Direction::reverse})
            orders.push_back({SortKey{field, direction}});
    // No keys at all and two keys are covered too, next to the eight single-key orders.
    orders.push_back({});
    orders.push_back({SortKey{Field::copyCount, Direction::reverse}, SortKey{Field::assetName, Direction::forward}});
    for (const auto& keys : orders) {
        SCOPED_TRACE(keys.empty() ? -1 : static_cast<int>(keys.front().field) * 2 + static_cast<int>(keys.front().direction));
        auto dedicated = groups;
        auto general = groups;
        sortGroups(dedicated, keys);
        sortGroupsByComparator(general, keys);
        EXPECT_EQ(idsOf(dedicated), idsOf(general));
        // Since ids repeat, equal id lists could still hide sets that were swapped; comparing
        // whole sets rules that out.
        EXPECT_EQ(dedicated, general);
    }
}

TEST_F(SortOrders, PinnedCases)
{
    struct Case {
        const char* name;
        std::vector<DuplicateGroup> groups;
        std::vector<SortKey> keys;
        std::vector<std::string> ids;
    };
    // Ties on the key are broken by name and then by id, both ascending even when the key runs in
    // reverse. The tie-break compares plain text, where "B" comes before "a", while sorting by the
    // name field uses the collation, where alpha precedes Beta. Two spellings of café count as
    // equal, so the id decides there.
    const std::vector<Case> cases = {
        {"equal count and name: smaller id, forward",
         {setOf("2", "x", 2, 0, 0), setOf("1", "x", 2, 0, 0)}, {{Field::copyCount, Direction::forward}}, {"1", "2"}},
        {"equal count and name: smaller id, reverse",
         {setOf("2", "x", 2, 0, 0), setOf("1", "x", 2, 0, 0)}, {{Field::copyCount, Direction::reverse}}, {"1", "2"}},
        {"waste of 2^63 before 1 byte", {setOf("s", "x", 2, 0, 1), setOf("h", "x", 2, 0, 1ULL << 63)},
         defaultSortOrder(), {"h", "s"}},
        {"copy counts are signed", {setOf("p", "x", 1, 0, 0), setOf("n", "x", -1, 0, 0)},
         {{Field::copyCount, Direction::forward}}, {"n", "p"}},
        {"Beta before alpha on ties", {setOf("1", "alpha", 2, 0, 0), setOf("2", "Beta", 2, 0, 0)},
         {{Field::copyCount, Direction::forward}}, {"2", "1"}},
        {"alpha before Beta by name", {setOf("2", "Beta", 2, 0, 0), setOf("1", "alpha", 2, 0, 0)},
         {{Field::assetName, Direction::forward}}, {"1", "2"}},
        {"File 2 before File 10", {setOf("10", "File 10", 2, 0, 0), setOf("2", "File 2", 2, 0, 0)},
         {{Field::assetName, Direction::forward}}, {"2", "10"}},
        {"equivalent names: the id decides",
         {setOf("b", "caf\xC3\xA9", 2, 0, 0), setOf("a", "cafe\xCC\x81", 2, 0, 0)},
         {{Field::copyCount, Direction::forward}}, {"a", "b"}},
        {"no keys: name then id", {setOf("2", "b", 1, 0, 0), setOf("3", "a", 9, 0, 0), setOf("1", "b", 5, 0, 0)},
         {}, {"3", "1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto groups = c.groups;
        sortGroups(groups, c.keys);
        EXPECT_EQ(idsOf(groups), c.ids);
    }
}

// The name order on names whose collation keys share long beginnings or are
// equal: case, accents, digit runs, scripts, sharp s, long names. Names of
// equal keys (one line here) keep their plain text order in both directions.
TEST_F(SortOrders, NameOrder)
{
    const std::vector<std::vector<std::string>> ascending = {
        {"A", "a"},
        {"\xC3\x84", "\xC3\xA4"},  // Ä, ä
        {"File 2"},
        {"file 3"},
        {"File 10"},
        {"Photo 1.JPG", "Photo 1.jpg"},
        {"Strasse"},
        {"Stra\xC3\x9F" "e"},  // Straße
        {std::string(40, 'z') + " 2"},
        {std::string(40, 'z') + " 10"},
        {"\xCE\xB1"},  // α
        {"\xCE\xA9"},  // Ω
        {"\xD0\xB6"},  // ж
        {"\xD0\xAF"},  // Я
    };
    std::vector<std::string> forward;
    for (const auto& equal : ascending)
        forward.insert(forward.end(), equal.begin(), equal.end());
    std::vector<std::string> reverse;
    // Only the lines are walked backwards; names within a line keep their order, as equal
    // collation keys fall back to ascending plain text in both directions.
    for (auto equal = ascending.rbegin(); equal != ascending.rend(); ++equal)
        reverse.insert(reverse.end(), equal->begin(), equal->end());
    std::vector<DuplicateGroup> groups;
    // Filled from the last name to the first, so the forward sort can't pass by leaving its input
    // as it was.
    for (std::size_t i = forward.size(); i > 0; --i)
        groups.push_back(setOf(std::to_string(i), forward[i - 1], 2, 0, 0));
    for (const auto& [direction, expected] : {std::pair{Direction::forward, forward}, std::pair{Direction::reverse, reverse}}) {
        SCOPED_TRACE(static_cast<int>(direction));
        auto sorted = groups;
        sortGroups(sorted, {{Field::assetName, direction}});
        std::vector<std::string> names;
        for (const auto& group : sorted)
            names.push_back(group.assetName);
        EXPECT_EQ(names, expected);
    }
}

TEST_F(SortOrders, FixedOrders)
{
    std::vector<DuplicatePath> copies(3);
    copies[0].path = "/b";
    copies[1].path = "/z";
    copies[1].isPrimary = true;
    copies[2].path = "/a";
    // The primary leads although "/z" is the greatest path; the others follow by path.
    sortPathsPrimaryFirst(copies);
    EXPECT_EQ(copies[0].path, "/z");
    EXPECT_EQ(copies[1].path, "/a");
    EXPECT_EQ(copies[2].path, "/b");

    std::vector<std::string> targets = {"/Volumes/A/bc", "/Volumes/A/z", "/Volumes/A", "/Volumes/A/e\xCC\x81"};
    // Shorter paths come first, counted in visible characters, then by text. The "e" with its
    // combining accent counts as one, so that path has 12 characters like "/Volumes/A/z" and
    // precedes "/Volumes/A/bc" with 13, though it has more bytes.
    sortByRescanTargetOrder(targets, [](const std::string& path) -> const std::string& { return path; });
    EXPECT_THAT(targets, ::testing::ElementsAre("/Volumes/A", "/Volumes/A/z", "/Volumes/A/e\xCC\x81", "/Volumes/A/bc"));

    std::vector<std::string> paths = {"b", "B", "a\xCC\x8A", "\xC3\xA5", "A"};
    // Both spellings of å compare equal and stay in input order. They sort after "b", so the
    // decomposed one is not placed by its leading "a".
    sortByPlainText(paths, [](const std::string& path) -> const std::string& { return path; });
    EXPECT_THAT(paths, ::testing::ElementsAre("A", "B", "b", "a\xCC\x8A", "\xC3\xA5"));

    std::vector<std::pair<std::string, int>> tallies = {{"x", 5}, {"y", 9}, {"z", 5}};
    // Highest count first; the two tallies of 5 follow by name.
    sortTallies(tallies);
    EXPECT_THAT(tallies, ::testing::ElementsAre(std::pair<std::string, int>{"y", 9}, std::pair<std::string, int>{"x", 5},
                                                std::pair<std::string, int>{"z", 5}));
}

TEST_F(SortOrders, TextComparisons)
{
    EXPECT_EQ(plainTextCompare("caf\xC3\xA9", "cafe\xCC\x81"), 0);
    EXPECT_LT(plainTextCompare("B", "a"), 0);
    // Plain text knows no numbers: "1" sorts before "9", so file10 comes first. The localized
    // comparison below reads digit runs as numbers.
    EXPECT_LT(plainTextCompare("file10", "file9"), 0);
    EXPECT_LT(plainTextCompare("\xFF", "\xFF\x01"), 0);  // not UTF-8: bytes
    EXPECT_LT(localizedStandardCompare("alpha", "Beta"), 0);
    EXPECT_LT(localizedStandardCompare("Photo 2", "photo 10"), 0);
    // Case alone makes no difference to the localized comparison, while accents do.
    EXPECT_EQ(localizedStandardCompare("abc", "ABC"), 0);
    EXPECT_NE(localizedStandardCompare("resume", "résumé"), 0);
    // Keys compare directly with the less-than operator, which lets a sort compute each key once.
    EXPECT_LT(localizedSortKey("File 2"), localizedSortKey("File 10"));
    EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);
    // A carriage return and line feed together form one grapheme, so the four bytes give three.
    EXPECT_EQ(graphemeCount("ab\r\n"), 3u);
}

// The application's workers are never joined: a sort may still be starting on
// a new worker while the process exits, and must find the collation as it was.
TEST(SortOrdersDeathTest, SortsStartedWhileTheProcessExitsDoNotCrashIt)
{
    // This style runs the test program anew for the child, so it doesn't inherit a process whose
    // other threads are missing after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whether a thread starts just as the process exits is a matter of timing, so one run would
    // prove little.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                (void)localizedSortKey("File 1");
                for (int worker = 0; worker < 4; ++worker) {
                    // Each worker keeps starting short-lived threads, so some thread is likely to
                    // make its first use of the collation during the exit. The workers are
                    // detached because their loops never end; only the exit stops them.
                    std::thread([] {
                        for (;;)
                            std::thread([] { (void)localizedSortKey("R\xC3\xA9sum\xC3\xA9 10"); }).join();
                    }).detach();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace geminor::test
