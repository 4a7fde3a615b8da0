// Faults met between the scan and the action, end to end through the
// engine: after every row the set keeps a copy with the scanned content, and
// a removed copy's bytes are in the Trash, in Geminor-Trash or readable
// through its path.

#include "EngineFixture.h"

#include "cleanup/CleanupChecks.h"
#include "cleanup/CleanupFakes.h"
#include "foundation/FileServices.h"
#include "support/LogCapture.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;

std::string contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class EngineFaultTest : public EngineFixture {
protected:
    CleanupItem oneSet(const std::string& name, const std::string& contents)
    {
        const auto a = write(name + "/a.jpg", contents);
        const auto b = write(name + "/b.jpg", contents);
        scan();
        return nonPrimaryOf(a, b);
    }
    // Some copy of the set still holds the scanned bytes.
    void expectAnIntactCopy(const CleanupItem& item, const std::string& contents)
    {
        const bool primaryIntact = std::filesystem::exists(item.primaryPath) && contentsOf(item.primaryPath) == contents;
        const bool fileIntact = std::filesystem::exists(item.path) && contentsOf(item.path) == contents;
        EXPECT_TRUE(primaryIntact || fileIntact);
    }
};

TEST_F(EngineFaultTest, ChangesBetweenScanAndCleanup)
{
    struct Case {
        const char* name;
        std::function<void(const CleanupItem&)> fault;
        CleanupAction action;
    };
    const std::vector<Case> cases{
        {"file removed", [](const CleanupItem& item) { std::filesystem::remove(item.path); },
         CleanupAction::skippedChanged},
        {"file replaced by a link to its primary",
         [](const CleanupItem& item) {
             std::filesystem::remove(item.path);
             std::filesystem::create_symlink(item.primaryPath, item.path);
         },
         CleanupAction::skippedSameFile},
        {"file replaced by a link elsewhere",
         [](const CleanupItem& item) {
             const auto elsewhere = item.path + ".elsewhere";
             geminor::testing::writeFile(elsewhere, "something else entirely");
             std::filesystem::remove(item.path);
             std::filesystem::create_symlink(elsewhere, item.path);
         },
         CleanupAction::skippedHashMismatch},
        {"primary replaced by a link to the copy",
         [](const CleanupItem& item) {
             std::filesystem::remove(item.primaryPath);
             std::filesystem::create_symlink(item.path, item.primaryPath);
         },
         CleanupAction::skippedSameFile},
    };
    const std::string contents(8192, 'm');
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingHost>();
        const auto item = oneSet("row" + std::to_string(row++), contents);
        c.fault(item);
        run(job({item}));
        ASSERT_EQ(host->report.fileResults.size(), 1u);
        EXPECT_EQ(host->report.fileResults[0].action, c.action);
        EXPECT_FALSE(host->report.fileResults[0].success);
        EXPECT_TRUE(host->edits.empty());
        expectAnIntactCopy(item, contents);
    }
}

// The Trash fails: without the helper the file stays and the record says
// why; with it the file goes to the root's Geminor-Trash.
TEST_F(EngineFaultTest, TrashFailing)
{
    const std::string contents(8192, 't');
    for (const bool privileged : {false, true}) {
        SCOPED_TRACE(privileged);
        host = std::make_shared<RecordingHost>();
        const auto item = oneSet(privileged ? "helper" : "plain", contents);
        geminor::testing::FailingTrash trash;
        preferences.usePrivilegedHelper = privileged;
        auto made = job({item});
        made.services.trash = &trash;
        LogCapture log;
        run(std::move(made));
        ASSERT_EQ(host->report.fileResults.size(), 1u);
        const auto& record = host->report.fileResults[0];
        EXPECT_EQ(record.action, CleanupAction::trash);
        EXPECT_EQ(record.success, privileged);
        expectAnIntactCopy(item, contents);
        if (privileged) {
            ASSERT_TRUE(record.recoveryPath);
            EXPECT_NE(record.recoveryPath->find("Geminor-Trash"), std::string::npos);
            EXPECT_EQ(contentsOf(*record.recoveryPath), contents);
            EXPECT_FALSE(std::filesystem::exists(item.path));
        } else {
            ASSERT_TRUE(record.error);
            EXPECT_TRUE(log.has("ERROR", "Cleanup failed to remove " + item.path + ": " + *record.error));
            EXPECT_EQ(contentsOf(item.path), contents);
            EXPECT_TRUE(host->edits.empty());
        }
    }
}

