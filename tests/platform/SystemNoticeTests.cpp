/*
 * Posts notices into a temporary folder and checks that an observation of that folder reports the
 * names it was given, in posting order, even when another process posted them. The handler
 * collects names under a mutex and wakes the test thread, which waits for a count. Other tests let
 * the folder appear late, vanish and return, or post names that must be refused.
 */
#include "platform/SystemNotice.h"
#include "support/QuietThreads.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace geminor::platform;
namespace fs = std::filesystem;

namespace {

// The handler from record() keeps a pointer to the fixture. Each observation is a local of its
// test body, so it is destroyed before the members its handler uses.
class SystemNoticeTest : public ::testing::Test {
protected:

    SystemNotice::Observation::Handler record()
    {
        return [this](const std::string& name) {
            std::lock_guard lock(mutex_);
            seen_.push_back(name);
            changed_.notify_all();
        };
    }
    bool waitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first wait, so names that arrived earlier count too.
        // It gives false once the patience runs out.
        return changed_.wait_for(lock, std::chrono::duration<double>(geminor::testing::kPatience), [&] { return seen_.size() >= count; });
    }

    geminor::testing::TempFolder root_{"geminor-notice"};
    // Built from root_, which therefore has to stay declared before it.
    fs::path folder_ = root_ / "notices";
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

}  // namespace

TEST_F(SystemNoticeTest, ObserversSeeTheirNoticesFromOtherProcesses)
{
    ASSERT_TRUE(SystemNotice::post("first", folder_));  // creates the folder
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms(0755));

    SystemNotice::Observation observation(folder_, {"a.didBecomeActive", "a.didBecomeInactive"}, record());
    ASSERT_TRUE(observation.isWatching());

    // After the fork the child has only the calling thread. A lock another thread held at that
    // moment would stay locked there, and an allocation could hang.
    geminor::testing::waitUntilOtherThreadsSleep();  // the child allocates
    pid_t child = ::fork();
    if (child == 0) {
        bool posted = SystemNotice::post("unrelated", folder_) && SystemNotice::post("a.didBecomeActive", folder_) &&
                      SystemNotice::post("a.didBecomeInactive", folder_);
        ::_exit(posted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Posted only after the child has ended, which fixes the order, and with a name already used,
    // which must be reported again.
    ASSERT_TRUE(SystemNotice::post("a.didBecomeActive", folder_));

    ASSERT_TRUE(waitForCount(3));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"a.didBecomeActive", "a.didBecomeInactive", "a.didBecomeActive"}));
}

TEST_F(SystemNoticeTest, AFolderThatAppearsLaterIsFound)
{
    SystemNotice::Observation observation(folder_, {"n"}, record(), 0.02);
    EXPECT_FALSE(observation.isWatching());
    // A name nobody observes creates the folder without adding to seen_. "n" follows only once the
    // watch is on, so the test does not depend on notices posted earlier.
    ASSERT_TRUE(SystemNotice::post("other", folder_));
    ASSERT_TRUE(geminor::testing::waitUntil([&] { return observation.isWatching(); }));
    ASSERT_TRUE(SystemNotice::post("n", folder_));
    EXPECT_TRUE(waitForCount(1));

    // Removed and made again: the observation watches the new folder.
    fs::remove_all(folder_);
    // Wait for the loss first: otherwise the next wait for isWatching() could be satisfied by the
    // watch on the removed folder.
    ASSERT_TRUE(geminor::testing::waitUntil([&] { return !observation.isWatching(); }));
    ASSERT_TRUE(SystemNotice::post("other", folder_));
    ASSERT_TRUE(geminor::testing::waitUntil([&] { return observation.isWatching(); }));
    ASSERT_TRUE(SystemNotice::post("n", folder_));
    EXPECT_TRUE(waitForCount(2));
}

TEST_F(SystemNoticeTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    for (const char* name : {"", ".hidden", "a/b", "..", "/abs"}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(SystemNotice::post(name, folder_, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(fs::exists(root_ / "b"));
}
