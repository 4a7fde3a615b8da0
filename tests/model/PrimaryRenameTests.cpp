// Promotion, in-memory group edits and renaming against a real database file
// and real files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "GeminorModelTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;

// Columns read through a connection of their own, as another program would.
std::vector<std::vector<std::string>> rows(const std::filesystem::path& file, const std::string& sql,
                                           const std::string& parameter)
{
    // Each row comes back as a list of texts. A failed open or prepare gives an empty result,
    // which a caller can't tell from a query without matches.
    std::vector<std::vector<std::string>> result;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return result;
    // The model's own connection may hold a lock at this moment; the read then waits up to five
    // seconds instead of ending early with a busy error.
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        // The query needs one placeholder, as parameters count from 1. The length -1 reads up to
        // the terminating NUL, and SQLITE_TRANSIENT makes SQLite keep its own copy.
        sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                auto text = sqlite3_column_text(statement, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            result.push_back(std::move(row));
        }
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare. It comes
    // before the close, which refuses while a statement is still open.
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return result;
}

// A model over a scanned folder with two sets: three reports of 200 bytes and two notes of 300
// bytes. Tests act through the model, call settle(), then compare the model's sets with what a
// separate connection reads from the database file.
class PrimaryAndRename : public ModelFixture {
protected:
    void SetUp() override
    {
        // The log manager is shared by the whole process. Clearing it lets a test expect exactly
        // one activity of a kind without counting those of earlier tests.
        LogManager::shared().clearActivity();
        root = (store.folder.path() / "Source").string();
        // Equal content makes these one set, while the different spelling in b/ lets a promotion
        // change the name of the set as well as its path.
        for (const char* relative : {"a/report.pdf", "b/Report.PDF", "c/report.pdf"})
            geminor::testing::writeFile(root + "/" + relative, std::string(200, 'r'));
        for (const char* relative : {"a/notes.md", "b/notes.md"})
            geminor::testing::writeFile(root + "/" + relative, std::string(300, 'n'));
        // The scan and its notice come before the model, so that no refresh
        // of the scan's own runs under the test.
        auto cache = std::make_shared<ScanCache>();
        scanFolder(root, *store.database, *cache);
        store.letTheScanNoticePass();
        AppSettings::Preferences fixed;
        fixed.minimumFileSize = 10;
        model = GeminorModel::create(*store.database, cache, fixed);
        model->sourceRootPaths = {root};
        model->refreshDuplicates();
        // The refresh and the filter pass finish through the main executor, which nothing but this
        // thread runs here, so the wait has to pump it. A fatal failure in SetUp keeps the test
        // body from running.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); }, geminor::testing::kPatience));
        ASSERT_EQ(model->duplicateGroups().value().size(), 2u);
    }

    // Lets the worker step and its outcome on the main thread run.
    void settle()
    {
        // The order matters: the worker step has to end before its outcome can be waiting on the
        // main thread, and that outcome may start a filter pass, which is waited for last.
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        ASSERT_TRUE(settleFilter(*model));
    }

    // The pointer leads into the model's list, so tests look the set up again after an edit
    // instead of keeping a pointer across it.
    const DuplicateGroup* groupWith(const std::string& path) const
    {
        for (const auto& group : model->duplicateGroups().value())
            for (const auto& copy : group.paths)
                if (copy.path == path)
                    return &group;
        return nullptr;
    }
    std::string assetOf(const std::string& path) const
    {
        const auto* group = groupWith(path);
        return group ? group->id : std::string();
    }
    // The recorded primary of the report set, and a copy that is not it.
    std::string reportPrimary() const
    {
        // Any report would find the set. The primary is read from the database because the tests
        // don't assume which copy the scan chose.
        const auto row = assetRow(assetOf(root + "/c/report.pdf"));
        return row.empty() ? std::string() : row[0][0];
    }
    std::string reportCopy() const
    {
        // Two candidates are enough, since at most one of them is the primary. With a/report.pdf
        // as primary the result is c/report.pdf; with b/Report.PDF it is a/report.pdf.
        for (const char* relative : {"/a/report.pdf", "/c/report.pdf"})
            if (root + relative != reportPrimary())
                return root + relative;
        return {};
    }
    std::vector<std::vector<std::string>> assetRow(const std::string& assetID) const
    {
        return rows(store.file(), "SELECT primary_path, asset_name FROM assets WHERE asset_id = ?;", assetID);
    }
    std::vector<std::vector<std::string>> primaryRows(const std::string& assetID) const
    {
        // The primary is recorded twice, as a flag on the path rows and as a path in the assets
        // row. Reading every flagged row also reveals a second primary left behind.
        return rows(store.file(), "SELECT path FROM asset_paths WHERE asset_id = ? AND is_primary = 1;", assetID);
    }

