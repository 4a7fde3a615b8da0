// A run by an unprivileged user over another user's source folder, whose
// copies' folders turned read-only after the scan: without the helper the
// copies are left with the reason, with it they go to the folder's recovery
// folder through the real helper daemon.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CleanupFlowSupport.h"
#include "helper/HelperDaemon.h"
#include "support/TestEnvironment.h"

namespace geminor::test {
namespace {

using geminor::testing::HelperDaemon;

constexpr uid_t nobody = 65534;
constexpr uid_t otherUser = 1234;

void ownTree(const fs::path& root, uid_t owner)
{
    ASSERT_EQ(::chown(root.c_str(), owner, owner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
}

TEST_F(CleanupFlow, ReadOnlyFoldersOfAnotherUserNeedTheHelper)
{
    REQUIRE_DRIVER();
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    geminor::testing::HelperDaemonOptions options;
    options.allowed = {cleanupDriver};
    // nobody stands for an administrator: its group is one the helper serves.
    options.allowedGroups = {"nogroup"};
    HelperDaemon helper(options);
    if (!helper.started())
        GTEST_SKIP() << "the helper did not start: " << helper.diagnostics();
    ::chmod(work.c_str(), 0755);

    struct Row {
        const char* name;
        bool withHelper;
        int succeeded;
        const char* reason;  // in the report's row when nothing succeeded
    };
    const std::vector<Row> rows = {
        {"without the helper", false, 0, "Source folder is not writable"},
        {"with the helper", true, 1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetHome();
        // Home and database of the user running the cleanup.
        ::chmod(home.c_str(), 0755);
        ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
        const auto db = (home / "geminor.db").string();
        const auto root = work / ("source" + std::string(row.withHelper ? "-helper" : "-alone"));
        makeSets(root, 1, 2);
        ownTree(root, otherUser);

        auto runAsNobody = [&](std::vector<std::string> arguments) {
            std::vector<std::string> command = {cleanupDriver, "--database", db, "--home", home.string(),
                                                "--minimum-size", "0"};
            command.insert(command.end(), arguments.begin(), arguments.end());
            return geminor::testing::captureProgram(geminor::testing::asNobodyAtHome(home, command));
        };
        ASSERT_EQ(runAsNobody({"--scan", "--no-clean", root.string()}).status, 0);
        // The permission is lost after the scan.
        for (const char* copies : {"c0", "c1"})
            ASSERT_EQ(::chmod((root / copies).c_str(), 0555), 0);

        std::vector<std::string> arguments = {"--mode", "trash"};
        if (row.withHelper)
            arguments.insert(arguments.end(), {"--privileged", "--helper-socket", helper.socket()});
        arguments.push_back(root.string());
        const auto run = runAsNobody(arguments);

        const auto results = reportRows();
        ASSERT_EQ(results.size(), 1u) << run.output;
        EXPECT_EQ(results[0].starts_with("OK,") ? 1 : 0, row.succeeded) << results[0];
        EXPECT_NE(results[0].find(row.reason), std::string::npos) << results[0];
        if (row.withHelper) {
            // The recovery folder belongs to the folder's owner, not to the
            // user who ran the cleanup.
            struct stat recovery {};
            ASSERT_EQ(::stat((root / "Geminor-Trash").c_str(), &recovery), 0);
            EXPECT_EQ(recovery.st_uid, otherUser);
        }
        expectEverySetIntact({root.string()});
    }
}

}  // namespace
}  // namespace geminor::test
