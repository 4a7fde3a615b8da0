// A cleanup killed at a random moment never loses the last copy of a set nor
// the bytes of a copy it took away, and a rescan afterwards records exactly
// the files that are there.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CleanupFlowSupport.h"
#include "support/LoopMount.h"

namespace geminor::test {
namespace {

using geminor::testing::LoopMount;

// Copies `from` to `to` byte for byte, each file on blocks of its own.
void copyTree(const fs::path& from, const fs::path& to)
{
    fs::copy(from, to, fs::copy_options::recursive);
}

TEST_F(CleanupFlow, AKilledRunLosesNoSetAndARescanMatchesTheDisk)
{
    REQUIRE_DRIVER();
    LoopMount volume(LoopMount::xfsWithReflink(), 1LL << 30);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("crash test seed: %u\n", seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    // The pristine tree: 1,000 sets of three copies, 4–64 KiB each.
    const fs::path pristine = volume.path() + "/pristine";
    std::vector<ManifestSet> pristineSets;
    {
        std::uniform_int_distribution<std::size_t> size(4096, 65536);
        for (int i = 0; i < 1000; ++i) {
            const auto bytes = geminor::testing::seededBytes(size(random), seed + unsigned(i));
            ManifestSet set{{}, sha256Hex(bytes)};
            for (int j = 0; j < 3; ++j) {
                const auto relative = "d" + std::to_string(j) + "/" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".dat";
                geminor::testing::writeFile((pristine / relative).string(), bytes);
                set.paths.push_back(relative);
            }
            pristineSets.push_back(set);
        }
    }

    const char* modes[] = {"trash", "symlink", "clone"};
    double fullRunSeconds = 0;
    for (int round = 0; round < 20; ++round) {
        const std::string mode = modes[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + mode + ", seed " + std::to_string(seed));
        resetHome();
        const fs::path tree = volume.path() + "/round" + std::to_string(round);
        copyTree(pristine, tree);
        for (const auto& set : pristineSets) {
            ManifestSet entry{{}, set.hash};
            for (const auto& relative : set.paths)
                entry.paths.push_back((tree / relative).string());
            manifest.push_back(entry);
        }
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree.string()}).status, 0);

        // The first round runs to its end and gives the length of a run; the
        // others are killed somewhere inside one.
        std::vector<std::string> command = {cleanupDriver, "--database", database.string(), "--home", home.string(),
                                            "--minimum-size", "0", "--mode", mode, tree.string()};
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = geminor::testing::detail::spawn(command, quiet, true);
        ::close(quiet);
        ASSERT_GT(child, 0);
        if (round == 0) {
            EXPECT_EQ(geminor::testing::detail::waitForExit(child), 0);
            fullRunSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("crash test: a whole %s run takes %.2f s\n", mode.c_str(), fullRunSeconds);
        } else {
            std::uniform_real_distribution<double> delay(0.0, std::max(fullRunSeconds, 0.2));
            const double seconds = delay(random);
            std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
            ::kill(child, SIGKILL);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }

        // Reopened and rescanned, as the application does at its next start.
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree.string()}).status, 0);
        expectEverySetIntact({volume.path()});
        EXPECT_EQ(storedPaths(), regularFiles(tree.string()));
        if (HasFailure())
            break;
        fs::remove_all(tree);
        fs::remove_all(volume.path() + "/.Trash-0");
    }
}

