// The words of the sidebar's folder actions and the source folders'
// breadcrumbs, decided by their Qt-free builders.

#include <gtest/gtest.h>

#include "app/Views/BreadcrumbSegments.h"
#include "app/Views/FolderActionTexts.h"

#include <string>
#include <vector>

namespace geminor::test {

namespace {

using app::BreadcrumbSegment;
using app::BreadcrumbVolume;
using app::CleanupWording;

// Both sentences reach the builders ready-made and have to come out unchanged. Their counts don't
// follow the summaries below: a summary with 1 file still expects the text that says 2, so a
// builder that counted again would fail.
const CleanupWording wording{"Move to Trash: 2 duplicate file(s) (2 KB). Primary copies will be kept.",
                             "Nothing to clean up: 3 duplicate(s) are already clones."};

// File i becomes the pair /a/i and /b/i of 1024 bytes, all in one set. With files = 0 the list
// stays empty, which sends the text builders to their nothing-to-clean answers; the two counts
// then pick the reason.
CleanupSummary summaryWith(std::size_t files, std::int64_t primaries = 0, std::int64_t crossVolume = 0)
{
    CleanupSummary summary;
    for (std::size_t i = 0; i < files; ++i)
        summary.filesToProcess.push_back({"/a/" + std::to_string(i), "set", "/b/" + std::to_string(i), 1024});
    summary.primariesInFolder = primaries;
    summary.crossVolumeCount = crossVolume;
    return summary;
}

PrimaryPlan planWith(const std::string& folder, std::size_t changes, std::int64_t already, std::int64_t several)
{
    // The values go in by position. The last two counts share a type, so swapping those fields in
    // PrimaryPlan would still compile and mix up the numbers here.
    PrimaryPlan plan{folder, {}, already, several};
    for (std::size_t i = 0; i < changes; ++i)
        plan.changes.push_back({"set" + std::to_string(i), folder + "/f" + std::to_string(i)});
    return plan;
}

// Shared by the originals and primary tests. The 1 is part of the text, so it suits plans built
// with several = 1.
const std::string severalOne =
    "1 set(s) have more than one copy in this folder and are skipped: choose their primary in the list.";

}  // namespace

// A file to process gives the question as title and the confirmation as message. Without one the
// message gives reasons: primaries first, other volumes second, joined by a space, or the general
// sentence when both counts are 0. For summaryWith(0, 3, 4) that makes the 3-file sentence
// followed by the 4-file one. The folder is named by its last component, with / standing for
// itself, and counts stay plain: 1234, not 1,234.
TEST(FolderActionTexts, CleanTitleAndMessage)
{
    struct Case {
        const char* name;
        std::string folder;
        CleanupSummary summary;
        std::string title;
        std::string message;
    };
    const std::string primaries3 =
        "The 3 file(s) here that have duplicates are primary copies, which cleanup always keeps. To remove them, "
        "mark the copies in another folder as primary first.";
    const std::string crossVolume4 =
        "4 file(s) are on a different volume than their primary, which symlinks and clones can't span. Use Move to "
        "Trash to remove those.";
    const std::vector<Case> cases{
        {"files to clean", "/Users/user1/Pictures", summaryWith(2), "Clean Duplicates in “Pictures”?",
         wording.confirmation +
             " Only copies in this folder and its subfolders are cleaned; copies elsewhere are not touched."},
        {"the root folder", "/", summaryWith(1), "Clean Duplicates in “/”?",
         wording.confirmation +
             " Only copies in this folder and its subfolders are cleaned; copies elsewhere are not touched."},
        {"all primaries", "/Users/user1/Pictures", summaryWith(0, 3), "Nothing to Clean in “Pictures”", primaries3},
        {"primaries and other volumes", "/Users/user1/Pictures", summaryWith(0, 3, 4),
         "Nothing to Clean in “Pictures”", primaries3 + " " + crossVolume4},
        {"other volumes only", "/x", summaryWith(0, 0, 4), "Nothing to Clean in “x”", crossVolume4},
        {"nothing countable", "Pictures", summaryWith(0), "Nothing to Clean in “Pictures”",
         "None of the duplicates here can be cleaned: they are locked, inside a protected library, or clones."},
        {"plain digits", "/p", summaryWith(0, 1234), "Nothing to Clean in “p”",
         "The 1234 file(s) here that have duplicates are primary copies, which cleanup always keeps. To remove "
         "them, mark the copies in another folder as primary first."},
    };
    // Expectations rather than assertions let the remaining cases run after a mismatch, and the
    // trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::folderCleanTitle(c.folder, c.summary), c.title);
        EXPECT_EQ(app::folderCleanMessage(c.summary, wording), c.message);
    }
}