    std::string root;
    std::shared_ptr<GeminorModel> model;
};

TEST_F(PrimaryAndRename, MakePrimaryChangesTheDatabaseThenTheSet)
{
    // Promoting Report.PDF in a set named report.pdf, or the other way round.
    const std::string promoted = reportPrimary() == root + "/b/Report.PDF" ? reportCopy() : root + "/b/Report.PDF";
    const std::string promotedName = std::filesystem::path(promoted).filename();
    const auto asset = assetOf(promoted);
    // Taken before the request, so that the test can expect exactly one step of the version.
    const auto version = model->groupsVersion;
    LogCapture log;
    model->makePrimary(asset, promoted);
    settle();

    EXPECT_EQ(assetRow(asset), (std::vector<std::vector<std::string>>{{promoted, promotedName}}));
    // One row and no more: the former primary must have lost its flag.
    EXPECT_EQ(primaryRows(asset), (std::vector<std::vector<std::string>>{{promoted}}));
    const auto* group = groupWith(promoted);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->assetName, promotedName);
    // The extension is kept in lower case, so promoting Report.PDF also gives "pdf", while the
    // asset name keeps its capitals.
    EXPECT_EQ(group->fileExtension, "pdf");
    EXPECT_EQ(group->primaryPath, promoted);
    for (const auto& copy : group->paths)
        EXPECT_EQ(copy.isPrimary, copy.path == promoted) << copy.path;
    EXPECT_EQ(model->groupsVersion, version + 1);
    EXPECT_TRUE(log.has("INFO", "Promoted to primary: " + promoted));
    const auto promotions = activitiesOf(UIActivityType::primaryPromoted);
    ASSERT_EQ(promotions.size(), 1u);
    EXPECT_EQ(promotions[0].filePath, promoted);
    EXPECT_EQ(promotions[0].details, (std::map<std::string, std::string>{{"asset_id", asset}}));
    EXPECT_FALSE(model->lastErrorMessage.value());
}

TEST_F(PrimaryAndRename, AFailedPromotionLeavesTheSetsAlone)
{
    // A path of another set: the database refuses it.
    const auto asset = assetOf(root + "/a/report.pdf");
    const auto primary = reportPrimary();
    // A copy of the sets, to compare with the model's list after the refusal.
    const auto before = model->duplicateGroups().value();
    const auto version = model->groupsVersion;
    model->makePrimary(asset, root + "/a/notes.md");
    settle();
    EXPECT_EQ(model->lastErrorMessage.value(),
              "Couldn't make \u201cnotes.md\u201d the primary: the database update failed, or the set changed. "
              "Nothing was changed. See the Activity log for details.");
    EXPECT_EQ(model->duplicateGroups().value(), before);
    // An unchanged version shows that the sets were not published again, even with equal content.
    EXPECT_EQ(model->groupsVersion, version);
    EXPECT_TRUE(activitiesOf(UIActivityType::primaryPromoted).empty());
    // The use of at() makes a missing row an exception that fails the test, where an index would
    // read out of bounds.
    EXPECT_EQ(assetRow(asset).at(0).at(0), primary);
}

