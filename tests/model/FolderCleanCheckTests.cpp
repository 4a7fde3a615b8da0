// The folder clean check: the listing by descriptors, the content comparison
// of unscanned files, and the check's refusals and plans, each case on a small
// tree of its own scanned into a real database and scan cache.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "GeminorModelTestSupport.h"
#include "model/FolderClean.h"
#include "support/SeededBytes.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using geminor::testing::writeFile;

// Makers for the expected entries: a file carries its size, a link its stored text, and a
// directory neither. Links and directories are expected with size 0, whatever the file system
// reports for them.
ListedItem fileItem(std::uint64_t size) { return ListedItem{ListedItem::Kind::file, size, {}}; }
ListedItem linkItem(std::string destination) { return ListedItem{ListedItem::Kind::symlink, 0, std::move(destination)}; }
ListedItem directoryItem() { return ListedItem{ListedItem::Kind::directory, 0, {}}; }

TEST(FolderListing, ListsEveryItemBelowTheFolderWithoutFollowingLinks)
{
    geminor::testing::TempFolder work("geminor-listing");
    const auto top = (work.path() / "top").string();
    writeFile(top + "/a.txt", "abc");
    writeFile(top + "/.hidden", "");
    writeFile(top + "/sub/deeper/b.bin", std::string(5000, 'b'));
    writeFile(work.path().string() + "/outside/c.txt", "outside");
    fs::create_directories(top + "/empty");
    fs::create_symlink("../outside", top + "/sub/link-to-folder");
    fs::create_symlink("a.txt", top + "/relative-link");
    // Opening a pipe for reading normally blocks until a writer comes, so a listing that opened
    // each item that way would hang here. The pipe is to be reported as kind other.
    ASSERT_EQ(::mkfifo((top + "/pipe").c_str(), 0600), 0);

    // Keys are paths relative to the folder, without a leading slash. Each directory has an entry
    // besides those of its contents, which is how the empty one shows up at all. Links stand with
    // the text they store, not with what they lead to.
    const FolderListing expected = {
        {".hidden", fileItem(0)},
        {"a.txt", fileItem(3)},
        {"empty", directoryItem()},
        {"pipe", ListedItem{ListedItem::Kind::other, 0, {}}},
        {"relative-link", linkItem("a.txt")},
        {"sub", directoryItem()},
        {"sub/deeper", directoryItem()},
        {"sub/deeper/b.bin", fileItem(5000)},
        {"sub/link-to-folder", linkItem("../outside")},
    };
    // The folder named through a link to it, or with a final "/", lists the same.
    fs::create_symlink(top, work.path() / "alias");
    for (const auto& given : {top, top + "/", (work.path() / "alias").string()}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(listFolder(given), expected);
    }
}

TEST(FolderListing, TheFirstErrorStopsTheListing)
{
    geminor::testing::TempFolder work("geminor-listing");
    const auto missing = (work.path() / "gone").string();
    // Caught by hand because the text is checked too: the path, a colon and the system's own
    // message. The refusals for vanished folders further down end in the same text.
    try {
        listFolder(missing);
        FAIL() << "a missing folder listed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), missing + ": No such file or directory");
    }
    writeFile(work.path().string() + "/file", "x");
    // A plain file has to fail as well; an empty listing would look like an empty folder.
    EXPECT_THROW(listFolder(work.path().string() + "/file"), std::system_error);
}

// A tree of two identical folders inside one source folder: keep/ and other/,
// each with a.bin and sub/b.bin, scanned. By default set A has its primary
// in other/ (so it moves into keep/) and set B in keep/.
class FolderCheck : public ModelFixture {
public:
    // Scans one small tree and describes its two sets by hand, so a test can edit groups, sources
    // or folders before run() without touching the database. The files have 300 and 400 bytes, so
    // cleaning all of other/ comes to 700.
    void SetUp() override
    {
        source = (store.folder.path() / "Source").string();
        keep = source + "/keep";
        other = source + "/other";
        for (const auto& folder : {keep, other}) {
            writeFile(folder + "/a.bin", std::string(300, 'a'));
            writeFile(folder + "/sub/b.bin", std::string(400, 'b'));
        }
        scanFolder(source, *store.database, cache);
        sources = {source};
        folders = {other};
        groups = {setOf({other + "/a.bin", keep + "/a.bin"}, other + "/a.bin"),
                  setOf({keep + "/sub/b.bin", other + "/sub/b.bin"}, keep + "/sub/b.bin")};
        context.database = store.database.get();
        AppSettings::Preferences preferences;
        // The comparison reads whole files whatever the configured method.
        preferences.hashVerification = AppSettings::HashVerification::multisample;
        context.preferences = CleanupPreferences(preferences);
    }

