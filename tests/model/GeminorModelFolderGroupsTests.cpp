/*
 * Checks how the model finds folders that hold the same files and which of those groups it shows.
 * A scan fills the database and a scan cache, the model works out the folder groups in the
 * background from its duplicate sets and that cache, and the result arrives while the test pumps
 * the main executor. Two counters tie this together: folderGroupsVersion says which version of the
 * sets the folder groups belong to, and visibleFolderGroupsVersion counts changes to the shown
 * list. Tests of the display rules fill the groups by hand and need no scan.
 */
#include <regex>

#include "GeminorModelTestSupport.h"
#include "scan/engine/SourceManager.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

class ModelFolderGroups : public ModelFixture {
protected:
    // Two folders of the same two files, scanned, under a model whose one
    // source folder is root.
    std::shared_ptr<GeminorModel> modelOverTwoEqualFolders(const std::filesystem::path& root)
    {
        for (const char* folder : {"one", "two"}) {
            geminor::testing::writeFile((root / folder / "a.txt").string(), std::string(100, 'a'));
            geminor::testing::writeFile((root / folder / "b.txt").string(), std::string(200, 'b'));
        }
        auto cache = std::make_shared<ScanCache>();
        // The scan fills the same cache object that the model receives below, so a folder
        // computation has the scanned files to read without another scan.
        scanFolder(root.string(), *store.database, *cache);
        store.letTheScanNoticePass();
        auto model = GeminorModel::create(*store.database, cache, AppSettings::Preferences{});
        model->sourceRootPaths = {root.string()};
        return model;
    }
};

DuplicateFolderGroup folderGroup(std::string id, std::uint64_t reclaimable, std::vector<DuplicateFolderGroup> children = {})
{
    DuplicateFolderGroup group;
    group.id = std::move(id);
    // Reads group.id because the parameter was moved from on the line above. The id "big" gives
    // /r/a/big and /r/b/big, so groups with different ids never share a folder.
    group.folders = {"/r/a/" + group.id, "/r/b/" + group.id};
    group.reclaimable = reclaimable;
    group.size = reclaimable;
    group.children = std::move(children);
    return group;
}

}  // namespace

TEST_F(ModelFolderGroups, SmallGroupsAreHiddenAndCountedAtTheDecimalGigabyte)
{
    auto model = makeModel();
    // The two sizes sit on either side of the limit: exactly 1,000,000,000 bytes is shown, one
    // byte less is hidden. Assigning the field does not refresh the visible list, hence the
    // explicit update that follows.
    model->duplicateFolderGroups = {folderGroup("big", 1'000'000'000), folderGroup("small", 999'999'999)};
    model->updateVisibleFolderGroups();
    ASSERT_EQ(model->visibleFolderGroups.value().size(), 1u);
    EXPECT_EQ(model->visibleFolderGroups.value()[0].id, "big");
    EXPECT_EQ(model->hiddenSmallFolderGroups.value(), (GeminorModel::HiddenFolderGroups{1, 999'999'999}));
    EXPECT_EQ(model->visibleFolderGroupsVersion.value(), 1);

    model->setShowsSmallFolderGroups(true);
    EXPECT_EQ(model->visibleFolderGroups.value().size(), 2u);
    EXPECT_EQ(model->hiddenSmallFolderGroups.value(), GeminorModel::HiddenFolderGroups{});
    model->setShowsSmallFolderGroups(true);
    EXPECT_EQ(model->visibleFolderGroupsVersion.value(), 2) << "an equal assignment changes nothing";
}

TEST_F(ModelFolderGroups, FlatteningListsTheGroupsThenEachOnesNestedGroups)
{
    // All top-level groups come first, then the descendants of each in turn, parent before child:
    // A and B, then A1 and A1x from A, then B1 from B.
    const auto flat = flattenFolderGroups(
        {folderGroup("A", 1, {folderGroup("A1", 1, {folderGroup("A1x", 1)})}), folderGroup("B", 1, {folderGroup("B1", 1)})});
    std::vector<std::string> ids;
    for (const auto& group : flat)
        ids.push_back(group.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "A1", "A1x", "B1"}));
}