// The title depends on whether the summary holds files. The message splits further when it holds
// none: if there are neither changes nor sets already primary, the reason is that no set has a
// single copy here; if either is present, the wording's refusal is used. So 0 changes with 2
// already primary expects the refusal, as do 1234 changes with none.
TEST(FolderActionTexts, OriginalsTitleAndMessage)
{
    struct Case {
        const char* name;
        OriginalsCleanupPlan plan;
        std::string title;
        std::string message;
    };
    const std::string untouched = "The copies in this folder and its subfolders are the originals and are not "
                                  "touched; only copies elsewhere are cleaned.";
    const std::string noSingle = "No duplicate set has exactly one copy in this folder.";
    const std::vector<Case> cases{
        {"files and two changes", {planWith("/Users/user1/Pictures", 2, 0, 0), summaryWith(3)},
         "Clean Duplicates of Originals in “Pictures”?",
         wording.confirmation + " " + untouched +
             " 2 of the originals first become their set's primary, and stay primary."},
        {"files, no changes, several copies", {planWith("/Users/user1/Pictures", 0, 1, 1), summaryWith(3)},
         "Clean Duplicates of Originals in “Pictures”?", wording.confirmation + " " + untouched + " " + severalOne},
        {"no set with one copy here", {planWith("/Users/user1/Pictures", 0, 0, 0), summaryWith(0)},
         "Nothing to Clean for “Pictures”", noSingle},
        {"no set with one copy here, several copies", {planWith("/Users/user1/Pictures", 0, 0, 1), summaryWith(0)},
         "Nothing to Clean for “Pictures”", noSingle + " " + severalOne},
        {"already primary, nothing to process", {planWith("/p", 0, 2, 0), summaryWith(0)}, "Nothing to Clean for “p”",
         *wording.refusal},
        {"changes, nothing to process", {planWith("/", 1234, 0, 0), summaryWith(0)}, "Nothing to Clean for “/”",
         *wording.refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::originalsTitle(c.plan), c.title);
        EXPECT_EQ(app::originalsMessage(c.plan, wording), c.message);
    }
    // Checks the plain digits inside a longer message: a text with 1,234 wouldn't contain the
    // searched words. The plan needs a file to process, since without one the refusal would take
    // the place of this sentence.
    const OriginalsCleanupPlan many{planWith("/p", 1234, 0, 0), summaryWith(1)};
    EXPECT_NE(app::originalsMessage(many, wording).find(" 1234 of the originals"), std::string::npos);
}

