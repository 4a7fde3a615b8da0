/*
 * Checks that bookmark data made from a folder leads back to the same path, and how a replaced
 * folder, a removed one and altered data are told apart. The bytes go from create to resolve, with
 * real folders inside a temporary folder that each test owns. Both calls give an empty result on
 * failure and leave the reason in the error string passed to them.
 */
#include "platform/Bookmark.h"

#include "support/TestFiles.h"

#include <gtest/gtest.h>

namespace bookmark = geminor::platform::Bookmark;
using geminor::testing::TempFolder;

TEST(Bookmark, ResolvesToTheSameFolder)
{
    TempFolder temp;
    std::filesystem::create_directory(temp / "source");
    std::string error;
    auto data = bookmark::create(temp / "source", error);
    ASSERT_TRUE(data) << error;

    auto resolved = bookmark::resolve(*data, error);
    ASSERT_TRUE(resolved) << error;
    EXPECT_EQ(resolved->path, temp / "source");
    EXPECT_FALSE(resolved->isStale);
}

TEST(Bookmark, AReplacedFolderIsStaleAndARemovedOneFails)
{
    TempFolder temp;
    std::filesystem::create_directory(temp / "source");
    std::string error;
    auto data = bookmark::create(temp / "source", error);
    ASSERT_TRUE(data);

    // Made while the old folder still exists, so the two cannot share an inode number. Were the
    // old one removed first, the file system could reuse its number, and the replacement might
    // pass for the original.
    std::filesystem::create_directory(temp / "new");  // holds another inode
    std::filesystem::remove(temp / "source");
    std::filesystem::rename(temp / "new", temp / "source");
    auto resolved = bookmark::resolve(*data, error);
    ASSERT_TRUE(resolved) << error;
    EXPECT_TRUE(resolved->isStale);

    std::filesystem::remove(temp / "source");
    EXPECT_FALSE(bookmark::resolve(*data, error));
    EXPECT_EQ(error, temp / "source" + ": No such file or directory");
}

TEST(Bookmark, DamagedDataFails)
{
    TempFolder temp;
    std::string error;
    auto data = bookmark::create(temp.path().string(), error);
    ASSERT_TRUE(data);

    std::vector<std::vector<std::uint8_t>> damaged = {
        {},
        {'G', 'M', 'B', 'K'},
        std::vector<std::uint8_t>(data->begin(), data->end() - 1),
        *data,
    };
    // The last entry is a full copy, so this one changed byte is all that sets it apart from data
    // that resolves.
    damaged.back()[0] = 'X';
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        error.clear();
        EXPECT_FALSE(bookmark::resolve(damaged[i], error));
        EXPECT_EQ(error, "The bookmark data is damaged");
    }
}

TEST(Bookmark, CreationNeedsAnExistingAbsolutePath)
{
    TempFolder temp;
    std::string error;
    EXPECT_FALSE(bookmark::create("relative/path", error));
    EXPECT_FALSE(bookmark::create(temp / "missing", error));
    EXPECT_EQ(error, temp / "missing" + ": No such file or directory");
}
