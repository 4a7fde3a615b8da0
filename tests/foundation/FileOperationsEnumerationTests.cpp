// Tree enumeration with unreadable folders, run as an unprivileged user
// against a scripted helper. (The real helper: FileOperationsHelperTests.cpp.)

#include "foundation/FileOperations.h"
#include "foundation/HelperAvailability.h"
#include "foundation/LogManager.h"
#include "foundation/XPCService.h"

#include "UnprivilegedProbe.h"
#include "support/FakeHelper.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

using namespace geminor;
using geminor::testing::FakeHelper;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
using geminor::testing::UnprivilegedProbe;
using geminor::testing::writeFile;
using nlohmann::json;

namespace {

// Activities come back from the probe as JSON, so the type is compared as a number.
const int accessDenied = static_cast<int>(UIActivityType::accessDenied);

// Works on a copy, so the caller's list keeps its order. The tests use it wherever folders or
// files may turn up in any order.
std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// A list item that is not a string makes get throw, which fails the test.
std::vector<std::string> strings(const json& list)
{
    std::vector<std::string> result;
    for (const auto& item : list)
        result.push_back(item.get<std::string>());
    return result;
}

// The result is sorted, so whatever it is compared with must be in sorted order too.
std::vector<std::string> filePaths(const json& result)
{
    std::vector<std::string> paths;
    for (const auto& file : result["files"])
        paths.push_back(file["path"].get<std::string>());
    return sorted(paths);
}

// "<prefix><a>, <b>, ..." -> the sorted list, or a failure when the prefix differs.
std::vector<std::string> listAfter(const std::string& text, const std::string& prefix)
{
    // This check does not stop the function: after a mismatch the rest is still split, and the
    // caller's own comparison runs as well.
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    std::vector<std::string> items;
    // The min keeps substr from throwing when the text is shorter than the prefix; the rest is
    // then empty and yields one empty item.
    std::string rest = text.substr(std::min(prefix.size(), text.size()));
    // For "x, y" the first pass finds the comma at 1, stores "x" and moves start to 3; the second
    // finds no comma, stores "y" and leaves the loop. An item that itself contains ", " would be
    // split, which the folder names made by Tree avoid.
    for (std::size_t start = 0; start <= rest.size();) {
        auto comma = rest.find(", ", start);
        items.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    return sorted(items);
}

// A source folder with two readable files and `lockedCount` folders that
// only root can open, each holding one file.
class Tree {
public:
    // The temporary folder is opened to 0755 so that the unprivileged probe can pass through it to
    // the source folder. The locked folders get mode 0, so that user can see their names in the
    // root but not what they hold. Numbering starts at 1: a count of 2 gives locked1 and locked2,
    // and 0 gives a fully readable tree.
    explicit Tree(int lockedCount)
    {
        ::chmod(temp_.path().c_str(), 0755);
        root_ = temp_ / "source";
        writeFile(root_ + "/readable/a.txt", "a");
        writeFile(root_ + "/b.txt", "b");
        for (int i = 1; i <= lockedCount; ++i) {
            std::string folder = root_ + "/locked" + std::to_string(i);
            writeFile(folder + "/inside.txt", "hidden");
            ::chmod(folder.c_str(), 0);
            locked_.push_back(folder);
        }
    }
    const std::string& root() const { return root_; }
    const std::vector<std::string>& locked() const { return locked_; }
    // Already in sorted order, "b.txt" before "readable", so tests compare it directly with sorted
    // results.
    std::vector<std::string> readableFiles() const { return {root_ + "/b.txt", root_ + "/readable/a.txt"}; }

private:
    TempFolder temp_;
    std::string root_;
    std::vector<std::string> locked_;
};

// The default size of 6 equals the length of "hidden", the text Tree writes into each inside.txt.
// The kind keeps its default here; a test that needs a folder or a link sets it afterwards.
protocol::EnumerationEntry entry(const std::string& path, std::uint64_t size = 6)
{
    protocol::EnumerationEntry file;
    file.path = path;
    file.fileSize = size;
    file.modificationDate = platform::Date(1'700'000'000);
    file.inode = 42;
    return file;
}

// The helper's reply for one folder: its one file.
protocol::Bytes subtreeReply(const protocol::HelperRequest& request)
{
    // std::get throws when the request is of another kind, so this handler suits only tests in
    // which enumeration is all that is asked of the helper.
    const auto& asked = std::get<protocol::EnumerateDirectoryRequest>(request);
    protocol::EnumerateDirectoryReply reply;
    reply.files = {entry(asked.path + "/inside.txt")};
    reply.success = true;
    return FakeHelper::reply<protocol::EnumerateDirectoryRequest>(reply);
}

class FileOperationsEnumeration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty reason means the probe can run. Skipping in SetUp also keeps the test body from
        // running.
        auto reason = UnprivilegedProbe::unavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
    UnprivilegedProbe probe_;
};

}  // namespace

// Runs in the test's own process and not through the probe, so it needs neither the fixture nor an
// unprivileged user. The price is that it changes global settings, which it has to put back
// itself.
TEST(FileOperationsEnumerationDirect, AReadableTreeNeedsNoHelperAndLogsNothing)
{
    Tree tree(0);
    LogCapture log;
    FakeHelper helper([](const protocol::HelperRequest&) { return std::nullopt; });
    auto saved = XPCService::configuration();
    XPCService::configure({helper.socketPath(), {}, 0});
    // With a reachable helper marked as available, the request count of 0 below shows that
    // enumeration had no reason to ask, not that it was unable to.
    isHelperAvailable.store(true);

    auto result = FileOperations::enumerateDirectory(tree.root(), {}, true, 2, nullptr, nullptr);

    // Put back before the checks, so that later tests in the same process do not find a helper
    // marked as available or this test's socket configured.
    isHelperAvailable.store(false);
    XPCService::configure(saved);
    std::vector<std::string> paths;
    for (const auto& file : result.files) {
        paths.push_back(file.path);
        EXPECT_FALSE(file.isDirectory());
        EXPECT_FALSE(file.remotePath);
    }
    EXPECT_EQ(sorted(paths), tree.readableFiles());
    EXPECT_TRUE(result.stillUnreadable.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(helper.requestCount(), 0u);
}

TEST_F(FileOperationsEnumeration, UnreadableFoldersWithoutTheHelperAreReportedAndKept)
{
    struct Case {
        int locked;
        bool privileged;  // without a helper either way
        std::size_t folderActivities;
        std::string summary;  // the "directory" detail of the activity on the root, if any
    };
    // The counts sit around the limit of ten folder activities. Nine and ten folders get one
    // activity each; with eleven, ten get their own and the last is covered by a summary, 11 - 10
    // = "1 more". The privileged flag changes nothing here, because no helper socket is passed.
    const Case cases[] = {
        {9, false, 9, ""},
        {10, true, 10, ""},
        {11, false, 10, "1 more unreadable directories (see log)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked);
        Tree tree(c.locked);

        auto run = probe_.run({"enumerate", c.privileged ? "1" : "0", tree.root()});

        EXPECT_EQ(filePaths(run.result), tree.readableFiles());
        EXPECT_EQ(sorted(strings(run.result["stillUnreadable"])), sorted(tree.locked()));
        ASSERT_EQ(run.log.size(), 1u);
        EXPECT_EQ(run.log[0].level, "WARNING");
        // The log has no such limit: its single warning names every locked folder, even when there
        // are eleven.
        EXPECT_EQ(listAfter(run.log[0].message, "Could not read " + std::to_string(c.locked) + " directories under " +
                                                    tree.root() + " — keeping their existing records: "),
                  sorted(tree.locked()));

        // For eleven folders this is 10 + 1 = 11 activities, for ten it is 10 + 0. It is an ASSERT
        // because the loop below indexes the list and back() needs an element.
        ASSERT_EQ(run.activities.size(), c.folderActivities + (c.summary.empty() ? 0 : 1));
        std::vector<std::string> activityPaths;
        for (std::size_t i = 0; i < c.folderActivities; ++i) {
            const auto& activity = run.activities[i];
            EXPECT_EQ(activity["type"], accessDenied);
            std::string path = activity["path"];
            activityPaths.push_back(path);
            // The path field holds the full path, the detail only its last component, such as
            // "locked3".
            EXPECT_EQ(activity["details"], json({{"directory", path.substr(path.rfind('/') + 1)}}));
        }
        // Which ten of eleven folders get their own activity is left open, so only membership in
        // the locked list is checked.
        for (const auto& path : activityPaths)
            EXPECT_NE(std::find(tree.locked().begin(), tree.locked().end(), path), tree.locked().end()) << path;
        // The summary comes last and is attached to the root, as it stands for several folders at
        // once.
        if (!c.summary.empty()) {
            EXPECT_EQ(run.activities.back()["path"], tree.root());
            EXPECT_EQ(run.activities.back()["details"], json({{"directory", c.summary}}));
        }
    }
}

TEST_F(FileOperationsEnumeration, TheHelperListsWhatTheUserCannot)
{
    Tree tree(2);
    FakeHelper helper(subtreeReply);

    // What follows the root is an excluded path. It lies outside the tree, so it does not affect
    // the files found and serves only to show that exclusions reach the helper.
    auto run = probe_.run({"--helper-socket", helper.socketPath(), "enumerate", "1", tree.root(), "/excluded/one"});

    auto expected = tree.readableFiles();
    for (const auto& folder : tree.locked())
        expected.push_back(folder + "/inside.txt");
    EXPECT_EQ(filePaths(run.result), sorted(expected));
    EXPECT_TRUE(run.result["stillUnreadable"].empty());
    EXPECT_TRUE(run.activities.empty());
    // Comparing the whole log also rules out a warning: once the helper has listed both folders,
    // nothing is left to report as unreadable.
    EXPECT_EQ(run.log, (std::vector<geminor::testing::LogLine>{
                           {"INFO", "Direct enumeration failed for 2 directories, falling back to helper for those subtrees"}}));
    std::vector<std::string> asked;
    for (const auto& request : helper.requests()) {
        const auto& enumerate = std::get<protocol::EnumerateDirectoryRequest>(request);
        asked.push_back(enumerate.path);
        EXPECT_EQ(enumerate.excludedPaths, std::vector<std::string>{"/excluded/one"});
    }
    // Only the two locked folders are asked for, once each; the readable part is never requested
    // from the helper.
    EXPECT_EQ(sorted(asked), sorted(tree.locked()));
}

TEST_F(FileOperationsEnumeration, FilesBelowTheMinimumAreCountedNotListedFromTheWalkAndTheHelper)
{
    Tree tree(1);  // the walk finds two 1-byte files
    const std::string locked = tree.locked()[0];
    FakeHelper helper([&](const protocol::HelperRequest&) {
        protocol::EnumerateDirectoryReply reply;
        auto folder = entry(locked + "/sub", 0);
        folder.kind = platform::FileKind::directory;
        auto link = entry(locked + "/link", 1);
        link.kind = platform::FileKind::symbolicLink;
        // Sizes around the minimum of 6 passed below: 6 is listed, since the limit itself is still
        // large enough, while 5 and 0 are only counted. The folder with size 0 and the link with
        // size 1 are below it too but must be listed.
        reply.files = {entry(locked + "/inside.txt", 6), entry(locked + "/small.txt", 5), entry(locked + "/empty", 0),
                       folder, link};
        reply.success = true;
        return FakeHelper::reply<protocol::EnumerateDirectoryRequest>(reply);
    });

    auto run = probe_.run(
        {"--helper-socket", helper.socketPath(), "--minimum-size", "6", "enumerate", "1", tree.root()});

    // Folders and links are the caller's to judge; only files are measured.
    EXPECT_EQ(filePaths(run.result), sorted({locked + "/inside.txt", locked + "/link", locked + "/sub"}));
    // Two 1-byte files from the walk plus small.txt and empty from the helper: 2 + 2 = 4. The
    // folder and the link are not part of the count.
    EXPECT_EQ(run.result["filesBelowMinimum"], 4);
    EXPECT_TRUE(run.result["stillUnreadable"].empty());
}

TEST_F(FileOperationsEnumeration, FoldersTheHelperCannotReadEitherComeFromItsList)
{
    Tree tree(1);
    // The comma tells the two sources apart: splitting the helper's error message at ", " would
    // give two wrong paths, while the unreadableDirectories list keeps the name whole.
    const std::string deeper = tree.locked()[0] + "/deeper, with a comma";
    FakeHelper helper([&](const protocol::HelperRequest&) {
        protocol::EnumerateDirectoryReply reply;
        reply.files = {entry(tree.locked()[0] + "/inside.txt"), entry("")};  // the second names no file
        reply.success = true;
        reply.errorMessage = "1 directories inaccessible even with helper: " + deeper;
        reply.unreadableDirectories = {deeper};
        return FakeHelper::reply<protocol::EnumerateDirectoryRequest>(reply);
    });

    auto run = probe_.run({"--helper-socket", helper.socketPath(), "enumerate", "1", tree.root()});

    auto expected = tree.readableFiles();
    expected.push_back(tree.locked()[0] + "/inside.txt");
    // The entry with an empty path is missing from the expected files, so it has to be dropped and
    // not listed as a nameless file.
    EXPECT_EQ(filePaths(run.result), sorted(expected));
    EXPECT_EQ(strings(run.result["stillUnreadable"]), std::vector<std::string>{deeper});
    // The helper's message is logged as it came, as a warning and not an error, because the
    // listing as a whole succeeded.
    EXPECT_EQ(geminor::testing::messagesOf(run.log, "WARNING"),
              std::vector<std::string>{"1 directories inaccessible even with helper: " + deeper});
    ASSERT_EQ(run.activities.size(), 1u);
    EXPECT_EQ(run.activities[0]["type"], accessDenied);
    EXPECT_EQ(run.activities[0]["path"], deeper);
    EXPECT_EQ(run.activities[0]["details"], json({{"directory", "deeper, with a comma"}}));
}

TEST_F(FileOperationsEnumeration, AFailedHelperListingDoesNotStopTheOthers)
{
    Tree tree(2);
    std::atomic<int> calls{0};
    FakeHelper helper([&](const protocol::HelperRequest& request) {
        // The increment returns the old value, so only the first request sees 0 and fails; the
        // second gets a normal listing.
        if (calls++ == 0) {
            protocol::EnumerateDirectoryReply reply;
            reply.success = false;
            reply.errorMessage = "no such luck";
            return std::optional(FakeHelper::reply<protocol::EnumerateDirectoryRequest>(reply));
        }
        return std::optional(subtreeReply(request));
    });

    auto run = probe_.run({"--helper-socket", helper.socketPath(), "enumerate", "1", tree.root()});

    ASSERT_EQ(helper.requestCount(), 2u);
    // The order in which the locked folders are asked for is not fixed, so the recorded requests
    // tell which one failed and which one was listed.
    std::string failed = std::get<protocol::EnumerateDirectoryRequest>(helper.requests()[0]).path;
    std::string listed = std::get<protocol::EnumerateDirectoryRequest>(helper.requests()[1]).path;
    auto expected = tree.readableFiles();
    expected.push_back(listed + "/inside.txt");
    EXPECT_EQ(filePaths(run.result), sorted(expected));
    EXPECT_EQ(strings(run.result["stillUnreadable"]), std::vector<std::string>{failed});
    EXPECT_EQ(geminor::testing::messagesOf(run.log, "ERROR"),
              std::vector<std::string>{"Helper enumeration also failed for " + failed + ": no such luck"});
    ASSERT_EQ(run.activities.size(), 1u);
    EXPECT_EQ(run.activities[0]["path"], failed);
    // Unlike the activities for folders found without a helper, this one also carries the helper's
    // error text.
    EXPECT_EQ(run.activities[0]["details"],
              json({{"directory", failed.substr(failed.rfind('/') + 1)}, {"error", "no such luck"}}));
    // A reply that reports failure is still an answer, so the helper stays marked as available, in
    // contrast to the time-out test below.
    EXPECT_TRUE(run.helperAvailable);
}

TEST_F(FileOperationsEnumeration, CancellingBetweenSubtreesLeavesTheRestInNeitherList)
{
    Tree tree(3);
    // A folder of its own keeps the cancel file out of the enumerated tree. Mode 0755 lets the
    // unprivileged probe see the file appear.
    TempFolder signals;
    ::chmod(signals.path().c_str(), 0755);
    const std::string cancel = signals / "cancel";
    FakeHelper helper([&](const protocol::HelperRequest& request) {
        // Written before the reply is returned, so the file is there by the time the probe has its
        // first listing and can decide about the next folder.
        writeFile(cancel, "");  // the user cancels while the first subtree is listed
        return std::optional(subtreeReply(request));
    });

    auto run = probe_.run({"--helper-socket", helper.socketPath(), "--cancel-when-exists", cancel, "enumerate", "1",
                           tree.root()});

    // One request for three locked folders: the cancellation takes effect before the second.
    ASSERT_EQ(helper.requestCount(), 1u);
    std::string listed = std::get<protocol::EnumerateDirectoryRequest>(helper.requests()[0]).path;
    auto expected = tree.readableFiles();
    expected.push_back(listed + "/inside.txt");
    EXPECT_EQ(filePaths(run.result), sorted(expected));
    // The two folders not asked for are left out of this list as well as out of the files. A
    // caller must not take a cancelled result for a complete one.
    EXPECT_TRUE(run.result["stillUnreadable"].empty());
    EXPECT_TRUE(run.activities.empty());
}

TEST_F(FileOperationsEnumeration, AHelperThatTimesOutIsNotAskedForTheRemainingFolders)
{
    Tree tree(3);
    // Lets the handler call silence() on the helper it belongs to. The pointer is set before the
    // probe starts, so it is no longer null when the first request arrives.
    FakeHelper* self = nullptr;
    FakeHelper helper([&](const protocol::HelperRequest&) { return self->silence(); });
    self = &helper;

    // The handler never answers, so short time-outs decide how long this test takes.
    auto run = probe_.run({"--helper-socket", helper.socketPath(), "--timeouts", "0.3,0.3,0.3", "enumerate", "1",
                           tree.root()});

    ASSERT_EQ(helper.requestCount(), 1u);
    std::string timedOut = std::get<protocol::EnumerateDirectoryRequest>(helper.requests()[0]).path;
    std::vector<std::string> rest;
    for (const auto& folder : tree.locked())
        if (folder != timedOut)
            rest.push_back(folder);

    // A time-out marks the helper as unavailable, which is why the count above stays at 1 and the
    // other two folders are not tried.
    EXPECT_FALSE(run.helperAvailable);
    EXPECT_EQ(filePaths(run.result), tree.readableFiles());
    EXPECT_EQ(sorted(strings(run.result["stillUnreadable"])), sorted(tree.locked()));
    // The folder that was asked for gets an error of its own. The other two share one warning, 3 -
    // 1 = 2, with the same wording as when there is no helper at all.
    EXPECT_EQ(geminor::testing::messagesOf(run.log, "ERROR"),
              std::vector<std::string>{"Helper enumeration also failed for " + timedOut +
                                       ": The helper didn't answer in time"});
    auto warnings = geminor::testing::messagesOf(run.log, "WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(listAfter(warnings[0], "Could not read 2 directories under " + tree.root() +
                                         " — keeping their existing records: "),
              sorted(rest));
    // One activity for the time-out comes first, then one for each of the two remaining folders,
    // whose order is left open.
    ASSERT_EQ(run.activities.size(), 3u);
    EXPECT_EQ(run.activities[0]["path"], timedOut);
    EXPECT_EQ(run.activities[0]["details"]["error"], "The helper didn't answer in time");
    EXPECT_EQ(sorted({run.activities[1]["path"].get<std::string>(), run.activities[2]["path"].get<std::string>()}), sorted(rest));
}