// The plan's changes decide the title and the form of the message. With changes the sentences keep
// a fixed order: sets that change, sets already right, what becomes of the current primaries, sets
// skipped, and that nothing moves now; a count of 0 drops its sentence. Without changes the
// already-primary sentence takes its "All" form, followed by the skipped one, and a plan with all
// counts 0 gives an empty message.
TEST(FolderActionTexts, PrimaryTitleAndMessage)
{
    struct Case {
        const char* name;
        PrimaryPlan plan;
        std::string title;
        std::string message;
    };
    const std::vector<Case> cases{
        {"changes, already primary and several copies", planWith("/Users/user1/Pictures", 3, 2, 1),
         "Mark Files in “Pictures” as Primary?",
         "For 3 duplicate set(s), the copy in this folder becomes the primary — the copy cleanup keeps. 2 set(s) "
         "already have their primary here and are unchanged. Their current primary copies, including any outside "
         "this folder, become duplicates that a cleanup can remove. 1 set(s) have more than one copy in this folder "
         "and are skipped: choose their primary in the list. No files are moved or deleted now."},
        {"changes only", planWith("/p", 1234, 0, 0), "Mark Files in “p” as Primary?",
         "For 1234 duplicate set(s), the copy in this folder becomes the primary — the copy cleanup keeps. Their "
         "current primary copies, including any outside this folder, become duplicates that a cleanup can remove. "
         "No files are moved or deleted now."},
        {"all already primary", planWith("/Users/user1/Pictures", 0, 4, 0), "No Changes Needed",
         "All 4 duplicate set(s) with one copy here already have their primary in this folder."},
        {"already primary and several copies", planWith("/p", 0, 4, 1), "No Changes Needed",
         "All 4 duplicate set(s) with one copy here already have their primary in this folder. " + severalOne},
        {"several copies only", planWith("/p", 0, 0, 1), "No Changes Needed", severalOne},
        {"nothing at all", planWith("/p", 0, 0, 0), "No Changes Needed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::primaryTitle(c.plan), c.title);
        EXPECT_EQ(app::primaryMessage(c.plan), c.message);
    }
}

// The volume comes first, as internaldrive when it sits at / or is unknown and as externaldrive
// otherwise. A mount point that matches the path's leading components is cut off and the rest is
// split: /Volumes/Photos/2023 at /Volumes/Photos leaves 2023. If it doesn't match, the whole path
// follows the volume, as with /mnt/diskette/a and /mnt/disk, where the match would end inside a
// name. Empty parts from doubled or final slashes vanish.
TEST(BreadcrumbSegments, VolumeThenComponents)
{
    struct Case {
        const char* name;
        std::string path;
        std::optional<BreadcrumbVolume> volume;
        // A segment is an icon name, then its label. The icon depends on the exact folder name, so
        // music gets the plain folder and Music gets music.note.
        std::vector<BreadcrumbSegment> segments;
    };
    const std::vector<Case> cases{
        {"root volume with a label", "/Applications/Utilities", BreadcrumbVolume{"Debian", "/"},
         {{"internaldrive", "Debian"}, {"app.badge", "Applications"}, {"folder", "Utilities"}}},
        {"no answer: Root at /", "/home/user1/Music", std::nullopt,
         {{"internaldrive", "Root"}, {"folder", "home"}, {"folder", "user1"}, {"music.note", "Music"}}},
        {"below a mount point", "/Volumes/Photos/2023", BreadcrumbVolume{"Photos", "/Volumes/Photos"},
         {{"externaldrive", "Photos"}, {"folder", "2023"}}},
        {"mount point with a final slash", "/media/x/Pictures", BreadcrumbVolume{"X", "/media/x/"},
         {{"externaldrive", "X"}, {"photo", "Pictures"}}},
        // The root of a volume reads as the volume, not as the mount point's path.
        {"the mount point itself", "/Volumes/Photos", BreadcrumbVolume{"Photos", "/Volumes/Photos"},
         {{"externaldrive", "Photos"}}},
        {"the mount point with a final slash", "/home/user/Ext/", BreadcrumbVolume{"Ext", "/home/user/Ext"},
         {{"externaldrive", "Ext"}}},
        {"a mount point given with a final slash", "/media/x", BreadcrumbVolume{"X", "/media/x/"},
         {{"externaldrive", "X"}}},
        {"another prefix", "/Users/user1/Documents", BreadcrumbVolume{"Data", "/System/Volumes/Data"},
         {{"externaldrive", "Data"}, {"person.2", "Users"}, {"folder", "user1"}, {"doc", "Documents"}}},
        {"a prefix that only starts the name", "/mnt/diskette/a", BreadcrumbVolume{"disk", "/mnt/disk"},
         {{"externaldrive", "disk"}, {"folder", "mnt"}, {"folder", "diskette"}, {"folder", "a"}}},
        {"letter case decides", "/srv/music/Movies", BreadcrumbVolume{"Root", "/"},
         {{"internaldrive", "Root"}, {"folder", "srv"}, {"folder", "music"}, {"film", "Movies"}}},
        {"every named folder", "/Library/Desktop/Downloads/Pictures", BreadcrumbVolume{"Root", "/"},
         {{"internaldrive", "Root"},
          {"books.vertical", "Library"},
          {"desktopcomputer", "Desktop"},
          {"arrow.down.circle", "Downloads"},
          {"photo", "Pictures"}}},
        {"the root itself", "/", BreadcrumbVolume{"Root", "/"}, {{"internaldrive", "Root"}}},
        {"doubled and final slashes", "//srv//data/", BreadcrumbVolume{"Root", "/"},
         {{"internaldrive", "Root"}, {"folder", "srv"}, {"folder", "data"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also catches an extra segment, such as an empty one left by a
        // final slash.
        EXPECT_EQ(app::breadcrumbSegments(c.path, c.volume), c.segments);
    }
}

}  // namespace geminor::test