// Locked after the checks passed, the file stays. Locking the file changes
// its status, which the action sees before it starts; locking its folder
// leaves the file's status as it was, and the removal itself fails.
TEST_F(EngineFaultTest, ImmutableAfterTheChecks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "chattr needs root";
    struct Case {
        const char* name;
        bool lockFolder;
        CleanupAction action;
    };
    const std::string contents(8192, 'i');
    for (const auto& c : std::vector<Case>{{"the file", false, CleanupAction::skippedChanged},
                                           {"its folder", true, CleanupAction::trash}}) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingHost>();
        const auto item = oneSet(c.lockFolder ? "lockedFolder" : "locked", contents);
        const auto locked = c.lockFolder ? std::filesystem::path(item.path).parent_path().string() : item.path;
        auto made = job({item});
        made.checksPassed = [locked](const CleanupItem&) {
            ASSERT_EQ(geminor::testing::runProgram({"chattr", "+i", locked}), 0);
        };
        run(std::move(made));
        geminor::testing::runProgram({"chattr", "-i", locked});
        ASSERT_EQ(host->report.fileResults.size(), 1u);
        EXPECT_EQ(host->report.fileResults[0].action, c.action);
        EXPECT_FALSE(host->report.fileResults[0].success);
        EXPECT_EQ(contentsOf(item.path), contents);
        EXPECT_TRUE(host->edits.empty());
    }
}

// Another program replaces the copy after the checks, right before the link
// takes its path (with an exchange, or with the copy set aside first): the
// file it put there is not the one checked, so it is never removed as the
// original; it stays at its path and the copy is reported as changed.
TEST_F(EngineFaultTest, ACopyReplacedBeforeItsLinkTakesItsPathStays)
{
    struct Case {
        const char* name;
        bool exchange;
    };
    const std::string contents(8192, 'r');
    const std::string replacing = "another program's file";
    int row = 0;
    for (const auto& c : std::vector<Case>{{"with an exchange", true}, {"set aside first", false}}) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingHost>();
        const auto item = oneSet("replaced" + std::to_string(row++), contents);
        auto made = job({item}, AppSettings::CleanupMode::symlink);
        if (!c.exchange)
            made.services.exchangeItems = [](const std::string& a, const std::string& b) {
                return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
            };
        made.services.stepObserver = [&item, &replacing](std::string_view step) {
            if (step != "link-checked")
                return;
            geminor::testing::writeFile(item.path + ".new", replacing);
            std::filesystem::rename(item.path + ".new", item.path);
        };
        const auto notes = made.services.replacementNotes;
        run(std::move(made));

        ASSERT_EQ(host->report.fileResults.size(), 1u);
        const auto& record = host->report.fileResults[0];
        EXPECT_FALSE(record.success);
        EXPECT_EQ(record.error, std::optional<std::string>(changedSinceScanText));
        EXPECT_FALSE(std::filesystem::is_symlink(item.path));
        EXPECT_EQ(contentsOf(item.path), replacing);
        EXPECT_EQ(contentsOf(item.primaryPath), contents);
        EXPECT_EQ(geminor::testing::namesIn(std::filesystem::path(item.path).parent_path().string()),
                  (std::set<std::string>{"a.jpg", "b.jpg"}))
            << "nothing hidden is left";
        EXPECT_TRUE(!std::filesystem::exists(notes) || std::filesystem::is_empty(notes));
        EXPECT_TRUE(host->edits.empty());
    }
}

}  // namespace
}  // namespace geminor::test