// A run killed right after each step of a replacement: whatever the step
// left (a hidden link or clone, a path already exchanged, the original in the
// Trash), the set keeps its bytes, a rescan records the files that are there
// and the next run goes through.
TEST_F(CleanupFlow, AKillAfterEachReplacementStepLosesNoSet)
{
    REQUIRE_DRIVER();
    LoopMount volume(LoopMount::xfsWithReflink(), 400LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    struct Row {
        const char* mode;
        const char* step;
    };
    const std::vector<Row> rows = {
        {"symlink", "link-created"}, {"symlink", "link-checked"},      {"symlink", "exchanged"},
        {"symlink", "original-removed"}, {"clone", "cloned"},          {"clone", "metadata-restored"},
        {"clone", "exchanged"},          {"clone", "original-removed"},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(std::string(row.mode) + ", killed after " + row.step);
        resetHome();
        const auto tree = makeSets(volume.path() + "/row" + std::to_string(index), 2, 2);
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        const int top = ::open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top, 0);
        EXPECT_EQ(::syncfs(top), 0);
        ::close(top);

        const auto killed = runDriver({"--mode", row.mode, "--kill-after-step", row.step, tree});
        EXPECT_EQ(killed.status, -1) << "the run never passed the step: " << killed.output;

        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        expectEverySetIntact({volume.path()});
        EXPECT_EQ(storedPaths(), regularFiles(tree));
        const auto next = runDriver({"--mode", row.mode, tree});
        EXPECT_EQ(next.status, 0) << next.output;
        expectEverySetIntact({volume.path()});

        // The next run finished or undid the interrupted replacement: nothing
        // hidden is left in the tree, every original it sent to the Trash is
        // there under its own name with a record naming its path, and the
        // report says where each went.
        EXPECT_EQ(hiddenItems(tree), std::vector<std::string>{});
        const auto trashed = trashedOriginals(volume.path());
        for (const auto& [location, original] : trashed) {
            EXPECT_FALSE(original.empty()) << location;
            if (!original.starts_with(tree + "/"))
                continue;  // an earlier row's
            // "set0.bin", or "set0.2.bin" when an earlier row's took the name.
            const auto name = fs::path(location).filename().string();
            const auto stem = fs::path(original).stem().string();
            EXPECT_TRUE(name == fs::path(original).filename().string()
                        || (name.starts_with(stem + ".") && name.ends_with(".bin")))
                << location << " for " << original;
            EXPECT_EQ(contentHash(location), hashOf(original)) << location;
        }
        const auto reported = reportRows();
        EXPECT_FALSE(reported.empty()) << next.output;
        for (const auto& report : reported)
            EXPECT_NE(report.find("," + volume.path() + "/.Trash-0/files/set"), std::string::npos) << report;
        if (std::string(row.step) == "exchanged") {
            EXPECT_TRUE(logHas("Interrupted " + std::string(row.mode) + " replacement of ")) << next.output;
        }
        if (HasFailure())
            break;
    }
}

