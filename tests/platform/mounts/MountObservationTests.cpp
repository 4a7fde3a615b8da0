/*
 * Mounts a small tmpfs in a temporary folder and checks that the mount observer reports its path
 * once, on the main executor's thread, and stays silent when it is unmounted.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MainExecutor.h"
#include "platform/Workspace.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::test {

TEST(MountObservation, NewMountReachesTheHandlerOnTheMainExecutorAndUnmountDoesNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    auto& executor = platform::MainExecutor::shared();
    // Tasks left by earlier tests go first; binding then makes this thread the one that
    // isMainThread accepts and that pumps.
    executor.discardAll();
    executor.bindToCurrentThread();
    const geminor::testing::TempFolder parent("geminor-mount");
    const auto folder = parent.path() / "point";
    std::filesystem::create_directories(folder);

    std::vector<std::string> mounted;
    bool onMain = true;
    auto observation = platform::Workspace::observeMounts([&](const std::string& point) {
        onMain = onMain && executor.isMainThread();
        // Other tests mount their own volumes meanwhile.
        if (point == folder.string())
            mounted.push_back(point);
    });
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    // The outcome is kept and judged after the unmount, since an ASSERT here would return with the
    // tmpfs still mounted.
    const bool reached = executor.pumpUntil([&] { return !mounted.empty(); }, geminor::testing::kPatience);
    ASSERT_EQ(::umount(folder.c_str()), 0);
    // Gives a wrong unmount report half a second to arrive.
    executor.pumpFor(0.5);
    observation.reset();

    EXPECT_TRUE(reached);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(mounted, std::vector<std::string>{folder.string()}) << "the unmount reports nothing";
}

}  // namespace geminor::test
