// The Trash of a volume other than the home's, on a real memory file system:
// which of its Trash folders takes an item, and which it refuses.

#include "cleanup/TrashRecords.h"
#include "platform/Trash.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace geminor::test {

namespace {

namespace fs = std::filesystem;
using platform::Trash;
using testing::pathExists;
using testing::readFile;
using testing::TemporaryHome;
using testing::TempFolder;
using testing::trashedPathOf;
using testing::writeFile;

// A memory file system mounted at a folder of its own for the life of the object.
class MemoryVolume {
public:
    MemoryVolume() : folder_("geminor-volume")
    {
        mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    }
    ~MemoryVolume()
    {
        if (mounted_ && ::umount2(folder_.path().c_str(), 0) != 0)
            ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    MemoryVolume(const MemoryVolume&) = delete;
    MemoryVolume& operator=(const MemoryVolume&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return folder_.path(); }

private:
    TempFolder folder_;
    bool mounted_ = false;
};

}  // namespace

// The administrator's shared .Trash counts only as a sticky folder (not a
// link to one); the user's own .Trash-<uid> is made when missing and is
// refused when it, or its files folder, is a link or another user's, since
// anyone who may write to the volume's top folder may have put it there.
TEST(TrashOnVolumes, OnlyAFolderOfTheUsersOwnOnTheVolumeTakesTheItem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string uid = std::to_string(::geteuid());
    const std::string own = ".Trash-" + uid;
    struct Case {
        const char* name;
        std::function<void(const fs::path& top, const fs::path& elsewhere)> arrange;
        std::string trash;  // where the item goes, relative to the top; empty: refused
    };
    const std::vector<Case> cases = {
        {"nothing there yet", [](const fs::path&, const fs::path&) {}, own},
        {"the administrator's sticky .Trash",
         [](const fs::path& top, const fs::path&) {
             fs::create_directory(top / ".Trash");
             ::chmod((top / ".Trash").c_str(), 01777);
         },
         ".Trash/" + uid},
        {"a .Trash that is not sticky",
         [](const fs::path& top, const fs::path&) {
             fs::create_directory(top / ".Trash");
             ::chmod((top / ".Trash").c_str(), 0777);
         },
         own},
        {"a .Trash that is a link to a sticky folder",
         [](const fs::path& top, const fs::path&) {
             fs::create_directory(top / "shared");
             ::chmod((top / "shared").c_str(), 01777);
             fs::create_directory_symlink("shared", top / ".Trash");
         },
         own},
        {"the user's Trash a link to a folder of the user's",
         [own](const fs::path& top, const fs::path&) {
             fs::create_directory(top / "planted");
             fs::create_directory_symlink("planted", top / own);
         },
         ""},
        {"the user's Trash another user's folder",
         [own](const fs::path& top, const fs::path&) {
             fs::create_directory(top / own);
             ASSERT_EQ(::chown((top / own).c_str(), 65534, 65534), 0);
         },
         ""},
        {"the user's Trash with its info folder a link",
         [own](const fs::path& top, const fs::path&) {
             fs::create_directories(top / own / "files");
             fs::create_directory(top / "records");
             fs::create_directory_symlink("../records", top / own / "info");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        MemoryVolume volume;
        ASSERT_TRUE(volume.mounted());
        const auto& top = volume.path();
        c.arrange(top, home.path());
        const std::string name = "\xE5\x86\x99" + std::string(240, 'v') + ".mov";
        const std::string original = (top / "Movies" / name).string();
        writeFile(original, "clip");

        const auto moved = Trash::system().moveToTrash(original, original);
        ASSERT_EQ(bool(moved), !c.trash.empty()) << moved.result.description;
        if (c.trash.empty()) {
            EXPECT_EQ(moved.result.code, EACCES);
            EXPECT_EQ(readFile(original), "clip") << "the item stays where it was";
            continue;
        }
        // Its name shortened to fit its record's, its record naming the
        // item relative to the volume's top folder.
        const std::string kept = "\xE5\x86\x99" + std::string(238, 'v') + ".mov";
        EXPECT_EQ(moved.location, (top / c.trash / "files" / kept).string());
        EXPECT_EQ(readFile(moved.location), "clip");
        EXPECT_EQ(trashedPathOf(moved.location), "Movies/" + name);
        struct stat info;
        ASSERT_EQ(::lstat((top / c.trash).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_FALSE(pathExists((home.dataFolder() / "Trash").string()));
    }
}

}  // namespace geminor::test