TEST_F(ModelFolderGroups, TurningTheModeOnComputesOncePerVersionFromTheScanCache)
{
    const auto root = store.folder.path() / "Source";
    auto model = modelOverTwoEqualFolders(root);

    geminor::testing::LogCapture log;
    int computations = 0;
    // Adds one only for a notification that carries true, so the count is of computations started,
    // not of those finished.
    model->isFindingDuplicateFolders.subscribe([&](const bool& finding) { computations += finding ? 1 : 0; });
    // The executor is not pumped between these three calls, so the first computation has no chance
    // to deliver a result before it is cancelled.
    model->setShowsDuplicateFolders(true);
    model->setShowsDuplicateFolders(false);
    model->setShowsDuplicateFolders(true);
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return !model->isFindingDuplicateFolders.value(); }, geminor::testing::kPatience));
    EXPECT_EQ(computations, 2) << "the second turn cancels and replaces the first, which never published";
    const auto found = log.linesContaining("INFO", "duplicate folder group(s)");
    ASSERT_EQ(found.size(), 1u) << "the cancelled computation logs nothing";
    EXPECT_TRUE(std::regex_match(found[0], std::regex(R"(Found 1 duplicate folder group\(s\) in \d+\.\d\d s)")))
        << found[0];
    // Equal versions mark the folder groups as current, which is what lets the later off-and-on
    // turn reuse them.
    EXPECT_EQ(model->folderGroupsVersion, model->groupsVersion);
    ASSERT_EQ(model->duplicateFolderGroups.size(), 1u);
    EXPECT_EQ(model->duplicateFolderGroups[0].folders,
              (std::vector<std::string>{(root / "one").string(), (root / "two").string()}));

    model->setShowsDuplicateFolders(false);
    model->setShowsDuplicateFolders(true);
    EXPECT_EQ(computations, 2) << "same sets: nothing to compute";
    EXPECT_FALSE(model->isFindingDuplicateFolders.value());
}

// The computation reads the sets' clone flags from the snapshot it is handed:
// folders whose copies the sets know as clones free nothing.
TEST_F(ModelFolderGroups, NewSetsStartAComputationThatReadsTheirCloneFlags)
{
    const auto root = store.folder.path() / "Source";
    auto model = modelOverTwoEqualFolders(root);
    // The flag alone is not enough, since it is also false when nothing has started. Equal
    // versions prove that the groups were computed from the current sets.
    auto finished = [&] {
        return platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isFindingDuplicateFolders.value() && model->folderGroupsVersion == model->groupsVersion; },
            geminor::testing::kPatience);
    };

    model->setShowsDuplicateFolders(true);
    ASSERT_TRUE(finished());
    // One copy of each file can go: 100 + 200 = 300 bytes reclaimable, far below the display limit
    // until small groups are switched on.
    ASSERT_EQ(model->duplicateFolderGroups.size(), 1u);
    EXPECT_EQ(model->visibleFolderGroups.value().size(), 0u) << "300 bytes stay under the size threshold";
    model->setShowsSmallFolderGroups(true);
    ASSERT_EQ(model->visibleFolderGroups.value().size(), 1u);
    EXPECT_EQ(model->visibleFolderGroups.value()[0].reclaimable, 300u);

    std::vector<DuplicateGroup> sets;
    // Rebuilds the sets for the same files on disk, each with one copy in either folder. Only the
    // clone flags matter here, so a changed result can come only from them.
    for (const auto& [name, size] : {std::pair<std::string, std::uint64_t>{"a.txt", 100}, {"b.txt", 200}}) {
        auto set = groupOf(name, name, size, {(root / "one" / name).string(), (root / "two" / name).string()});
        for (auto& copy : set.paths)
            copy.isClone = true;
        sets.push_back(std::move(set));
    }
    const auto versionBefore = model->groupsVersion;
    model->setDuplicateGroups(sets);
    EXPECT_EQ(model->groupsVersion, versionBefore + 1);
    // Checked before any pumping: with the mode still on, assigning new sets starts the
    // computation within the call itself.
    EXPECT_TRUE(model->isFindingDuplicateFolders.value());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->duplicateFolderGroups.empty());
    EXPECT_TRUE(model->visibleFolderGroups.value().empty());
    EXPECT_EQ(model->duplicateGroups().value(), sets) << "the computation leaves the published sets alone";
}

}  // namespace geminor::test
