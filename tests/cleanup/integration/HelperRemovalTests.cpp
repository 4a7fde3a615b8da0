// Removals and replacements of an unprivileged user in folders only the real
// helper daemon may change: the probe runs as nobody, whom the helper serves,
// and once with no helper at all.

#include "helper/HelperDaemon.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace geminor {
namespace {

using testing::HelperDaemon;
using testing::LogLine;
using testing::pathExists;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// What one finished run of the probe left to check: its exit status, the "key: value" lines it
// printed, and the lines of its application log. Tests index `fields` with [], which adds an empty
// value for a key the probe did not print, so a missing field reads as "" there.
struct ProbeRun {
    int status = -1;
    std::map<std::string, std::string> fields;
    std::vector<LogLine> log;
};

// Runs the probe as nobody with `home` as its home; its fields and log.
ProbeRun probeAsNobody(const std::filesystem::path& home, const std::vector<std::string>& arguments)
{
    // The log lives under the probe's home, which the runs of a test share. It is deleted before
    // each run, so that `log` holds this run's lines alone and can be compared whole; that there
    // is none yet on the first run does not matter.
    std::string logFile = home / ".local/state/norvale/Geminor-app.log";
    ::unlink(logFile.c_str());
    std::vector<std::string> command = {GEMINOR_CLEANUP_PROBE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto output = testing::captureProgram(testing::asNobodyAtHome(home, command));
    ProbeRun run;
    run.status = output.status;
    // Each line is cut at its first ": " only, since error texts contain more of them: "error:
    // Cannot remove /a: Permission denied" gives the key "error" and the value "Cannot remove /a:
    // Permission denied". Lines without the separator are dropped, and a repeated key keeps its
    // last value.
    for (const auto& line : testing::splitLines(output.output)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos)
            run.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    run.log = testing::parseLogLines(readFile(logFile));
    return run;
}

// Starts a real helper daemon and lays out a source folder that the probe's user cannot change, so
// that a change made there by a test has gone through the helper. Needs root, to start programs as
// another user and to give files away; without it the tests are skipped.
class HelperRemovalTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "running as another user needs root";
        testing::HelperDaemonOptions options;
        options.allowed = {GEMINOR_CLEANUP_PROBE};
        // nobody stands for an administrator: its group is one the helper serves.
        options.allowedGroups = {"nogroup"};
        helper_ = std::make_unique<HelperDaemon>(options);
        if (!helper_->started())
            GTEST_SKIP() << "the helper did not start: " << helper_->diagnostics();
        ::chmod(home_.path().c_str(), 0755);
        // The probe runs as 65534 and keeps its log under this home, so the home must be that
        // user's.
        ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
        // A source folder of another user's that nobody may read but not change.
        ::chmod(temp_.path().c_str(), 0755);
        root_ = temp_ / "source";
        writeFile(root_ + "/album/copy.jpg", "shared bytes");
        writeFile(temp_ / "primary.jpg", "shared bytes");
        // Only the root folder gets this owner; what lies inside stays with the user running the
        // tests. 1234 is neither root nor 65534, so a folder owned by 1234 later can only have
        // taken its owner from the root.
        ASSERT_EQ(::chown(root_.c_str(), 1234, 1234), 0);
        ::chmod(root_.c_str(), 0755);
        ::chmod((root_ + "/album/copy.jpg").c_str(), 0644);
    }

    // Adds the fixture's socket to whatever a test asks for. The socket alone permits nothing: a
    // test passes --privileged when the helper may be used.
    ProbeRun probe(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.end(), {"--helper-socket", helper_->socket()});
        return probeAsNobody(home_.path(), arguments);
    }

    // A pointer because the daemon is started only after the check for root; it stays null when
    // SetUp skips before that.
    std::unique_ptr<HelperDaemon> helper_;
    TempFolder home_{"geminor-probe-home"};
    TempFolder temp_{"geminor-helper-removal"};
    std::string root_;
};