// A kill right after a replacement's first steps, then a start of the
// application (the driver exports the duplicates report, which starts the
// model and cleans nothing): the start alone puts the tree right.
TEST_F(CleanupFlow, TheNextStartPutsRightWhatAKilledReplacementLeft)
{
    REQUIRE_DRIVER();
    LoopMount volume(LoopMount::xfsWithReflink(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    struct Row {
        const char* mode;
        const char* step;
    };
    const std::vector<Row> rows = {
        {"symlink", "link-created"}, {"symlink", "exchanged"}, {"clone", "metadata-restored"}, {"clone", "exchanged"},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(std::string(row.mode) + ", killed after " + row.step);
        resetHome();
        const auto tree = makeSets(volume.path() + "/start" + std::to_string(index), 1, 2);
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        const auto killed = runDriver({"--mode", row.mode, "--kill-after-step", row.step, tree});
        EXPECT_EQ(killed.status, -1) << killed.output;
        EXPECT_EQ(hiddenItems(tree).size(), 1u);

        const auto started = runDriver({"--export-duplicates", (work / "duplicates.csv").string(), tree});
        EXPECT_EQ(started.status, 0) << started.output;
        EXPECT_EQ(hiddenItems(tree), std::vector<std::string>{});
        expectEverySetIntact({volume.path()});
        EXPECT_TRUE(logHas("Interrupted " + std::string(row.mode) + " replacement of " + tree + "/c"));
        if (std::string(row.step) == "exchanged") {
            // Finished: the copy is the link or clone, its original in the Trash.
            const auto trashed = trashedOriginals(volume.path());
            ASSERT_EQ(trashed.count(volume.path() + "/.Trash-0/files/set0.bin"), 1u);
            const auto original = trashed.at(volume.path() + "/.Trash-0/files/set0.bin");
            EXPECT_TRUE(original == tree + "/c0/set0.bin" || original == tree + "/c1/set0.bin") << original;
        }
        fs::remove_all(volume.path() + "/.Trash-0");
        if (HasFailure())
            break;
    }
}

// A run killed while the Trash records of its next files are written ahead,
// once they are on disk, or in the middle of those files, and with the
// power cut after the kill too (the records' names committed to the
// volume's journal, their contents perhaps not), then one of its files
// deleted by the user and the next run: every item in the Trash has one
// whole record and no record is left without its item, but those other
// programs wrote are kept as they were.
TEST_F(CleanupFlow, TheNextRunRemovesTheTrashRecordsAKilledRunWroteAheadAndNeverUsed)
{
    REQUIRE_DRIVER();
    struct Row {
        const char* mode;
        const char* step;
        bool powerCut;
    };
    const std::vector<Row> rows = {
        {"trash", "trash-records-written", false},   {"trash", "trash-records-written", true},
        {"trash", "trash-records-synced", false},    {"trash", "trash-records-synced", true},
        {"symlink", "trash-records-written", true},  {"symlink", "original-removed", false},
        {"symlink", "original-removed", true},
    };
    // Another program's records: one whose item is there, one without its
    // item, and an empty one, as a program leaves one that writes its record
    // after its move.
    const std::map<std::string, std::string> foreign = {
        {"kept.jpg", "[Trash Info]\nPath=kept.jpg\nDeletionDate=2020-01-02T03:04:05\n"},
        {"gone.jpg", "[Trash Info]\nPath=gone.jpg\nDeletionDate=2020-01-02T03:04:05\n"},
        {"empty.jpg", ""},
    };
    LoopMount volume(LoopMount::ext4(), 64LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto trash = fs::path(volume.path()) / ".Trash-0";
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    geminor::testing::writeFile((trash / "files/kept.jpg").string(), "another program's item");
    for (const auto& [name, text] : foreign)
        geminor::testing::writeFile((trash / "info" / (name + ".trashinfo")).string(), text);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(std::string(row.mode) + ", killed after " + row.step + (row.powerCut ? ", then a power cut" : ""));
        resetHome();
        const auto tree = makeSets(volume.path() + "/row" + std::to_string(index), 4, 2);
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        const int top = ::open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top, 0);
        EXPECT_EQ(::syncfs(top), 0);
        ::close(top);

        const auto killed = runDriver({"--mode", row.mode, "--kill-after-step", row.step, tree});
        EXPECT_EQ(killed.status, -1) << "the run never passed the step: " << killed.output;
        if (row.powerCut) {
            geminor::testing::writeFile(volume / "unrelated", "another program's file");
            const int fd = ::open((volume / "unrelated").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
            ASSERT_TRUE(volume.cutPower()) << std::strerror(errno);
            ASSERT_TRUE(volume.mountAgainAfterPowerCut());
        }
        // The user deletes the last set while no run is under way: the
        // records written ahead for it are never used.
        fs::remove(tree + "/c0/set3.bin");
        fs::remove(tree + "/c1/set3.bin");
        manifest.pop_back();
        ASSERT_EQ(runDriver({"--scan", "--no-clean", tree}).status, 0);
        const auto next = runDriver({"--mode", row.mode, tree});
        EXPECT_EQ(next.status, 0) << next.output;
        expectEverySetIntact({volume.path()});

        std::set<std::string> records;
        for (const auto& entry : fs::directory_iterator(trash / "info"))
            records.insert(entry.path().filename().string());
        std::set<std::string> expected;
        for (const auto& entry : fs::directory_iterator(trash / "files")) {
            const auto name = entry.path().filename().string();
            expected.insert(name + ".trashinfo");
            if (!foreign.contains(name)) {
                EXPECT_FALSE(geminor::testing::trashedPathOf(entry.path().string()).empty())
                    << name << " has no whole record";
            }
        }
        for (const auto& [name, text] : foreign) {
            expected.insert(name + ".trashinfo");
            EXPECT_EQ(geminor::testing::readFile((trash / "info" / (name + ".trashinfo")).string()), text)
                << "another program's record is kept as it was";
        }
        EXPECT_EQ(records, expected) << "one record for each item in the Trash, and other programs' records";
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace geminor::test
