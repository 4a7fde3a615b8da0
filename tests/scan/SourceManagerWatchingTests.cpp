// The child folders a source folder is watched through when source folders
// are nested directly inside it.

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "foundation/LogManager.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test its own temporary folder and turns on debug logging, since the reasons for
// skipping a child are logged at DEBUG. The log manager is shared, so the setting is taken back
// after each test.
class ChildFolders : public ::testing::Test {
protected:
    void SetUp() override { LogManager::shared().setDebugEnabled(true); }
    void TearDown() override { LogManager::shared().setDebugEnabled(false); }

    std::string path(const std::string& relative) const { return (folder / relative).string(); }
    void makeFolder(const std::string& relative) const { fs::create_directories(folder / relative); }

    // Flushes the log before returning, so that the messages of this call are there when a test
    // inspects its LogCapture. A capture must therefore exist before the call.
    std::optional<std::vector<std::string>> children(const std::string& source,
                                                     const std::vector<std::string>& exclusions)
    {
        auto result = SourceManager::childFolders(source, exclusions, false, "FSEvents");
        LogManager::shared().flush();
        return result;
    }

    TempFolder folder;
};

// No value means "watch the folder itself", which differs from an empty list. Only an exclusion
// that is a direct child forces the split into children: Data/Photos/2024 lies two levels below
// Data and does not.
TEST_F(ChildFolders, WithoutADirectlyNestedSourceFolderTheFolderIsWatchedWhole)
{
    makeFolder("Data/Photos/2024");
    makeFolder("Data/Music");
    struct Case {
        const char* name;
        std::vector<std::string> exclusions;
    };
    const std::vector<Case> cases{
        {"no nested source folder", {}},
        {"nested two levels deep", {path("Data/Photos/2024")}},
        {"elsewhere", {path("Other/Photos")}},
        {"the folder itself", {path("Data")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(children(path("Data"), c.exclusions), std::nullopt);
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST_F(ChildFolders, LeavesOutNestedSourceFoldersHiddenEntriesFilesAndLinks)
{
    makeFolder("Data/Photos");
    makeFolder("Data/Music");
    makeFolder("Data/.Trash");
    // The link leads to a real folder outside the source, so it is left out for being a link and
    // not for lacking a folder behind it.
    TempFolder elsewhere;
    fs::create_directories(elsewhere.path() / "Linked");
    fs::create_directory_symlink(elsewhere.path() / "Linked", folder / "Data/Link");
    folder.writeFile("Data/notes.txt", 10);

    LogCapture log;
    // The exclusion ends in a slash, yet it must still match the child Data/Photos.
    auto result = children(path("Data"), {path("Data/Photos") + "/"});

    ASSERT_TRUE(result);
    EXPECT_THAT(*result, ElementsAre(path("Data/Music")));
    EXPECT_TRUE(log.contains("DEBUG", "FSEvents: skipping excluded child: " + path("Data/Photos")));
    EXPECT_TRUE(log.contains("DEBUG", "FSEvents: skipping symlink: " + path("Data/Link")));
    // Data holds five entries: one is kept, and three are counted as skipped.
    EXPECT_TRUE(log.contains("INFO", "FSEvents: processing 1 children of " + path("Data") +
                                         " (skipped 3 system/excluded dirs)"));
    EXPECT_FALSE(log.contains("", ".Trash"));
}

// The result is an empty list, not a missing value: falling back to the whole folder would take in
// the nested sources as well.
TEST_F(ChildFolders, OnlyNestedSourceFoldersLeaveNothingToWatch)
{
    makeFolder("Data/Photos");
    makeFolder("Data/Music");
    LogCapture log;
    auto result = children(path("Data"), {path("Data/Photos"), path("Data/Music")});
    ASSERT_TRUE(result);
    EXPECT_THAT(*result, IsEmpty());
    EXPECT_TRUE(log.contains("WARNING", "All children of " + path("Data") + " are excluded — nothing to process"));
}

TEST_F(ChildFolders, AFolderThatCannotBeListedIsWatchedWhole)
{
    LogCapture log;
    // The exclusion is a direct child on purpose. Without one, the folder would be watched whole
    // before any listing was tried, and the warning would not appear.
    EXPECT_EQ(children(path("Gone"), {path("Gone/Photos")}), std::nullopt);
    EXPECT_TRUE(log.contains("WARNING", "Could not list children of " + path("Gone") + " — using source directly"));
}

// Joining "/" and a name with another slash would give "//tmp", which the search for a second
// slash rejects. The machine's real root is listed, so the test checks the form of the paths, not
// a fixed set.
TEST_F(ChildFolders, ChildrenOfTheRootFolderAreNamedFromTheRoot)
{
    auto result = children("/", {"/tmp"});
    ASSERT_TRUE(result);
    for (const auto& child : *result) {
        EXPECT_TRUE(child.starts_with("/") && child.find('/', 1) == std::string::npos) << child;
        // is_directory follows links, so a link to a folder needs the separate is_symlink check.
        EXPECT_TRUE(fs::is_directory(child) && !fs::is_symlink(child)) << child;
    }
    EXPECT_EQ(std::count(result->begin(), result->end(), "/tmp"), 0);
}

TEST_F(ChildFolders, FoldersOnReadOnlyVolumesAreLeftOut)
{
    makeFolder("Data/Photos");
    makeFolder("Data/Music");
    makeFolder("Data/Frozen");
    // Lies outside Data, so that the mounted folder does not show up as a child of its own.
    makeFolder("source");
    if (::mount(path("source").c_str(), path("Data/Frozen").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not available here";
    // Linux ignores the read-only flag while a bind mount is being created, so it takes this
    // second call, a remount, to set it.
    const bool readOnly =
        ::mount(nullptr, path("Data/Frozen").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;

    LogCapture log;
    // The listing has to run while the mount is in place. Its result is kept and the mount
    // detached before any check or skip can leave the test, so the temporary folder is not removed
    // with a volume still mounted in it.
    auto result = readOnly ? children(path("Data"), {path("Data/Photos")}) : std::nullopt;
    ::umount2(path("Data/Frozen").c_str(), MNT_DETACH);
    if (!readOnly)
        GTEST_SKIP() << "a bind mount cannot be made read-only here";

    ASSERT_TRUE(result);
    EXPECT_THAT(*result, ElementsAre(path("Data/Music")));
    EXPECT_TRUE(log.contains("DEBUG", "FSEvents: skipping read-only volume dir: " + path("Data/Frozen")));
}

}  // namespace
}  // namespace geminor::test
