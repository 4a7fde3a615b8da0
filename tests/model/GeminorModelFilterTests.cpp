/*
 * Checks what a filter pass of the model publishes: the sorted groups, the folder tree, the
 * selected folder and the version counters. A test changes the search text, sort order, sets or
 * folders and calls applyFilter; the pass works in the background and its result appears once the
 * main executor runs. That is why each test settles the filter before it reads published values.
 * Tests with a list of steps reuse one model, so each step starts from the state left by the
 * previous ones.
 */
#include <chrono>
#include <thread>

#include "GeminorModelTestSupport.h"
#include "model/FilterMatching.h"
#include "model/SearchText.h"

namespace geminor::test {

using ModelFilter = ModelFixture;

TEST_F(ModelFilter, FastTypingPublishesOnlyTheLastPass)
{
    auto model = makeModel();
    model->setDuplicateGroups({groupOf("A", "apple.jpg", 10, {"/r/apple.jpg", "/r/x/apple.jpg"}),
                               groupOf("B", "banana.jpg", 30, {"/r/banana.jpg", "/r/x/banana.jpg"}),
                               groupOf("C", "cherry.png", 20, {"/r/cherry.png", "/r/x/cherry.png"})});
    int publications = 0;
    // Subscribed after the sets are in place, so the count covers only what the typing below
    // publishes.
    model->filteredGroups.subscribe([&](const auto&) { ++publications; });

    for (const char* typed : {"a", "ap", "app", "appl", "apple"}) {
        model->currentSearchText.set(typed);
        model->applyFilter();
        EXPECT_TRUE(model->isFiltering.value());
    }
    // The background work is finished here, but its result still has to go through the main
    // executor, which this thread has not run yet.
    TaskRunner::shared().waitUntilIdle();
    EXPECT_TRUE(model->isFiltering.value()) << "nothing publishes before the main thread runs";
    // A busy machine may come back to the main thread only after the search
    // field's pause has passed: the pass already asked for covers that text.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(settleFilter(*model));
    // Drains what is left after settling, so that a superseded pass publishing late would raise
    // the count above 1.
    platform::MainExecutor::shared().runPending();
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(idsOf(model->filteredGroups.value()), std::vector<std::string>{"A"});
    ASSERT_TRUE(model->publishedFilter);
    EXPECT_EQ(model->publishedFilter->search, "apple");

    model->currentSearchText.set("");
    model->applyFilter();
    ASSERT_TRUE(settleFilter(*model));
    // Each group has two copies, so one copy's size is wasted: 30 for B, 20 for C and 10 for A.
    EXPECT_EQ(idsOf(model->filteredGroups.value()), (std::vector<std::string>{"B", "C", "A"}))
        << "largest waste first";
}

TEST_F(ModelFilter, ChosenFolderFallsBackToItsAncestorAndReturns)
{
    auto model = makeModel();
    model->sourceRootPaths = {"/Volumes/Photos"};
    model->setDuplicateGroups(
        {groupOf("Y", "beach.jpg", 10, {"/Volumes/Photos/2019/beach.jpg", "/Volumes/Photos/2019/b/beach.jpg"}),
         groupOf("Z", "cat.jpg", 10, {"/Volumes/Photos/cat.jpg", "/Volumes/Photos/old/cat.jpg"})});
    // The folder the user chose is kept apart from the selected one. The selection may fall back
    // while a search hides the chosen folder, but the choice has to stay as it is.
    model->chosenFolder = "/Volumes/Photos/2019";

    struct Step {
        const char* search;
        std::optional<std::string> selected;
        std::vector<std::string> ids;
    };
    // With "cat" only Z is left, which has no copy under 2019, so the selection climbs to
    // /Volumes/Photos. Once the search is empty again it returns to 2019, and Y alone is listed
    // because Z lies outside it. When nothing matches there is no folder to select.
    const std::vector<Step> steps = {
        {"", "/Volumes/Photos/2019", {"Y"}},
        {"cat", "/Volumes/Photos", {"Z"}},
        {"", "/Volumes/Photos/2019", {"Y"}},
        {"nothing matches", std::nullopt, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.search);
        model->currentSearchText.set(step.search);
        model->applyFilter();
        ASSERT_TRUE(settleFilter(*model));
        EXPECT_EQ(model->selectedFolder.value(), step.selected);
        EXPECT_EQ(model->chosenFolder, "/Volumes/Photos/2019");
        EXPECT_EQ(idsOf(model->filteredGroups.value()), step.ids);
    }
    EXPECT_TRUE(model->expandedFolders.value().count("/Volumes/Photos"));
}

TEST_F(ModelFilter, NestedSourceFolderIsLeftOutOfItsParent)
{
    auto model = makeModel();
    model->sourceRootPaths = {"/Data", "/Data/Backup"};
    // Both copies of B lie under the nested root /Data/Backup, so choosing /Data hides it. D stays
    // because one of its copies is in /Data/Docs, although the other one is in the backup.
    model->setDuplicateGroups({groupOf("B", "b.txt", 10, {"/Data/Backup/b.txt", "/Data/Backup/old/b.txt"}),
                               groupOf("D", "d.txt", 10, {"/Data/Docs/d.txt", "/Data/Backup/d.txt"})});
    model->chosenFolder = "/Data";
    model->applyFilter();
    ASSERT_TRUE(settleFilter(*model));
    EXPECT_EQ(idsOf(model->filteredGroups.value()), std::vector<std::string>{"D"});
    EXPECT_EQ(model->selectedFolder.value(), "/Data");
}

TEST_F(ModelFilter, VersionsAndTreeReuse)
{
    auto model = makeModel();
    model->sourceRootPaths = {"/r"};
    model->setDuplicateGroups({groupOf("A", "a.jpg", 10, {"/r/a.jpg", "/r/s/a.jpg"})});

    struct Step {
        const char* name;
        std::function<void()> change;
        std::int64_t filteredGroupsVersion;
        std::int64_t filterChangeVersion;
        bool treeRebuilt;
    };
    // The versions are running totals over all steps. filteredGroupsVersion goes up with each
    // pass, even an equal one. filterChangeVersion moves only with the new search text, not with
    // the first pass, the sort order or the sets. The tree is published again for new text or new
    // sets, even when the sets have the same content.
    const std::vector<Step> steps = {
        {"the first filter moves no change version", [] {}, 1, 0, true},
        {"an equal filter publishes again", [] {}, 2, 0, false},
        {"a new sort order reuses the tree", [&] { model->currentSortOrder = {}; }, 3, 0, false},
        {"new search text", [&] { model->currentSearchText.set("a"); }, 4, 1, true},
        {"new sets", [&] { model->setDuplicateGroups(model->duplicateGroups().value()); }, 5, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Lives for one step only and is captured by reference, so the subscription must be
        // removed before the step ends.
        int treePublications = 0;
        const auto token = model->folderTree.subscribe([&](const auto&) { ++treePublications; });
        step.change();
        model->applyFilter();
        ASSERT_TRUE(settleFilter(*model));
        model->folderTree.unsubscribe(token);
        EXPECT_EQ(model->filteredGroupsVersion.value(), step.filteredGroupsVersion);
        EXPECT_EQ(model->filterChangeVersion.value(), step.filterChangeVersion);
        EXPECT_EQ(treePublications, step.treeRebuilt ? 1 : 0);
    }
}

// The order and the folders of the whole list are kept between passes: each
// pass must still publish its sets in the order of the current keys, and the
// tree of the sets it keeps under the current source folders, over the
// current sets.
TEST_F(ModelFilter, EveryPassTakesTheOrderAndFoldersOfTheCurrentKeysAndSets)
{
    using Field = SortKey::Field;
    using Direction = SortKey::Direction;
    auto model = makeModel();
    // Chosen to make ordering and searching hard: mixed case, numbers of different length,
    // accents, composed and decomposed forms of one name, and a letter from another script.
    const std::vector<std::string> names = {"File 10.jpg", "file 2.jpg", "\xC3\x84pfel.jpg", "apfel.JPG",
                                            "Caf\xC3\xA9.png", "cafe\xCC\x81.png", "Zebra.txt", "\xCE\xB1.txt"};
    auto setsOf = [&](std::uint64_t salt) {
        std::vector<DuplicateGroup> sets;
        for (std::uint64_t i = 0; i < 40; ++i) {
            // 7 and 8 share no factor, so the 40 sets use each of the 8 names 5 times, which gives
            // many ties when sorting by name. The salt shifts the choice: set 1 takes names[7]
            // with salt 0 and names[2] with salt 3.
            const auto& name = names[(i * 7 + salt) % names.size()];
            // The size works out between 10 and 50. For set 1 with salt 0 it is 13 % 5 * 10 + 10 =
            // 40, and with salt 3 it is 16 % 5 * 10 + 10 = 20, so new sets under the same ids get
            // a different order.
            sets.push_back(groupOf(std::to_string(i), name, (i * 13 + salt) % 5 * 10 + 10,
                                   {"/r/" + std::to_string(i % 3) + "/" + name, "/r/x/" + std::to_string(i)}));
        }
        return sets;
    };
    model->sourceRootPaths = {"/r", "/r/x"};
    model->setDuplicateGroups(setsOf(0));
    const std::vector<SortKey> byName = {{Field::assetName, Direction::forward}};
    const std::vector<SortKey> byNameReverse = {{Field::assetName, Direction::reverse}};
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // The changes add up: "by name" still runs with the needle from the step before. An order or
    // folder list kept from an earlier pass would therefore show up as a wrong result in a later
    // step.
    const std::vector<Step> steps = {
        {"default order", [] {}},
        {"a needle", [&] { model->currentSearchText.set("caf\xC3\xA9"); }},
        {"by name", [&] { model->currentSortOrder = byName; }},
        {"another needle", [&] { model->currentSearchText.set(".jpg"); }},
        {"by name, reversed", [&] { model->currentSortOrder = byNameReverse; }},
        {"new sets", [&] { model->setDuplicateGroups(setsOf(3)); }},
        {"other source folders", [&] { model->sourceRootPaths = {"/r/0", "/r"}; }},
        {"no needle", [&] { model->currentSearchText.set(""); }},
        {"an extension", [&] { model->setSelectedFileExtensions({"png"}); }},
        {"back to the default order", [&] { model->currentSortOrder = defaultSortOrder(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        model->applyFilter();
        ASSERT_TRUE(settleFilter(*model));
        std::vector<DuplicateGroup> expected;
        // The expected result is worked out from scratch with the plain matching function. An
        // empty search text means no needle, and any other is lowercased the way the search
        // expects it.
        const std::optional<std::string> needle =
            model->currentSearchText.value().empty() ? std::nullopt
                                                     : std::optional(lowercasedForSearch(model->currentSearchText.value()));
        for (const auto& group : model->duplicateGroups().value())
            if (matchesFilter(group, model->selectedFileExtensions().value(), needle))
                expected.push_back(group);
        // Compared before the next line sorts `expected` in place, so this tree is built from the
        // sets in the order of the whole list.
        EXPECT_EQ(model->folderTree.value(), FolderTree::build(expected, model->sourceRootPaths));
        sortGroupsByComparator(expected, model->currentSortOrder);
        EXPECT_EQ(idsOf(model->filteredGroups.value()), idsOf(expected));
    }
}

TEST_F(ModelFilter, ReleasedModelIsKeptAliveByNoFilterPass)
{
    auto model = makeModel();
    std::vector<DuplicateGroup> many;
    // The list is long so that the pass has real work to do while the model is being given up.
    for (int i = 0; i < 20'000; ++i)
        many.push_back(groupOf(std::to_string(i), "f.txt", 1, {"/r/a" + std::to_string(i), "/r/b"}));
    model->setDuplicateGroups(std::move(many));
    model->applyFilter();
    // Nothing is settled first: the pass has been asked for and may still be under way, and it
    // must not be what keeps the model alive.
    EXPECT_TRUE(releasedOnceIdle(model));
}

}  // namespace geminor::test
