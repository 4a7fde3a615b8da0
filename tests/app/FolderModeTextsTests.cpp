// What Folders mode says, decided by its Qt-free texts: the summary line, the
// small-groups label, the overlay over the outline and the folder cleanup's
// confirmation.

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "app/Views/FolderModeTexts.h"

namespace geminor::test {

namespace {

using app::FolderModeInput;
using app::FolderOverlay;
using Mode = AppSettings::CleanupMode;

// The reclaimable figure is stored as given and doesn't take in the children's, so the code under
// test has to add those up.
DuplicateFolderGroup folderGroup(std::vector<std::string> folders, std::uint64_t reclaimable,
                                 std::vector<DuplicateFolderGroup> children = {})
{
    DuplicateFolderGroup group;
    // The id is taken from the list before the move below empties it. Calling front() on an empty
    // vector is undefined, hence the fixed id for that case.
    group.id = folders.empty() ? std::string("empty") : folders.front();
    group.folders = std::move(folders);
    group.reclaimable = reclaimable;
    group.children = std::move(children);
    return group;
}

// Counts are grouped the way the user's locale writes them: pinned here.
class FolderModeTextsTest : public ::testing::Test {
protected:
    // ICU's default locale belongs to the whole process, so it is saved here and put back in
    // TearDown; otherwise later tests in the same run would inherit en_US.
    void SetUp() override
    {
        previous_ = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

private:
    icu::Locale previous_;
};

// The rules are tried in the order finding, groups, search, hidden groups, none. Some cases set
// later conditions too, which proves the order: the nested list has a search text and 3 hidden
// groups and still gives the count, while the empty list with both gives the search text. The
// nested sizes add up as 1 + 0.2 + 0.05 + 0.25 = 1.5 GB over 4 groups.
TEST_F(FolderModeTextsTest, SummaryLineFollowsTheFirstMatchingRule)
{
    // A holds A1 (which holds A2): nested groups count and add their bytes.
    const std::vector<DuplicateFolderGroup> nested{
        folderGroup({"/a", "/b"}, 1'000'000'000,
                    {folderGroup({"/a/1", "/b/1"}, 200'000'000, {folderGroup({"/a/1/2", "/b/1/2"}, 50'000'000)})}),
        folderGroup({"/c", "/d"}, 250'000'000)};
    // 1234 groups of 1,000,000 bytes make 1,234,000,000, shown as 1.23 GB, so this list covers
    // both the grouped count and the rounding.
    std::vector<DuplicateFolderGroup> many;
    for (int i = 0; i < 1234; ++i)
        many.push_back(folderGroup({"/m" + std::to_string(i), "/n" + std::to_string(i)}, 1'000'000));
    const std::vector<DuplicateFolderGroup> none;
    struct Case {
        const char* name;
        bool finding;
        // A null pointer stands for a list that doesn't exist yet; it expects the same text as an
        // empty list.
        const std::vector<DuplicateFolderGroup>* groups;
        std::string search;
        std::int64_t hidden;
        const char* summary;
    };
    const Case cases[] = {
        {"finding wins over groups", true, &nested, "", 0, "Finding identical folders\u2026"},
        {"nested groups counted", false, &nested, "x", 3, "4 group(s) of identical folders \u00b7 1.5 GB reclaimable"},
        {"count grouped", false, &many, "", 0, "1,234 group(s) of identical folders \u00b7 1.23 GB reclaimable"},
        {"search without period", false, &none, "x", 3, "No identical folders match the search"},
        {"no groups at all", false, &none, "", 0, "No identical folders"},
        {"only small groups", false, &none, "", 2, "No groups of 1 GB or more"},
        {"no list yet", false, nullptr, "", 0, "No identical folders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderModeInput input;
        input.isFindingDuplicateFolders = c.finding;
        input.visibleGroups = c.groups;
        input.searchText = c.search;
        input.hiddenSmallGroups = {c.hidden, 123'000'000};
        EXPECT_EQ(app::folderSummaryText(input), c.summary);
    }
}

// The brackets depend on the count, whatever the bytes: {0, 5000} still expects the bare label.
// Sizes use decimal units, so 450,000,000 bytes read as 450 MB, and the count is grouped for the
// locale, as in 12,345.
TEST_F(FolderModeTextsTest, SmallGroupsLabelNamesTheThresholdAndWhatIsHidden)
{
    EXPECT_EQ(app::smallGroupsToggleLabel({0, 0}), "Show groups under 1 GB");
    EXPECT_EQ(app::smallGroupsToggleLabel({0, 5'000}), "Show groups under 1 GB");
    EXPECT_EQ(app::smallGroupsToggleLabel({3, 450'000'000}), "Show groups under 1 GB (3, 450 MB)");
    EXPECT_EQ(app::smallGroupsToggleLabel({12345, 999'000}), "Show groups under 1 GB (12,345, 999 KB)");
}

// Running work comes first: cleanup or promotion, then the folder check, then the search for
// identical folders, which covers even a list that has groups. With no work running, groups leave
// the outline uncovered although search text and hidden groups are set. An empty list then
// explains itself by the search, the hidden count or the general sentence, in that order.
TEST_F(FolderModeTextsTest, OverlayTakesTheFirstMatchingState)
{
    using Kind = FolderOverlay::Kind;
    const std::vector<DuplicateFolderGroup> some{folderGroup({"/a", "/b"}, 5)};
    const std::vector<DuplicateFolderGroup> none;
    struct Case {
        const char* name;
        bool cleaning, promoting, preparing, finding;
        const std::vector<DuplicateFolderGroup>* groups;
        std::string search;
        std::int64_t hidden;
        FolderOverlay expected;
    };
    const Case cases[] = {
        {"cleanup over everything", true, false, true, true, &none, "x", 1, {Kind::listStatus, ""}},
        {"promotion", false, true, true, true, &none, "", 0, {Kind::listStatus, ""}},
        {"check before finding", false, false, true, true, &none, "", 0, {Kind::progressCard, "Checking the folders\u2026"}},
        {"finding", false, false, false, true, &some, "", 0, {Kind::progressCard, "Finding identical folders\u2026"}},
        {"groups shown uncovered", false, false, false, false, &some, "x", 4, {Kind::none, ""}},
        {"search with period", false, false, false, false, &none, "x", 4,
         {Kind::emptyState, "No identical folders match the search."}},
        {"hidden small groups", false, false, false, false, &none, "", 1234,
         {Kind::emptyState, "1,234 small group(s) are hidden."}},
        {"nothing at all", false, false, false, false, &none, "", 0,
         {Kind::emptyState, "No folders have the same files, names and layout as another."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderModeInput input;
        input.isCleaningUp = c.cleaning;
        input.isPromoting = c.promoting;
        input.isPreparingFolderAction = c.preparing;
        input.isFindingDuplicateFolders = c.finding;
        input.visibleGroups = c.groups;
        input.searchText = c.search;
        // The size of 1 byte shows up in no expected text; the overlay names the count alone.
        input.hiddenSmallGroups = {c.hidden, 1};
        EXPECT_EQ(app::folderListOverlay(input), c.expected);
    }
}

// The name is what follows the last slash. The root has nothing after it and stays /, a path
// without a slash is its own name, and an empty path gives an empty name.
TEST(FolderNameTest, NamesTheLastComponentAndKeepsTheRoot)
{
    struct Case {
        const char* path;
        const char* name;
    };
    for (const auto& c : {Case{"/", "/"}, Case{"/Users/user1/Photos", "Photos"}, Case{"/a", "a"},
                          Case{"relative", "relative"}, Case{"", ""}, Case{"/Volumes/x 10", "x 10"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(app::folderDisplayName(c.path), c.name);
    }
}

// Entries are dropped by value, not by position, and the rest keep their order. The kept folder
// may occur twice, and one left behind would count among the copies to clean.
TEST(FolderCleanOthersTest, LeavesOutEveryEntryOfTheKeptFolder)
{
    EXPECT_EQ(app::otherFolderCopies({"/a", "/b"}, "/a"), (std::vector<std::string>{"/b"}));
    EXPECT_EQ(app::otherFolderCopies({"/a", "/b", "/a", "/c"}, "/a"), (std::vector<std::string>{"/b", "/c"}));
    // Exact equality: a trailing slash names another entry.
    EXPECT_EQ(app::otherFolderCopies({"/a/", "/b"}, "/a"), (std::vector<std::string>{"/a/", "/b"}));
}

// The others and primaryChanges arguments set the lengths of lists, while clones and libraries are
// stored as plain counts. The expected messages show those lengths, not the generated names.
FolderCleanPlan folderPlan(std::string kept, std::size_t others, std::size_t primaryChanges, std::int64_t clones,
                           std::int64_t libraries, std::vector<std::string> unmatched)
{
    FolderCleanPlan plan;
    plan.kept = std::move(kept);
    for (std::size_t i = 0; i < others; ++i)
        plan.folders.push_back("/copy" + std::to_string(i));
    // The parameter was moved from above, so plan.kept is the one to read from here on.
    plan.primaryPlan.folder = plan.kept;
    for (std::size_t i = 0; i < primaryChanges; ++i)
        plan.primaryPlan.changes.push_back({"asset" + std::to_string(i), plan.kept + "/f" + std::to_string(i)});
    plan.summary.clonesKept = clones;
    plan.summary.protectedKept = libraries;
    plan.unscannedUnmatched = std::move(unmatched);
    // Present in each plan but named in no expected message: an unscanned file that has an
    // identical copy in the kept folder raises no warning.
    plan.unscannedMatched = {"/copy0/matched.txt"};
    return plan;
}

// The message runs lead, kept folder with its number of other copies, what becomes of the folders,
// then the conditional sentences for primary changes, clones, libraries and unmatched files.
// Folders are removed in trash mode alone, so unmatched files bring the warning and a second
// button there and are ignored for symlink and clone. The locale isn't pinned in this test, and
// 1234 is expected without a separator.
TEST(FolderCleanConfirmationTest, SentencesAndButtonsPerModeAndUnscannedFiles)
{
    // The warning lists five names, which leaves "2 more" of these seven. /copy0/sub/c.txt appears
    // as c.txt, without its subfolder.
    const std::vector<std::string> seven{"/copy0/a.txt", "/copy0/b.txt", "/copy0/sub/c.txt", "/copy0/d",
                                         "/copy0/e.jpg", "/copy0/f",     "/copy0/g"};
    // Expected first in all modes, even in the symlink and clone cases where it still speaks of
    // the Trash: the builder passes it on without rewording it.
    const std::string lead = "Move to Trash: 3 duplicate file(s) (3 KB). Primary copies will be kept.";
    const std::string trashFolders =
        "Each emptied folder is then removed the same way; a folder that still holds files is left in place.";
    const std::string stay = "The folders stay; files Geminor never scanned aren't touched.";
    const std::string unmatchedSeven =
        "7 file(s) Geminor never scanned have no identical copy in the kept folder and would be removed with their "
        "folder: a.txt, b.txt, c.txt, d, e.jpg and 2 more. Keep Unscanned Files leaves those folders in place with "
        "them.";
    struct Case {
        const char* name;
        Mode mode;
        FolderCleanPlan plan;
        std::string title;
        std::string message;
        std::string action;
        std::optional<std::string> secondary;
    };
    // The second case fills all the sentences: 3 other copies, 2 files made primary, 4 clones, 1
    // library file and 7 unscanned ones. Its line about folders left in place belongs to trash
    // mode; the symlink case also has a clone but goes without that line, since no folder is
    // removed there.
    const Case cases[] = {
        {"trash, two folders, nothing else", Mode::trash, folderPlan("/Users/u/Photos", 1, 0, 0, 0, {}),
         "Keep \u201cPhotos\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/Users/u/Photos\u201d and cleans its 1 other cop(ies). " + trashFolders, "OK",
         std::nullopt},
        {"trash with every conditional sentence", Mode::trash, folderPlan("/data/kept", 3, 2, 4, 1, seven),
         "Keep \u201ckept\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/data/kept\u201d and cleans its 3 other cop(ies). " + trashFolders +
             " 2 file(s) in the kept folder first become their set's primary. 4 file(s) in the other copies are "
             "clones of the kept files: they take no extra space and aren't cleaned. 1 file(s) are inside a Photos "
             "or Music library, which cleanup never changes. A folder holding any of them is left in place. " +
             unmatchedSeven,
         "Remove Folders Anyway", "Keep Unscanned Files"},
        {"trash, five unmatched names and no more", Mode::trash,
         folderPlan("/k", 1, 0, 0, 0, {"/c/1", "/c/2", "/c/3", "/c/4", "/c/5"}),
         "Keep \u201ck\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/k\u201d and cleans its 1 other cop(ies). " + trashFolders +
             " 5 file(s) Geminor never scanned have no identical copy in the kept folder and would be removed with "
             "their folder: 1, 2, 3, 4, 5. Keep Unscanned Files leaves those folders in place with them.",
         "Remove Folders Anyway", "Keep Unscanned Files"},
        {"trash, only libraries keep folders", Mode::trash, folderPlan("/k", 1, 0, 0, 2, {}),
         "Keep \u201ck\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/k\u201d and cleans its 1 other cop(ies). " + trashFolders +
             " 2 file(s) are inside a Photos or Music library, which cleanup never changes. A folder holding any of "
             "them is left in place.",
         "OK", std::nullopt},
        {"symlink ignores unmatched files", Mode::symlink, folderPlan("/k", 2, 0, 1, 0, seven),
         "Keep \u201ck\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/k\u201d and cleans its 2 other cop(ies). " + stay +
             " 1 file(s) in the other copies are clones of the kept files: they take no extra space and aren't "
             "cleaned.",
         "OK", std::nullopt},
        {"clone, root kept", Mode::clone, folderPlan("/", 1, 1234, 0, 0, seven),
         "Keep \u201c/\u201d and Clean the Other Copies?",
         lead + " Keeps \u201c/\u201d and cleans its 1 other cop(ies). " + stay +
             " 1234 file(s) in the kept folder first become their set's primary.",
         "OK", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sheet = app::folderCleanConfirmation(c.plan, c.mode, lead);
        EXPECT_EQ(sheet.title, c.title);
        EXPECT_EQ(sheet.message, c.message);
        EXPECT_EQ(sheet.actionLabel, c.action);
        EXPECT_EQ(sheet.secondaryLabel, c.secondary);
        // The flag has to agree with the second button: it is true exactly where the sheet offers
        // one.
        EXPECT_EQ(sheet.removeUnmatchedChoice, c.secondary.has_value());
    }
}

// A missing reason and an empty one are treated alike, so neither leads to a blank message; a real
// reason passes through unchanged.
TEST(FolderCleanConfirmationTest, NothingToCleanShowsTheModelsReasonOrTheDefault)
{
    EXPECT_EQ(app::nothingToCleanMessage(std::nullopt), "Nothing to clean up.");
    EXPECT_EQ(app::nothingToCleanMessage(std::string()), "Nothing to clean up.");
    EXPECT_EQ(app::nothingToCleanMessage(std::string("Nothing to clean up: 2 duplicate(s) are already clones.")),
              "Nothing to clean up: 2 duplicate(s) are already clones.");
}

}  // namespace

}  // namespace geminor::test
