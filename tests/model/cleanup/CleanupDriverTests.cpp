// Whole cleanups through the cleanup driver, as a user's run would go: a real
// scan into a real database, the model with stored preferences, the real
// engine, the freedesktop Trash of a temporary home and loop-mounted volumes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "CleanupFlowSupport.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "support/LoopMount.h"
#include "support/SeededBytes.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using geminor::testing::LoopMount;

// Three sets of three copies keep one primary each, so 3 × (3 − 1) = 6 files leave. The Trash, the
// database, the report and the log must all agree on that number.
TEST_F(CleanupFlow, TrashModeMovesEveryCopyToTheTrashAndReportsIt)
{
    REQUIRE_DRIVER();
    const auto tree = makeSets(work / "tree", 3, 3);
    ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
    const auto before = pathCount();
    const auto run = runDriver({"--mode", "trash", tree});
    ASSERT_EQ(run.status, 0) << run.output;

    const auto trash = home / ".local/share/Trash";
    std::vector<std::string> trashed;
    for (const auto& entry : fs::directory_iterator(trash / "files")) {
        trashed.push_back(entry.path().filename());
        // An item needs its record beside it, named after the item with .trashinfo added, or it
        // could not be restored to its path.
        EXPECT_TRUE(fs::exists(trash / "info" / (entry.path().filename().string() + ".trashinfo")))
            << entry.path();
    }
    EXPECT_EQ(trashed.size(), 6u);
    EXPECT_EQ(pathCount(), before - 6);
    const auto rows = reportRows();
    ASSERT_EQ(rows.size(), 6u);
    // rfind with position 0 matches only at the start of the row, so this is a prefix test on the
    // status and mode fields.
    for (const auto& row : rows)
        EXPECT_EQ(row.rfind("OK,trash,", 0), 0u) << row;
    EXPECT_TRUE(logHas("Cleanup complete: 6 succeeded, 0 failed, 0 cross-volume skipped, 0 same-file skipped, "
                       "0 not confirmed, 0 primary missing or changed (mode: trash)"));
    expectEverySetIntact();
}

// The same tree and the same command run on a file system that can share extents and on one that
// cannot. In both cases the contents must stay as they were; only the report, the stored flags and
// the extents differ.
TEST_F(CleanupFlow, CloneModeSharesExtentsOnXFSAndFailsCleanlyOnExt4)
{
    REQUIRE_DRIVER();
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;
        bool clones;
    };
    const std::vector<Case> cases = {
        {"xfs with reflink", LoopMount::xfsWithReflink(), true},
        {"ext4", LoopMount::ext4(), false},
    };
    for (const auto& kind : cases) {
        SCOPED_TRACE(kind.name);
        LoopMount volume(kind.mkfs, 400LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        // The cases share one fixture, so the home is reset to keep the first volume's results out
        // of the second case.
        resetHome();
        const auto tree = makeSets(volume.path() + "/tree", 3, 3);
        const auto before = hashesOf(tree);
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        const auto run = runDriver({"--mode", "clone", tree});
        const auto rows = reportRows();
        ASSERT_EQ(rows.size(), 6u) << run.output;
        for (const auto& row : rows) {
            if (kind.clones)
                EXPECT_EQ(row.rfind("OK,clone,", 0), 0u) << row;
            else {
                EXPECT_EQ(row.rfind("FAILED,clone,", 0), 0u) << row;
                // The leading comma ties the text to the start of a report field.
                EXPECT_NE(row.find(",Not supported: "), std::string::npos) << row;
            }
        }
        EXPECT_EQ(hashesOf(tree), before);
        if (kind.clones) {
            // Three sets of three files give nine rows. The primaries carry the flag too, since a
            // clone shares its extents with the file it was made from.
            EXPECT_EQ(storedCloneFlags(), std::vector<int>(9, 1));
            for (const auto& file : regularFiles(tree)) {
                // The flag in the database is only the program's own claim; filefrag asks the file
                // system whether the extents really are shared.
                const auto map = geminor::testing::captureProgram({"filefrag", "-v", file});
                EXPECT_NE(map.output.find("shared"), std::string::npos) << file << "\n" << map.output;
            }
        } else {
            EXPECT_EQ(storedCloneFlags(), std::vector<int>(9, 0));
        }
    }
}