    // The set of `paths` as the scan cache records the first of them.
    DuplicateGroup setOf(const std::vector<std::string>& paths, std::optional<std::string> primary)
    {
        // Only the first path has to be scanned: its record supplies the id and the size for every
        // copy. A later path may be a file written after the scan, as in the row with a primary
        // outside every folder.
        const auto record = cache.pathRecord(paths.front());
        EXPECT_TRUE(record) << paths.front() << " was not scanned";
        std::vector<DuplicatePath> copies;
        for (const auto& path : paths) {
            DuplicatePath copy;
            copy.path = path;
            copy.fileSize = record ? record->fileSize : 0;
            // Without a primary this is false for every copy, which makes a set that has none.
            copy.isPrimary = primary && path == *primary;
            copies.push_back(copy);
        }
        return makeDuplicateGroup(record ? record->assetID : "?", "name", primary, copies);
    }

    geminor::FolderCleanCheck run(AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash)
    {
        // The groups are copied anew at each call, so edits a test makes to them count in its next
        // run.
        std::vector<std::shared_ptr<const DuplicateGroup>> shared;
        for (const auto& group : groups)
            shared.push_back(std::make_shared<const DuplicateGroup>(group));
        context.sourcePaths = sources;
        // Reset so the counts belong to this run alone; the table of rows shares one fixture.
        counts = {};
        return makeFolderCleanCheck(keep, folders, shared, cache, sources, mode,
                                    [this](const std::string& a, const std::string& b, std::uint64_t size) {
                                        // The check calls this only for pairs it can't settle
                                        // otherwise; the rows state the expected number of such
                                        // calls in comparisons.
                                        return sameContent(a, b, size, context);
                                    },
                                    &counts);
    }

    std::string source, keep, other;
    ScanCache cache;
    std::vector<std::string> sources;
    std::vector<std::string> folders;
    std::vector<DuplicateGroup> groups;
    ContentComparisonContext context;
    FolderCleanCheckCounts counts;
};

// One row: arrange changes the scanned tree or the fixture's fields, then the row expects either a
// refusal or a plan. With a refusal the lists are not looked at; with neither refusal nor lists,
// the check must be ready with an empty plan.
struct CheckCase {
    const char* name = "";
    std::function<void(FolderCheck&)> arrange = {};  // after the scan
    // Either the refusal, built from the tree...
    std::function<std::string(const FolderCheck&)> refusal = {};
    // ...or the plan: paths relative to other/ (items, the two lists) and to keep/ (changes).
    std::vector<std::string> items = {};
    std::vector<std::string> changes = {};
    std::vector<std::string> matched = {};
    std::vector<std::string> unmatched = {};
    std::int64_t comparisons = 0;
};