TEST_F(PrimaryAndRename, RenamingThePrimaryKeepsItPrimaryAndItsCloneFlag)
{
    const std::string old = reportPrimary();
    const std::string renamed = std::filesystem::path(old).parent_path().string() + "/final.pdf";
    const auto asset = assetOf(old);
    // Copies start with the flag at 0, so it is raised here to give the rename something to carry
    // over to the new path.
    store.setStoredClone(old, true);
    LogCapture log;
    model->renameFile(old, "final.pdf");
    settle();
    // An empty task run synchronously on the database's queue waits behind the work queued before
    // it, so the rows read below are the final ones.
    store.database->databaseQueue().sync([] {});

    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(renamed));
    EXPECT_EQ(assetRow(asset).at(0).at(0), renamed);
    EXPECT_EQ(primaryRows(asset), (std::vector<std::vector<std::string>>{{renamed}}));
    EXPECT_EQ(store.storedClone(renamed), 1);
    // No value means that no row is left under the old path, which differs from a row whose flag
    // is 0.
    EXPECT_EQ(store.storedClone(old), std::nullopt);
    // The scan cache is keyed by path as well, so the record has to move to the new key with both
    // of its flags.
    const auto cached = model->scanCache->pathRecord(renamed);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->isClone);
    EXPECT_TRUE(cached->isPrimary);
    EXPECT_FALSE(model->scanCache->pathRecord(old));
    const auto* group = groupWith(renamed);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->primaryPath, renamed);
    // A set carries the name of its primary, so renaming that file renames the set.
    EXPECT_EQ(group->assetName, "final.pdf");
    EXPECT_TRUE(log.has("INFO", "Renamed: " + old + " -> " + renamed));
    const auto renames = activitiesOf(UIActivityType::fileRenamed);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].details, (std::map<std::string, std::string>{{"new_name", "final.pdf"}}));
    EXPECT_FALSE(model->lastErrorMessage.value());
}

TEST_F(PrimaryAndRename, RenamingAnotherCopyLeavesThePrimary)
{
    const std::string old = reportCopy();
    // A leading dot is allowed; only the whole names "." and ".." are refused. This name also
    // differs from the set's, so a wrongly renamed set would show.
    const std::string renamed = std::filesystem::path(old).parent_path().string() + "/.hidden";
    const auto asset = assetOf(old);
    const auto primary = reportPrimary();
    ASSERT_NE(groupWith(old), nullptr);
    // Copied before the rename, as the set it is read from may be replaced.
    const auto name = groupWith(old)->assetName;
    model->renameFile(old, ".hidden");
    settle();
    store.database->databaseQueue().sync([] {});
    EXPECT_EQ(assetRow(asset).at(0).at(0), primary);
    // The value 0 shows that the row exists under the new path and that no clone flag appeared on
    // the way.
    EXPECT_EQ(store.storedClone(renamed), 0);
    const auto* group = groupWith(renamed);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->assetName, name);
    EXPECT_EQ(group->primaryPath, primary);
}

