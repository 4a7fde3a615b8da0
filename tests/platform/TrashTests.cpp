// The freedesktop Trash of a temporary home, with real files: the names it
// keeps items under, and the home's Trash folder as the user may have set it up.

#include "cleanup/TrashRecords.h"
#include "platform/Trash.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::string times(int count, const std::string& text)
{
    std::string repeated;
    for (int i = 0; i < count; ++i)
        repeated += text;
    return repeated;
}

}  // namespace

// An item keeps its name in the Trash as long as its record's name
// (<name>.trashinfo) fits in a folder entry; a longer one loses the end of
// its stem, at a character, never its extension or the number that tells it
// from an item of the same name. Its record still names the whole path.
TEST(Trash, ALongNameIsShortenedAtACharacterKeepingItsExtension)
{
    const std::string cjk = "\xE5\x86\x99";  // one character, three bytes
    struct Case {
        const char* name;
        std::string file;
        std::string first;   // the name the Trash keeps it under
        std::string second;  // the same for a second item of that name
    };
    const std::vector<Case> cases = {
        {"a short name", "photo.jpg", "photo.jpg", "photo.2.jpg"},
        {"the longest name kept whole", times(241, "d") + ".jpg", times(241, "d") + ".jpg",
         times(239, "d") + ".2.jpg"},
        {"one byte too long", times(242, "a") + ".jpg", times(241, "a") + ".jpg", times(239, "a") + ".2.jpg"},
        {"characters of three bytes", times(82, cjk) + ".jpg", times(80, cjk) + ".jpg", times(79, cjk) + ".2.jpg"},
        {"no extension, the longest a file system allows", times(255, "b"), times(245, "b"), times(243, "b") + ".2"},
        {"an extension that leaves no room for the stem", "c." + times(252, "x"), ("c." + times(252, "x")).substr(0, 245),
         ("c." + times(252, "x")).substr(0, 243) + ".2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        TempFolder folder("geminor-trash");
        const std::string original = folder / c.file;
        for (const auto& [expected, contents] : {std::pair{c.first, "first"}, std::pair{c.second, "second"}}) {
            writeFile(original, contents);
            const auto moved = Trash::system().moveToTrash(original, original);
            ASSERT_TRUE(moved) << moved.result.description;
            EXPECT_FALSE(pathExists(original));
            EXPECT_EQ(moved.location, (home.dataFolder() / "Trash/files" / expected).string());
            EXPECT_EQ(readFile(moved.location), contents);
            EXPECT_EQ(trashedPathOf(moved.location), original);
        }
    }
}

// A record in the Trash with no item under its name is taken over only
// when a move of ours that was killed before its item moved left it: a
// record of ours is read-only, whatever item it names and even empty (the
// power cut before its contents reached the disk); a writable one, of an
// earlier version, only for the same item. A move still under way holds its
// record locked, and any other record is someone else's.
TEST(Trash, ARecordLeftWithoutItsItemIsTakenOverOnlyForTheSameItem)
{
    enum class Left { sameItem, otherItem, empty };
    struct Case {
        const char* name;
        Left left;
        bool ours;  // read-only, as this program writes its records
        bool locked;
        const char* expected;  // the name the item is kept under
    };
    const std::vector<Case> cases = {
        {"left by a killed move of the same item", Left::sameItem, false, false, "photo.jpg"},
        {"left for another item", Left::otherItem, false, false, "photo.2.jpg"},
        {"held by a move under way", Left::sameItem, false, true, "photo.2.jpg"},
        {"another program's, empty", Left::empty, false, false, "photo.2.jpg"},
        {"ours, left for another item by a killed run", Left::otherItem, true, false, "photo.jpg"},
        {"ours, left empty by a power cut", Left::empty, true, false, "photo.jpg"},
        {"ours, held by a run under way", Left::empty, true, true, "photo.2.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        TempFolder folder("geminor-trash");
        const std::string original = folder / "photo.jpg";
        const std::string other = folder / "other/photo.jpg";
        writeFile(original, "the item");
        const auto trash = home.dataFolder() / "Trash";
        fs::create_directories(trash / "files");
        fs::create_directories(trash / "info");
        const auto left = (trash / "info/photo.jpg.trashinfo").string();
        const std::string leftText = c.left == Left::empty ? std::string()
            : "[Trash Info]\nPath=" + (c.left == Left::sameItem ? original : other)
                + "\nDeletionDate=2020-01-02T03:04:05\n";
        writeFile(left, leftText);
        ASSERT_EQ(::chmod(left.c_str(), c.ours ? 0400 : 0644), 0);
        const int holder = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.locked) {
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }

        const auto moved = Trash::system().moveToTrash(original, original);
        ::close(holder);
        ASSERT_TRUE(moved) << moved.result.description;
        EXPECT_EQ(moved.location, (trash / "files" / c.expected).string());
        EXPECT_EQ(trashedPathOf(moved.location), original);
        if (std::string(c.expected) != "photo.jpg") {
            EXPECT_EQ(readFile(left), leftText) << "the other record is left as it was";
        }
    }
}

// The home's Trash may be a link the user made to a folder of theirs
// elsewhere; what it leads to must still be a folder of the user's, and
// its files and info folders are never links.
TEST(Trash, TheHomesTrashMayBeALinkToAFolderOfTheUsers)
{
    struct Case {
        const char* name;
        bool needsRoot;
        // Sets up the home's Trash at `trash`, given a folder outside the home.
        std::function<void(const fs::path& trash, const fs::path& elsewhere)> arrange;
        bool trashes;
    };
    const std::vector<Case> cases = {
        {"a folder", false, [](const fs::path&, const fs::path&) {}, true},
        {"a link to a folder of the user's", false,
         [](const fs::path& trash, const fs::path& elsewhere) {
             fs::create_directories(elsewhere / "Trash");
             fs::create_directories(trash.parent_path());
             fs::create_directory_symlink(elsewhere / "Trash", trash);
         },
         true},
        {"a link to another user's folder", true,
         [](const fs::path& trash, const fs::path& elsewhere) {
             fs::create_directories(elsewhere / "Trash");
             ASSERT_EQ(::chown((elsewhere / "Trash").c_str(), 65534, 65534), 0);
             fs::create_directories(trash.parent_path());
             fs::create_directory_symlink(elsewhere / "Trash", trash);
         },
         false},
        {"a link to a file", false,
         [](const fs::path& trash, const fs::path& elsewhere) {
             writeFile((elsewhere / "Trash").string(), "");
             fs::create_directories(trash.parent_path());
             fs::create_symlink(elsewhere / "Trash", trash);
         },
         false},
        {"its files folder a link", false,
         [](const fs::path& trash, const fs::path& elsewhere) {
             fs::create_directories(elsewhere / "files");
             fs::create_directories(trash);
             fs::create_directory_symlink(elsewhere / "files", trash / "files");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        TemporaryHome home;
        TempFolder elsewhere("geminor-elsewhere");
        const auto trash = home.dataFolder() / "Trash";
        c.arrange(trash, elsewhere.path());
        const std::string original = elsewhere / "clip.mov";
        writeFile(original, "clip");

        const auto moved = Trash::system().moveToTrash(original, original);
        EXPECT_EQ(bool(moved), c.trashes) << moved.result.description;
        if (c.trashes) {
            EXPECT_EQ(moved.location, (trash / "files/clip.mov").string());
            EXPECT_EQ(readFile((fs::canonical(trash) / "files/clip.mov").string()), "clip");
            EXPECT_EQ(trashedPathOf(moved.location), original);
        } else {
            EXPECT_EQ(moved.result.code, EACCES);
            EXPECT_EQ(readFile(original), "clip") << "the item stays where it was";
            EXPECT_FALSE(pathExists(elsewhere / "files/clip.mov"));
        }
    }
}

// Two processes trash the same items at once, each as the item the user
// knew: whichever moves an item, the Trash keeps it with a whole record
// naming its path, and the other's failed move takes no record with it.
TEST(Trash, TwoProcessesTrashingTheSameItemsLeaveEveryItemItsRecord)
{
    struct Case {
        const char* name;
        bool ahead;  // the records written ahead of the moves, as a cleanup run does
    };
    const std::vector<Case> cases = {
        {"each move writing its own record", false},
        {"the records written ahead", true},
    };
    constexpr int items = 100;
    constexpr int rounds = 20;
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system in memory needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a file system in memory the syncs cost nothing and the two
        // processes keep pace with each other.
        TempFolder folder("geminor-trash");
        ASSERT_EQ(::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{folder.path().string()};
        const auto trash = folder.path() / (".Trash-" + std::to_string(::geteuid()));
        for (int round = 0; round < rounds && !HasFailure(); ++round) {
            std::vector<std::string> originals;
            for (int i = 0; i < items; ++i) {
                originals.push_back(folder / ("round" + std::to_string(round)) / ("photo" + std::to_string(i) + ".jpg"));
                writeFile(originals.back(), "item " + std::to_string(i));
            }
            int start[2];
            ASSERT_EQ(::pipe(start), 0);
            std::vector<pid_t> children;
            for (int process = 0; process < 2; ++process) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::close(start[1]);
                    char go = 0;
                    (void)::read(start[0], &go, 1);
                    platform::RecordsAheadRun run;
                    auto ahead = c.ahead ? Trash::system().writeRecordsAhead(originals, run) : nullptr;
                    for (const auto& original : originals) {
                        std::optional<platform::TrashMove> moved;
                        if (ahead)
                            moved = ahead->moveToTrash(original, original);
                        if (!moved)
                            moved = Trash::system().moveToTrash(original, original);
                    }
                    ahead.reset();
                    ::_exit(0);
                }
                children.push_back(child);
            }
            ::close(start[0]);
            ::close(start[1]);
            for (const pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            std::set<std::string> recorded;
            for (const auto& entry : fs::directory_iterator(trash / "files")) {
                const auto path = trashedPathOf(entry.path().string());
                EXPECT_FALSE(path.empty()) << entry.path().filename() << " has no whole record";
                recorded.insert(path);
            }
            for (const auto& original : originals) {
                const auto relative = fs::path(original).lexically_relative(folder.path()).string();
                EXPECT_EQ(recorded.count(relative) + pathExists(original), 1u) << original;
            }
            for (const auto& entry : fs::directory_iterator(trash / "info")) {
                const auto name = entry.path().filename().string();
                EXPECT_TRUE(pathExists(trash / "files" / name.substr(0, name.size() - 10))) << name << " has no item";
            }
        }
    }
}

}  // namespace geminor::test