TEST_F(FolderCheck, RefusesOrPlansEachTree)
{
    const std::vector<std::string> bothItems = {"a.bin", "sub/b.bin"};
    auto noLongerMatches = [](const char* relative) {
        return [relative](const FolderCheck& t) {
            return "\u201C" + t.other + "/" + relative + "\u201D no longer matches \u201C" + t.keep + "/" + relative +
                   "\u201D. Scan again, then try again.";
        };
    };
    auto holdsSource = [](const FolderCheck& t) {
        return "\u201C" + t.other + "\u201D is or holds a source folder. Remove it from the sources instead.";
    };
    const std::vector<CheckCase> cases = {
        {.name = "two identical folders", .arrange = {}, .refusal = {}, .items = bothItems, .changes = {"a.bin"}},
        {.name = "the folder to clean is a source folder",
         .arrange = [](FolderCheck& t) { t.sources.push_back(t.other); },
         .refusal = holdsSource},
        {.name = "the folder to clean holds a source folder",
         .arrange = [](FolderCheck& t) { t.sources.push_back(t.other + "/sub"); },
         .refusal = holdsSource},
        {.name = "a source folder inside the kept folder",
         .arrange = [](FolderCheck& t) { t.sources.push_back(t.keep + "/sub"); },
         .refusal = {},
         .items = bothItems,
         .changes = {"a.bin"}},
        {.name = "a folder to clean has vanished",
         .arrange = [](FolderCheck& t) { t.folders.push_back(t.source + "/gone"); },
         .refusal =
             [](const FolderCheck& t) {
                 return "Couldn't list \u201C" + t.source + "/gone\u201D: " + t.source +
                        "/gone: No such file or directory";
             }},
        {.name = "the kept folder has vanished",
         .arrange = [](FolderCheck& t) { fs::remove_all(t.keep); },
         .refusal =
             [](const FolderCheck& t) {
                 return "Couldn't list \u201C" + t.keep + "\u201D: " + t.keep + ": No such file or directory";
             }},
        {.name = "counterpart deleted",
         .arrange = [](FolderCheck& t) { fs::remove(t.keep + "/a.bin"); },
         .refusal = noLongerMatches("a.bin")},
        {.name = "counterpart replaced by a folder",
         .arrange =
             [](FolderCheck& t) {
                 // The name still exists in keep/ but no longer as a file, which for a scanned
                 // copy has to count as a missing counterpart.
                 fs::remove(t.keep + "/sub/b.bin");
                 fs::create_directories(t.keep + "/sub/b.bin");
             },
         .refusal = noLongerMatches("sub/b.bin")},
        {.name = "counterpart recorded under another set",
         .arrange = [](FolderCheck& t) { t.groups[0].id = t.groups[1].id + "-other"; },
         .refusal = noLongerMatches("a.bin")},
        {.name = "only folders",
         .arrange =
             [](FolderCheck& t) {
                 // With the sets and both files gone, nothing but directories remains: the check
                 // is still ready, with an empty summary and no unscanned files.
                 t.groups.clear();
                 fs::remove(t.other + "/a.bin");
                 fs::remove(t.other + "/sub/b.bin");
                 fs::create_directories(t.other + "/empty/deeper");
             }},
        {.name = ".DS_Store without counterpart",
         .arrange = [](FolderCheck& t) { writeFile(t.other + "/sub/.DS_Store", "finder"); },
         .refusal = {},
         .items = bothItems,
         .changes = {"a.bin"},
         .matched = {"sub/.DS_Store"}},
        {.name = "unscanned files: equal, same size but other bytes, other size, no counterpart",
         .arrange =
             [](FolderCheck& t) {
                 // A difference in one byte in the middle, where a sampled hash need not look.
                 auto bytes = geminor::testing::seededBytes(3 << 20, 7);
                 writeFile(t.keep + "/equal.dat", bytes);
                 writeFile(t.other + "/equal.dat", bytes);
                 writeFile(t.keep + "/edited.dat", bytes);
                 // The byte at 1572864 + 12345 = 1585209 gets its lowest bit flipped, so it surely
                 // differs while the size stays the same. The sizes can't tell the two files
                 // apart, so their content has to be read.
                 auto& changed = bytes[(3 << 20) / 2 + 12345];
                 changed = static_cast<char>(changed ^ 0x01);
                 writeFile(t.other + "/edited.dat", bytes);
                 // 11 bytes against 10: unequal sizes settle it without reading, so comparisons
                 // stays at 2, for equal.dat and edited.dat.
                 writeFile(t.keep + "/longer.txt", "eleven byte");
                 writeFile(t.other + "/longer.txt", "ten bytes!");
                 writeFile(t.other + "/alone.txt", "alone");
                 // For an unscanned file, a folder in the counterpart's place only means
                 // unmatched; for a scanned copy the same thing refuses the whole check, as in a
                 // row further up.
                 fs::create_directories(t.keep + "/was-a-folder.txt");
                 writeFile(t.other + "/was-a-folder.txt", "file");
             },
         .refusal = {},
         .items = bothItems,
         .changes = {"a.bin"},
         .matched = {"equal.dat"},
         .unmatched = {"alone.txt", "edited.dat", "longer.txt", "was-a-folder.txt"},
         .comparisons = 2},
        {.name = "unscanned links: equal and unequal texts",
         .arrange =
             [](FolderCheck& t) {
                 fs::create_symlink("a.bin", t.keep + "/same-text");
                 fs::create_symlink("a.bin", t.other + "/same-text");
                 fs::create_symlink("a.bin", t.keep + "/other-text");
                 // Both links lead to files with the same 300 bytes, but their texts differ, and
                 // the text is what counts.
                 fs::create_symlink(t.other + "/a.bin", t.other + "/other-text");
                 fs::create_symlink("a.bin", t.other + "/no-counterpart");
             },
         .refusal = {},
         .items = bothItems,
         .changes = {"a.bin"},
         .matched = {"same-text"},
         .unmatched = {"no-counterpart", "other-text"}},
        {.name = "a set without primary",
         .arrange =
             [](FolderCheck& t) {
                 // With no primary in the set, the copy in keep/ has to be made primary, so set B
                 // joins the changes it is otherwise absent from.
                 t.groups[1] = t.setOf({t.keep + "/sub/b.bin", t.other + "/sub/b.bin"}, std::nullopt);
             },
         .refusal = {},
         .items = bothItems,
         .changes = {"a.bin", "sub/b.bin"}},
        {.name = "a primary outside every folder",
         .arrange =
             [](FolderCheck& t) {
                 writeFile(t.source + "/elsewhere/a.bin", std::string(300, 'a'));
                 // The primary is in neither folder and stays where it is: no change for this set,
                 // while the copy in other/ is still cleaned against the one in keep/.
                 t.groups[0] = t.setOf({t.other + "/a.bin", t.keep + "/a.bin", t.source + "/elsewhere/a.bin"},
                                       t.source + "/elsewhere/a.bin");
             },
         .refusal = {},
         .items = bothItems,
         .changes = {}},
    };
    const auto baseGroups = groups;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from the tree as scanned.
        fs::remove_all(source);
        // The tree is rewritten with the same paths and contents but not scanned again, so every
        // row is checked against the cache records made in SetUp.
        for (const auto& folder : {keep, other}) {
            writeFile(folder + "/a.bin", std::string(300, 'a'));
            writeFile(folder + "/sub/b.bin", std::string(400, 'b'));
        }
        sources = {source};
        folders = {other};
        groups = baseGroups;
        if (row.arrange)
            row.arrange(*this);
        const auto check = run();
        if (row.refusal) {
            EXPECT_FALSE(check.isReady());
            EXPECT_EQ(check.refusal, row.refusal(*this));
            continue;
        }
        ASSERT_TRUE(check.isReady()) << check.refusal;
        const auto& plan = *check.plan;
        EXPECT_EQ(plan.kept, keep);
        EXPECT_EQ(plan.folders, folders);
        std::vector<CleanupItem> items;
        for (const auto& relative : row.items) {
            const auto path = other + "/" + relative;
            // The size comes from the set's own copy of this path; it stays 0 if no set lists the
            // path, and the comparison with the plan would then show it.
            std::uint64_t size = 0;
            for (const auto& group : groups)
                for (const auto& copy : group.paths)
                    if (copy.path == path)
                        size = copy.fileSize;
            const auto set = cache.pathRecord(path);
            items.push_back(CleanupItem{path, set ? set->assetID : "", keep + "/" + relative, size});
        }
        EXPECT_EQ(plan.summary.filesToProcess, items);
        // A planned row takes both scanned files, 300 + 400 bytes, or none at all.
        EXPECT_EQ(plan.summary.totalBytes, row.items.empty() ? 0u : 700u);
        std::vector<PrimaryChange> changes;
        for (const auto& relative : row.changes)
            changes.push_back(PrimaryChange{cache.pathRecord(keep + "/" + relative)->assetID, keep + "/" + relative});
        // Both counts stay 0 even where set B already has its primary in keep/.
        EXPECT_EQ(plan.primaryPlan, (PrimaryPlan{keep, changes, 0, 0}));
        auto full = [&](const std::vector<std::string>& relatives) {
            std::vector<std::string> paths;
            for (const auto& relative : relatives)
                paths.push_back(other + "/" + relative);
            return paths;
        };
        EXPECT_EQ(plan.unscannedMatched, full(row.matched));
        EXPECT_EQ(plan.unscannedUnmatched, full(row.unmatched));
        // One stamp for each unscanned file, matched or not.
        EXPECT_EQ(plan.unscannedStamps.size(), row.matched.size() + row.unmatched.size());
        EXPECT_EQ(counts.contentComparisons, row.comparisons);
        EXPECT_EQ(plan.summary.clonesKept + plan.summary.protectedKept + plan.summary.crossVolumeCount, 0);
    }
}

