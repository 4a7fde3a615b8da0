#include "cleanup/Volumes.h"

#include "cleanup/CleanupFakes.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace geminor {
namespace {

using testing::LogCapture;
using testing::TempFolder;
using testing::writeFile;

TEST(VolumesTests, SameVolumeByDeviceWithOneWarningForEveryOtherAnswer)
{
    TempFolder temp("geminor-volumes");
    writeFile(temp / "a", "a");
    writeFile(temp / "b", "b");
    struct stat shm, tmp;
    const bool haveTmpfs = ::stat("/dev/shm", &shm) == 0 && ::stat(temp.path().c_str(), &tmp) == 0
                           && shm.st_dev != tmp.st_dev;
    const std::string elsewhere = "/dev/shm/geminor-volumes-" + std::to_string(::getpid());
    if (haveTmpfs)
        writeFile(elsewhere, "c");

    struct Row {
        const char* name;
        std::string first;
        std::string second;
        bool same;
    };
    std::vector<Row> rows = {
        {"one file system", temp / "a", temp / "b", true},
        {"the same file", temp / "a", temp / "a", true},
        {"first missing", temp / "missing", temp / "b", false},
        {"second missing", temp / "a", temp / "missing", false},
    };
    if (haveTmpfs)
        rows.push_back({"tmpfs against the root file system", temp / "a", elsewhere, false});
    for (bool privileged : {false, true}) {
        AppSettings::Preferences preferences;
        preferences.usePrivilegedHelper = privileged;
        const CleanupPreferences fixed(preferences);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (privileged ? " privileged" : ""));
            LogCapture log;
            EXPECT_EQ(isSameVolume(row.first, row.second, fixed), row.same);
            const std::vector<std::string> warning = {"isSameVolume: " + row.first + " and " + row.second
                                                      + " are on different volumes (or stat failed)"};
            EXPECT_EQ(log.messages("WARNING"), row.same ? std::vector<std::string>{} : warning);
            EXPECT_EQ(log.lines().size(), row.same ? 0U : 1U);
        }
    }
    if (haveTmpfs)
        ::unlink(elsewhere.c_str());
}

}  // namespace
}  // namespace geminor
