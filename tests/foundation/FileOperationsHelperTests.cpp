// The helper fallback end to end: FileOperations run as an unprivileged user
// against the real helper daemon (started as root on a temporary socket),
// on a folder that user cannot open and on files owned by root.

#include "foundation/FileServices.h"

#include "UnprivilegedProbe.h"
#include "helper/HelperDaemon.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using namespace geminor;
using geminor::testing::HelperDaemon;
using geminor::testing::LogLine;
using geminor::testing::LoopMount;
using geminor::testing::pathExists;
using geminor::testing::readFile;
using geminor::testing::TempFolder;
using geminor::testing::UnprivilegedProbe;
using geminor::testing::writeFile;
using nlohmann::json;

namespace {

// Starts a fresh daemon and builds a fresh tree for each test, so changes made by one test do not
// reach the next. The daemon is held by pointer because it can be started only after the probe is
// known to be usable and the options are filled in.
class FileOperationsThroughHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto reason = UnprivilegedProbe::unavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        geminor::testing::HelperDaemonOptions options;
        options.allowed = {GEMINOR_FILE_OPERATIONS_PROBE};
        // The probe's user, nobody, stands for an administrator here: its
        // group is one the helper serves.
        options.allowedGroups = {"nogroup"};
        helper_ = std::make_unique<HelperDaemon>(options);
        // A daemon that cannot start skips the test instead of failing it, with its diagnostics as
        // the reason.
        if (!helper_->started())
            GTEST_SKIP() << "the helper did not start: " << helper_->diagnostics();

        // A source folder of root's in which the user may read but not write,
        // holding a folder the user cannot open and a file the user cannot read.
        ::chmod(temp_.path().c_str(), 0755);
        root_ = temp_ / "source";
        writeFile(root_ + "/open.txt", "open");
        writeFile(root_ + "/locked/inside.txt", "inside");
        writeFile(root_ + "/locked/sub/deeper.txt", "deeper");
        ::chmod((root_ + "/locked").c_str(), 0);
        // The length equals the 100'000 passed to the hash test, and the repeated letter lets the
        // rename test compare the whole content.
        writeFile(root_ + "/secret.bin", std::string(100'000, 's'));
        ::chmod((root_ + "/secret.bin").c_str(), 0600);
    }

    // The probe with the helper's socket; `operation` as the probe takes it.
    UnprivilegedProbe::Run run(std::vector<std::string> operation) const
    {
        // The socket option has to stand before the operation's name. The vector is taken by
        // value, so the caller's list is not changed.
        operation.insert(operation.begin(), {"--helper-socket", helper_->socket()});
        return probe_.run(operation);
    }

    std::unique_ptr<HelperDaemon> helper_;
    UnprivilegedProbe probe_;
    TempFolder temp_;
    std::string root_;
};

}  // namespace

TEST_F(FileOperationsThroughHelper, ListsAFolderTheUserCannotOpen)
{
    // Written with this-> because the local variable hides the method of the same name from its
    // own initializer onwards.
    auto run = this->run({"enumerate", "1", root_});

    std::vector<std::string> paths;
    for (const auto& file : run.result["files"])
        paths.push_back(file["path"]);
    std::sort(paths.begin(), paths.end());
    // The file secret.bin is listed although the user cannot read it: finding it takes access to
    // its folder only. Both files below locked come from the helper, and as sub lies inside
    // locked, the log counts one directory and not two.
    EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/locked/inside.txt", root_ + "/locked/sub/deeper.txt",
                                               root_ + "/open.txt", root_ + "/secret.bin"}));
    EXPECT_TRUE(run.result["stillUnreadable"].empty());
    EXPECT_TRUE(run.activities.empty());
    EXPECT_EQ(run.log, (std::vector<LogLine>{
                           {"INFO", "Direct enumeration failed for 1 directories, falling back to helper for those subtrees"}}));

    // Listing goes one level deep: sub is named, but deeper.txt inside it is not.
    auto listing = this->run({"list", "1", root_ + "/locked"});
    auto names = listing.result.get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inside.txt", "sub"}));

    auto status = this->run({"stat", "1", root_ + "/locked/inside.txt"});
    // The text "inside" is 6 bytes long. The same call with "0" gives null, which shows that the
    // size came through the helper.
    EXPECT_EQ(status.result["size"], 6);
    EXPECT_TRUE(this->run({"stat", "0", root_ + "/locked/inside.txt"}).result.is_null());
}