TEST_F(PrimaryAndRename, RefusedAndFailingRenamesChangeNothing)
{
    const std::string old = root + "/a/report.pdf";
    // It lies in the same folder as the file being renamed and has other content, so an overwrite
    // would show in either file.
    const std::string taken = root + "/a/notes.md";
    struct Case {
        std::string name;
        std::string message;
    };
    auto refused = [](const std::string& name) {
        return "Couldn't rename to \u201c" + name +
               "\u201d: a name can't contain \u201c/\u201d or be \u201c.\u201d or \u201c..\u201d. Nothing was renamed.";
    };
    // The first four names are refused by their form. The one with a NUL is built with its length,
    // because a plain literal would end after "a". The last name is valid but taken, so it fails
    // at the file system.
    const std::vector<Case> cases{
        {"a/b", refused("a/b")},
        {".", refused(".")},
        {"..", refused("..")},
        {std::string("a\0b", 3), refused(std::string("a\0b", 3))},
        // An existing file is never replaced, through the helper neither.
        {"notes.md", "Failed to rename: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a message left by the one before can't satisfy the check.
        model->lastErrorMessage.set(std::nullopt);
        const auto before = model->duplicateGroups().value();
        model->renameFile(old, c.name);
        settle();
        ASSERT_TRUE(model->lastErrorMessage.value());
        // Only the beginning is compared: the refusals are given in full, while the text after
        // "Failed to rename: " is left open.
        EXPECT_TRUE(model->lastErrorMessage.value()->starts_with(c.message)) << *model->lastErrorMessage.value();
        EXPECT_EQ(geminor::testing::readFile(old), std::string(200, 'r'));
        EXPECT_EQ(geminor::testing::readFile(taken), std::string(300, 'n'));
        EXPECT_EQ(model->duplicateGroups().value(), before);
        EXPECT_EQ(store.storedClone(old), 0);
    }
    // Five cases set an error message, but together they record a single failure activity.
    EXPECT_EQ(activitiesOf(UIActivityType::processingFailed).size(), 1u);
}

TEST_F(PrimaryAndRename, AFileUnknownToTheDatabaseIsRenamedOnly)
{
    // Written after the scan, so neither the database nor a set knows this path.
    const std::string old = root + "/loose.txt";
    geminor::testing::writeFile(old, "loose");
    const auto before = model->duplicateGroups().value();
    const auto paths = store.storedPathCount();
    LogCapture log;
    model->renameFile(old, "kept.txt");
    settle();
    EXPECT_TRUE(std::filesystem::exists(root + "/kept.txt"));
    EXPECT_EQ(model->duplicateGroups().value(), before);
    EXPECT_EQ(store.storedPathCount(), paths);
    // With no set to edit, no database notice is marked for suppression; a leftover count could
    // swallow a later, unrelated one.
    EXPECT_EQ(model->suppressDatabaseNotificationCount, 0);
    EXPECT_TRUE(log.has("INFO", "Renamed: " + old + " -> " + root + "/kept.txt"));
}

// applyGroupMutations on published sets with known counters.
class GroupMutations : public ModelFixture {};

TEST_F(GroupMutations, EditsAndCounters)
{
    // The pair wastes 100 bytes and the set of three wastes 2 * 60 = 120, which gives the starting
    // figures below: 3 duplicates, 2 sets and 220 bytes. The first path of each set is its
    // primary.
    const auto pair = groupOf("pair", "pair.txt", 100, {"/s/a/pair.txt", "/s/b/pair.txt"});
    const auto three = groupOf("three", "old.JPG", 60, {"/s/a/old.JPG", "/s/b/old.JPG", "/s/c/old.JPG"});
    struct Case {
        const char* name;
        std::vector<GroupMutation> mutations;
        // Given apart from the sets, so that a case can start with a counter lower than the sets
        // would justify.
        std::int64_t duplicatesBefore;
        std::vector<std::string> ids;
        std::int64_t duplicates;
        std::int64_t sets;
        std::uint64_t wasted;
        // Both the suppression count and the step of the version: 1 for a batch with edits,
        // however many it holds, and 0 for an empty one.
        std::int64_t suppression;
        std::function<void(const std::vector<DuplicateGroup>&)> check;
    };
    // Removing a copy of the pair leaves a single file, so the set goes: 3 - 1 = 2 duplicates, 1
    // set, 120 bytes. Removing one of three keeps the set: 100 + 60 = 160 bytes. A repeated
    // removal counts once, and an unknown set changes no figure. Of two clone marks only the one
    // on the duplicate lowers the cleanable count, from 2 to 1; the one on the primary does not.
    const std::vector<Case> cases{
        {"the duplicate of a pair", {GroupMutation::removePath("pair", "/s/b/pair.txt")}, 3, {"three"}, 2, 1, 120, 1,
         {}},
        {"one of three",
         {GroupMutation::removePath("three", "/s/c/old.JPG")},
         3,
         {"pair", "three"},
         2,
         2,
         160,
         1,
         [](const auto& groups) { EXPECT_EQ(groups[1].copyCount, 2); }},
        {"the same path twice",
         {GroupMutation::removePath("three", "/s/c/old.JPG"), GroupMutation::removePath("three", "/s/c/old.JPG")},
         3,
         {"pair", "three"},
         2,
         2,
         160,
         1,
         {}},
        {"a set no longer published", {GroupMutation::removePath("gone", "/s/x")}, 3, {"pair", "three"}, 3, 2, 220, 1,
         {}},
        {"counters never below 0",
         {GroupMutation::removePath("pair", "/s/a/pair.txt"), GroupMutation::removePath("three", "/s/a/old.JPG")},
         1,
         {"three"},
         0,
         1,
         60,
         1,
         {}},
        {"clone marks",
         {GroupMutation::markClone("three", "/s/b/old.JPG"), GroupMutation::markClone("three", "/s/a/old.JPG")},
         3,
         {"pair", "three"},
         3,
         2,
         220,
         1,
         [](const auto& groups) { EXPECT_EQ(groups[1].cleanableCount, 1); }},
        {"renaming the primary",
         {GroupMutation::renamePath("three", "/s/a/old.JPG", "/s/a/new.png")},
         3,
         {"pair", "three"},
         3,
         2,
         220,
         1,
         [](const auto& groups) {
             EXPECT_EQ(groups[1].assetName, "new.png");
             EXPECT_EQ(groups[1].fileExtension, "png");
             EXPECT_EQ(groups[1].primaryPath, "/s/a/new.png");
         }},
        {"renaming another copy",
         {GroupMutation::renamePath("three", "/s/b/old.JPG", "/s/b/new.png")},
         3,
         {"pair", "three"},
         3,
         2,
         220,
         1,
         [](const auto& groups) {
             EXPECT_EQ(groups[1].assetName, "old.JPG");
             // The renamed copy keeps its place in the list, and the set keeps its name.
             EXPECT_EQ(groups[1].paths[1].path, "/s/b/new.png");
         }},
        {"no edits", {}, 3, {"pair", "three"}, 3, 2, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel();
        model->setDuplicateGroups({pair, three});
        // The edits adjust this counter rather than recount it. In the case that starts at 1, two
        // removals end at 0, although the remaining set still holds one duplicate.
        model->totalDuplicates.set(c.duplicatesBefore);
        model->duplicateSetsTotal.set(2);
        // Shown first, so that the edits meet the sets the filter passes share.
        model->applyFilter();
        ASSERT_TRUE(settleFilter(*model));
        const auto version = model->groupsVersion;
        model->applyGroupMutations(c.mutations);
        const auto& groups = model->duplicateGroups().value();
        EXPECT_EQ(idsOf(groups), c.ids);
        EXPECT_EQ(model->suppressDatabaseNotificationCount, c.suppression);
        EXPECT_EQ(model->groupsVersion, version + c.suppression);
        // Without edits the counters are not compared, so the 0 wasted bytes in that row are not
        // an expectation.
        if (c.mutations.empty())
            continue;
        EXPECT_EQ(model->totalDuplicates.value(), c.duplicates);
        EXPECT_EQ(model->duplicateSetsTotal.value(), c.sets);
        EXPECT_EQ(model->totalWastedBytes.value(), c.wasted);
        EXPECT_EQ(model->fileExtensionCounts.value(), extensionCounts(groups));
        if (c.check)
            c.check(groups);
        ASSERT_TRUE(settleFilter(*model));
        // The pass the edits start lists the edited sets, copies included.
        auto expected = groups;
        // The published list keeps its own order while the filtered one is sorted, so a copy is
        // sorted the same way before the two are compared.
        sortGroups(expected, model->currentSortOrder);
        const auto shown = copiesOf(model->filteredGroups.value());
        ASSERT_EQ(shown, expected);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // Asserted before the loop, which indexes both lists with the same position.
            ASSERT_EQ(shown[i].paths.size(), expected[i].paths.size());
            for (std::size_t k = 0; k < shown[i].paths.size(); ++k) {
                EXPECT_EQ(shown[i].paths[k].path, expected[i].paths[k].path);
                EXPECT_EQ(shown[i].paths[k].isClone, expected[i].paths[k].isClone);
            }
        }
    }
}

}  // namespace
}  // namespace geminor::test