TEST_F(HelperRemovalTests, TheRecoveryFolderMadeThroughTheHelperBelongsToTheRootsOwner)
{
    const std::string copy = root_ + "/album/copy.jpg";
    // --trash-fails makes the Trash refuse the file, which leads the removal on to the recovery
    // folder.
    auto run = probe({"remove", copy, temp_ / "primary.jpg", "--root", root_, "--privileged", "--trash-fails"});
    EXPECT_EQ(run.status, 0) << run.fields["error"];
    EXPECT_EQ(run.fields["recoveryPath"], root_ + "/Geminor-Trash/copy.jpg");
    EXPECT_EQ(readFile(root_ + "/Geminor-Trash/copy.jpg"), "shared bytes");
    EXPECT_FALSE(pathExists(copy));
    struct stat folder;
    ASSERT_EQ(::stat((root_ + "/Geminor-Trash").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 1234U);

    // Without the helper's permission the Trash error stands and nothing moves.
    writeFile(copy, "shared bytes");
    // The first run moved the copy away, so it was written anew. The socket is still passed here;
    // just --privileged is missing, which shows that the permission decides and not whether a
    // helper can be reached.
    run = probe({"remove", copy, temp_ / "primary.jpg", "--root", root_, "--trash-fails"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.fields["error"], "Trashing not supported on this volume");
    EXPECT_EQ(readFile(copy), "shared bytes");
}

TEST_F(HelperRemovalTests, ASymbolicLinkReplacementRenamesThroughTheHelper)
{
    const std::string copy = root_ + "/album/copy.jpg";
    auto run = probe({"symlink", copy, temp_ / "primary.jpg", "--root", root_, "--privileged"});
    EXPECT_EQ(run.status, 0) << run.fields["error"];
    EXPECT_EQ(std::filesystem::read_symlink(copy), temp_ / "primary.jpg");
    // nobody's Trash cannot take a file of this folder: the set-aside
    // original went to the recovery folder.
    ASSERT_TRUE(run.fields.count("recoveryPath"));
    EXPECT_EQ(readFile(run.fields["recoveryPath"]), "shared bytes");
    EXPECT_EQ(std::filesystem::path(run.fields["recoveryPath"]).parent_path(), root_ + "/Geminor-Trash");
    // The iterator lists dot files too, so a hidden name left beside the link would fail here.
    for (auto& entry : std::filesystem::directory_iterator(root_ + "/album"))
        EXPECT_EQ(entry.path().filename(), "copy.jpg");
}

TEST_F(HelperRemovalTests, ALinkThatDoesNotResolveIsDeletedThroughTheHelper)
{
    const std::string copy = root_ + "/album/copy.jpg";
    // gone.jpg is never created, so the link can be made but leads nowhere.
    auto run = probe({"symlink", copy, temp_ / "gone.jpg", "--root", root_, "--privileged"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.fields["error"], "Symlink target unreachable — original restored");
    EXPECT_EQ(readFile(copy), "shared bytes");
    EXPECT_FALSE(std::filesystem::is_symlink(copy));
    for (auto& entry : std::filesystem::directory_iterator(root_ + "/album"))
        EXPECT_EQ(entry.path().filename(), "copy.jpg");
}

TEST_F(HelperRemovalTests, AnUnreadablePathIsAnotherVolumeEvenWhenTheHelperIsAsked)
{
    const std::string copy = root_ + "/album/copy.jpg";
    auto same = probe({"same-volume", copy, temp_ / "primary.jpg", "--privileged"});
    EXPECT_EQ(same.fields["sameVolume"], "true");
    EXPECT_TRUE(same.log.empty());

    const std::string missing = root_ + "/album/missing.jpg";
    auto run = probe({"same-volume", missing, temp_ / "primary.jpg", "--privileged"});
    EXPECT_EQ(run.fields["sameVolume"], "false");
    // The whole log is compared: one warning, and no line about an attempt through the helper.
    EXPECT_EQ(run.log, (std::vector<LogLine>{{"WARNING", "isSameVolume: " + missing + " and " + temp_ / "primary.jpg"
                                                             + " are on different volumes (or stat failed)"}}));
}

// A duplicate in the user's own folder that has become read-only, with no
// helper to fall back on: every kind of removal fails with the system's
// reason and the file stays where it is.
TEST(PermissionLostTests, WithoutTheHelperTheDuplicateStaysAndTheErrorSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    TempFolder home("geminor-probe-home");
    TempFolder temp("geminor-permission-lost");
    ::chmod(home.path().c_str(), 0755);
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    ::chmod(temp.path().c_str(), 0755);
    const std::string root = temp / "source";
    const std::string album = root + "/album";
    const std::string copy = album + "/copy.jpg";
    writeFile(copy, "shared bytes");
    writeFile(temp / "primary.jpg", "shared bytes");
    // The user owns the root, the album and the copy, so the refusals below come from the album's
    // mode alone. Renaming or deleting an entry needs write permission on its folder, and 0555
    // takes that even from the owner.
    for (const auto& path : {root, album, copy})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ::chmod(album.c_str(), 0555);

    // `options` are added to the command; `fields` and `log` are everything the run may report,
    // after `generic` has replaced the paths.
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> fields;
        std::vector<LogLine> log;
    };
    const std::string denied = "<copy>: Permission denied";
    // Without --privileged the Trash error is final; with it the recovery folder is tried and
    // fails in turn. For a deletion at once the flag changes nothing, as no helper answers.
    const std::vector<Row> rows = {
        {"Trash", {}, {{"success", "false"}, {"error", "Unable to trash file " + denied}}, {}},
        {"Trash, then the recovery folder",
         {"--privileged"},
         {{"success", "false"},
          {"error", "Move to recovery folder failed: Cannot move <copy> to <root>/Geminor-Trash/copy.jpg: "
                    "Permission denied"}},
         {{"INFO", "System Trash unavailable for copy.jpg — using recovery folder"}}},
        {"deleted at once", {"--recover-space-immediately"},
         {{"success", "false"}, {"error", "Cannot remove " + denied}}, {}},
        {"deleted at once, privileged", {"--recover-space-immediately", "--privileged"},
         {{"success", "false"}, {"error", "Cannot remove " + denied}}, {}},
        {"symbolic link",
         {"--privileged"},
         {{"success", "false"},
          {"error", "Failed to prepare for symlink: Cannot move <copy> to a hidden name beside it: "
                    "Permission denied"}},
         {{"ERROR", "Symlink replace: rename to pending failed for <copy>: Cannot move <copy> to "
                    "a hidden name beside it: Permission denied"}}},
    };
    // The run's texts with the folders and the hidden name's UUID as the rows write them.
    auto generic = [&](std::string text) {
        // No row expects <UUID>, so a hidden name that slipped into a message makes the comparison
        // fail.
        text = std::regex_replace(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"),
                                  "<UUID>");
        // The longest path goes first. Were the root replaced before the copy, the copy's path
        // would become "<root>/album/copy.jpg" and never match "<copy>".
        for (const auto& [path, token] : {std::pair{copy, "<copy>"}, {album, "<album>"}, {root, "<root>"}})
            for (auto at = text.find(path); at != std::string::npos; at = text.find(path))
                text.replace(at, path.size(), token);
        return text;
    };
    // All rows work on the same copy, so each relies on the one before having left it in place.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name also picks the probe's operation: renaming "symbolic link" would turn
        // that row into a removal.
        std::vector<std::string> arguments = {row.name == std::string("symbolic link") ? "symlink" : "remove", copy,
                                              temp / "primary.jpg", "--root", root};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());

        auto run = probeAsNobody(home.path(), arguments);

        EXPECT_EQ(run.status, 1);
        for (auto& [key, value] : run.fields)
            value = generic(value);
        for (auto& line : run.log)
            line.message = generic(line.message);
        // Whole maps are compared, so an unexpected field such as a recovery path fails as well.
        EXPECT_EQ(run.fields, row.fields);
        EXPECT_EQ(run.log, row.log);
        EXPECT_EQ(readFile(copy), "shared bytes");
        // The primary holds the same bytes, so reading the path would not tell a link to it from
        // the original.
        EXPECT_FALSE(std::filesystem::is_symlink(copy));
        std::set<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(album))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"copy.jpg"}));
        EXPECT_FALSE(pathExists(root + "/Geminor-Trash/copy.jpg"));
    }
}

}  // namespace
}  // namespace geminor