TEST_F(FolderCheck, ClonesAndProtectedCopiesAreCountedNotCleaned)
{
    // Set A's copy in other/ becomes a clone and set B's copy there a locked file, so each of the
    // two has its own reason to be left out. The check is still ready, only with nothing to clean.
    for (auto& copy : groups[0].paths)
        copy.isClone = copy.path == other + "/a.bin";
    for (auto& copy : groups[1].paths)
        if (copy.path == other + "/sub/b.bin")
            copy.protection = DuplicatePath::ProtectionReason::locked();
    const auto check = run();
    ASSERT_TRUE(check.isReady()) << check.refusal;
    EXPECT_TRUE(check.plan->summary.filesToProcess.empty());
    EXPECT_EQ(check.plan->summary.clonesKept, 1);
    EXPECT_EQ(check.plan->summary.protectedKept, 1);
    // The scanned copies were never read: their identity is the scan cache's.
    EXPECT_EQ(counts.contentComparisons, 0);
    // Two scanned files in other/, a.bin and sub/b.bin, account for two lookups.
    EXPECT_EQ(counts.cacheLookups, 2);
}

// The kept folder's source root on the root file system, the folder to
// clean's on a tmpfs: linking or cloning across them cannot work.
TEST_F(FolderCheck, CopiesOnAnotherVolumeThanTheirCounterpartAreCrossVolumeUnlessTrashed)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string shm = "/dev/shm/geminor-fold-XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // buffer, and shm holds the real path afterwards.
    ASSERT_TRUE(::mkdtemp(shm.data()));
    // Deletes the tree on every way out of the test, failed assertions included, since it lies
    // outside the fixture's temporary folder.
    struct Remover {
        std::string path;
        ~Remover() { fs::remove_all(path); }
    } remover{shm};
    const auto farSource = shm + "/Far";
    // From here on other means the folder on the tmpfs, while keep stays in the first source.
    other = farSource + "/other";
    writeFile(other + "/a.bin", std::string(300, 'a'));
    writeFile(other + "/sub/b.bin", std::string(400, 'b'));
    // Scanned again with both sources, since setOf needs a cache record for a.bin on the tmpfs,
    // the first path of its set.
    scanFolders({source, farSource}, *store.database, cache);
    sources = {source, farSource};
    folders = {other};
    groups = {setOf({other + "/a.bin", keep + "/a.bin"}, keep + "/a.bin"),
              setOf({keep + "/sub/b.bin", other + "/sub/b.bin"}, keep + "/sub/b.bin")};
    struct Row {
        AppSettings::CleanupMode mode;
        std::int64_t crossVolume;
        std::size_t items;
    };
    // The same two files land on one side or the other: as items for the Trash, as cross-volume
    // copies for symlink and clone. None is in both counts.
    for (const auto& row : {Row{AppSettings::CleanupMode::trash, 0, 2}, Row{AppSettings::CleanupMode::symlink, 2, 0},
                            Row{AppSettings::CleanupMode::clone, 2, 0}}) {
        SCOPED_TRACE(std::string(rawValue(row.mode)));
        const auto check = run(row.mode);
        ASSERT_TRUE(check.isReady()) << check.refusal;
        EXPECT_EQ(check.plan->summary.crossVolumeCount, row.crossVolume);
        EXPECT_EQ(check.plan->summary.crossVolumeBytes, row.crossVolume ? 700u : 0u);
        EXPECT_EQ(check.plan->summary.filesToProcess.size(), row.items);
    }
}

TEST(FolderCleanTexts, StillHoldsNamesTheFirstThree)
{
    struct Row {
        std::vector<std::string> remaining;
        std::string reason;
    };
    // Up to three names are spelled out and the rest counted: with five files, three are named and
    // 5 - 3 = 2 follow as more. Exactly three give no such tail, and /f/sub/c appears as c,
    // without its folder.
    const std::vector<Row> rows = {
        {{"/f/one"}, "Left in place: it still holds 1 file(s): one"},
        {{"/f/a", "/f/b", "/f/sub/c"}, "Left in place: it still holds 3 file(s): a, b, c"},
        {{"/f/a", "/f/b", "/f/c", "/f/d", "/f/e"}, "Left in place: it still holds 5 file(s): a, b, c and 2 more"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(stillHoldsReason(row.remaining), row.reason);
    }
}

}  // namespace
}  // namespace geminor::test