// The obstacles are put in place after the scan, so the database still lists every file as an
// ordinary copy and the cleanup has to notice the change by itself.
TEST_F(CleanupFlow, GuardsLeaveALinkedPrimaryALockedCopyAndACrossVolumeCopy)
{
    REQUIRE_DRIVER();
    LoopMount volume(LoopMount::ext4(), 64LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto tree = makeSets(volume.path() + "/tree", 2, 3);
    ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
    // The scan chooses the primaries, so the test reads them back before deciding which copies to
    // alter.
    const auto primaryRows = query("SELECT primary_path FROM assets ORDER BY primary_path;");
    ASSERT_EQ(primaryRows.size(), 2u);
    auto otherCopy = [&](std::size_t set, const std::string& primary) {
        for (const auto& path : manifest[set].paths)
            if (path != primary)
                return path;
        return std::string();
    };
    // Set 0: one copy becomes a hard link of its primary. Set 1: one copy is made immutable.
    std::string linked, locked;
    // The rows are sorted by path and need not follow the manifest's order, so each set looks for
    // the row whose primary is among its own paths.
    for (std::size_t set = 0; set < 2; ++set) {
        for (const auto& row : primaryRows) {
            if (std::find(manifest[set].paths.begin(), manifest[set].paths.end(), row[0]) == manifest[set].paths.end())
                continue;
            if (set == 0) {
                linked = otherCopy(0, row[0]);
                // A hard link cannot be created over an existing name, so the copy is removed
                // first. Afterwards both names lead to one file, and cleaning one would free no
                // space.
                fs::remove(linked);
                fs::create_hard_link(row[0], linked);
            } else {
                locked = otherCopy(1, row[0]);
                ASSERT_EQ(geminor::testing::runProgram({"chattr", "+i", locked}), 0);
            }
        }
    }
    const auto run = runDriver({"--mode", "trash", tree});
    // Cleared before any assertion can end the test early, because an immutable file could not be
    // deleted with the temporary folder.
    geminor::testing::runProgram({"chattr", "-i", locked});
    const auto rows = reportRows();
    ASSERT_EQ(rows.size(), 4u) << run.output;
    auto rowOf = [&](const std::string& path) {
        // The commas on both sides make the path match as a whole field and not as the beginning
        // of a longer one.
        for (const auto& row : rows)
            if (row.find("," + path + ",") != std::string::npos)
                return row;
        return std::string();
    };
    EXPECT_EQ(rowOf(linked).rfind("FAILED,skipped_same_file,", 0), 0u) << rowOf(linked);
    EXPECT_EQ(rowOf(locked).rfind("FAILED,skipped_protected,", 0), 0u) << rowOf(locked);
    EXPECT_NE(rowOf(locked).find("File is locked (immutable)"), std::string::npos) << rowOf(locked);
    EXPECT_TRUE(fs::exists(linked));
    EXPECT_TRUE(fs::exists(locked));
    expectEverySetIntact({volume.path()});
}

TEST_F(CleanupFlow, SymlinksAreNotMadeToPrimariesOnAnotherVolume)
{
    REQUIRE_DRIVER();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto memory = work / "memory";
    fs::create_directories(memory);
    ASSERT_EQ(::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=16m"), 0);
    // Unmounts on every way out, including a failed assertion. MNT_DETACH lets that succeed even
    // while something still holds a file open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{memory};
    // Copy 0 of each set on the tmpfs, the others on the disk.
    const auto disk = makeSets(work / "disk", 2, 3);
    // Copied and then removed, because a rename cannot cross file systems. The manifest entry is
    // changed in place so that later integrity checks look for the file where it now is.
    for (auto& set : manifest) {
        const auto moved = (memory / fs::path(set.paths[0]).filename()).string();
        fs::copy_file(set.paths[0], moved);
        fs::remove(set.paths[0]);
        set.paths[0] = moved;
    }
    ASSERT_EQ(runDriver({"--scan", "--no-clean", disk, memory.string()}).status, 0);
    {
        ProcessedFilesDatabase db(database);
        std::vector<std::pair<std::string, std::string>> chosen;
        for (const auto& row : query("SELECT asset_id, path FROM asset_paths WHERE path LIKE '" + memory.string() + "/%';"))
            chosen.emplace_back(row[0], row[1]);
        ASSERT_EQ(chosen.size(), 2u);
        ASSERT_TRUE(db.setPrimaryPaths(chosen));
    }
    const auto run = runDriver({"--mode", "symlink", disk, memory.string()});
    const auto rows = reportRows();
    // Two sets with two disk copies each give four rows, all of them skipped.
    ASSERT_EQ(rows.size(), 4u) << run.output;
    for (const auto& row : rows) {
        EXPECT_EQ(row.rfind("FAILED,skipped_cross_volume,", 0), 0u) << row;
        EXPECT_NE(row.find("Primary on different volume"), std::string::npos) << row;
    }
    EXPECT_EQ(regularFiles(disk).size(), 4u);
    expectEverySetIntact();
}

// Two identical folders in the home, the other with a stray ".DS_Store" the
// scan never recorded: the other goes to the Trash after its copies, and the
// report says so. A copy made immutable keeps its folder, which says why.
TEST_F(CleanupFlow, FolderCleanTrashesTheEmptiedFolderOrNamesWhatKeepsIt)
{
    REQUIRE_DRIVER();
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "with an immutable copy" : "all copies cleaned");
        resetHome();
        const auto data = home / "data";
        const auto kept = (data / "kept").string();
        const auto other = (data / "other").string();
        for (const auto& copy : {kept, other}) {
            // One copy of each set per folder, so the duplicates lie across kept and other and not
            // within either.
            makeSets(copy, 3, 1);
            geminor::testing::writeFile(copy + "/c0/deeper/note.txt", "the same note, twice");
        }
        ASSERT_EQ(runDriver({"--scan", "--no-clean", data.string()}).status, 0);
        // Written after the scan, so the database has no row for it and the folder clean meets it
        // for the first time on disk.
        geminor::testing::writeFile(other + "/.DS_Store", "view settings");
        const auto lockedCopy = other + "/c0/set1.bin";
        if (locked) {
            ASSERT_EQ(geminor::testing::runProgram({"chattr", "+i", lockedCopy}), 0);
        }

        // The folder to keep comes first and the one to remove second; the report rows below name
        // them the other way round.
        const auto run = runDriver({"--mode", "trash", data.string(), "--folder-clean", kept, other});
        if (locked)
            geminor::testing::runProgram({"chattr", "-i", lockedCopy});
        // A copy that could not be cleaned does not make the run itself fail, so the status is 0
        // in both cases.
        ASSERT_EQ(run.status, 0) << run.output;

        const auto rows = reportRows();
        ASSERT_FALSE(rows.empty()) << run.output;
        // The folder is dealt with after its copies, which puts its row at the end of the report.
        const auto& last = rows.back();
        if (!locked) {
            // Stops just before the timestamp, which changes with each run; the size check below
            // only asks that something follows.
            const std::string ending = "OK,folder_removed," + other + "," + kept + ",,0,,";
            EXPECT_EQ(last.rfind(ending, 0), 0u) << last;
            EXPECT_GT(last.size(), ending.size()) << "no timestamp";
            EXPECT_FALSE(fs::exists(other));
            // The stray file is found inside the trashed folder, so the folder was moved with its
            // contents and the file was not deleted on the way.
            EXPECT_TRUE(fs::exists(home / ".local/share/Trash/files/other/.DS_Store"));
        } else {
            // Only set1.bin is counted and named, although .DS_Store was put in the same folder.
            EXPECT_EQ(last.rfind("FAILED,skipped_folder_not_empty," + other + "," + kept +
                                     ",Left in place: it still holds 1 file(s): set1.bin,0,,", 0),
                      0u)
                << last;
            EXPECT_TRUE(fs::exists(lockedCopy));
        }
        EXPECT_EQ(contentHash(kept + "/c0/set1.bin"), manifest[1].hash);
    }
}

}  // namespace
}  // namespace geminor::test