TEST_F(FileOperationsThroughHelper, HashesAFileOnlyRootCanRead)
{
    // Computed directly in the test's process with the same size and count as the probe gets, so
    // both ways must lead to the same hash.
    auto expected = FileServices::generateContentHash(root_ + "/secret.bin", 100'000, 3);
    ASSERT_TRUE(expected);

    auto run = this->run({"hash", "1", root_ + "/secret.bin", "100000", "3"});
    EXPECT_EQ(run.result, expected->hex());
    EXPECT_TRUE(run.log.empty());  // the fallback's line is a debug line

    auto unprivileged = this->run({"hash", "0", root_ + "/secret.bin", "100000", "3"});
    EXPECT_TRUE(unprivileged.result.is_null());
}

// The steps build on each other: recovering moves open.txt into Geminor-Trash under the root, and
// the delete then removes it from there.
TEST_F(FileOperationsThroughHelper, ChangesFilesOfRoot)
{
    auto chmod = run({"chmod", "1", "604", root_ + "/secret.bin"});
    EXPECT_EQ(chmod.result, json({{"success", true}, {"message", ""}}));
    struct stat info;
    ASSERT_EQ(::stat((root_ + "/secret.bin").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. The mode was passed as the text "604" and is
    // read as octal, hence 0604.
    EXPECT_EQ(info.st_mode & 07777, 0604u);

    auto recovered = run({"recover", "1", root_ + "/open.txt", root_});
    EXPECT_EQ(recovered.result, json({{"success", true}, {"error", ""}, {"destination", root_ + "/Geminor-Trash/open.txt"}}));
    EXPECT_EQ(readFile(root_ + "/Geminor-Trash/open.txt"), "open");
    EXPECT_FALSE(pathExists(root_ + "/open.txt"));

    auto removed = run({"delete", "1", root_ + "/Geminor-Trash/open.txt"});
    EXPECT_EQ(removed.result["success"], true);
    EXPECT_FALSE(pathExists(root_ + "/Geminor-Trash/open.txt"));
    EXPECT_TRUE(chmod.log.empty() && recovered.log.empty() && removed.log.empty());
}

TEST_F(FileOperationsThroughHelper, ARenameThatFailsBothWaysIsLoggedWithTheHelpersMessage)
{
    // The target must exist beforehand, so that the helper, which has the rights to move the file,
    // still has a reason to refuse.
    writeFile(root_ + "/taken.bin", "taken");

    auto run = this->run({"rename", "1", root_ + "/secret.bin", root_ + "/taken.bin"});

    std::string helperMessage = "Cannot move " + root_ + "/secret.bin to " + root_ + "/taken.bin: File exists";
    EXPECT_EQ(run.result, json({{"success", false}, {"message", helperMessage}}));
    EXPECT_EQ(run.log, (std::vector<LogLine>{{"ERROR", "Helper rename also failed: " + root_ + "/secret.bin → " +
                                                           root_ + "/taken.bin: " + helperMessage}}));
    // Both files keep their content, so the refused rename neither replaced the target nor removed
    // the source.
    EXPECT_EQ(readFile(root_ + "/taken.bin"), "taken");
    EXPECT_EQ(readFile(root_ + "/secret.bin"), std::string(100'000, 's'));

    // This target does not exist, so the refusal comes from the user's missing write access to the
    // folder and not from a name already taken.
    auto direct = this->run({"rename", "0", root_ + "/secret.bin", root_ + "/elsewhere.bin"});
    EXPECT_EQ(direct.result, json({{"success", false},
                                   {"message", "Cannot move " + root_ + "/secret.bin to " + root_ +
                                                   "/elsewhere.bin: Permission denied"}}));
    EXPECT_TRUE(direct.log.empty());
}

TEST_F(FileOperationsThroughHelper, ClonesAFileTheUserCannotRead)
{
    // Cloning needs a file system that can share blocks between files, so the test brings its own
    // XFS volume of 320 << 20 = 335,544,320 bytes and is skipped where that cannot be mounted.
    LoopMount xfs(LoopMount::xfsWithReflink(), 320 << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    writeFile(xfs / "secret", "clone me");
    ::chmod((xfs / "secret").c_str(), 0600);

    // Without the helper the clone is refused, and no empty target may be left behind.
    auto direct = run({"clone", "0", xfs / "secret", xfs / "direct"});
    EXPECT_EQ(direct.result, json({{"success", false}, {"message", "Permission denied"}}));
    EXPECT_FALSE(pathExists(xfs / "direct"));

    auto cloned = run({"clone", "1", xfs / "secret", xfs / "clone"});
    EXPECT_EQ(cloned.result, json({{"success", true}, {"message", ""}}));
    EXPECT_EQ(readFile(xfs / "clone"), "clone me");
    EXPECT_TRUE(cloned.log.empty());
}
