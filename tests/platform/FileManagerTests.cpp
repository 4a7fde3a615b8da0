/*
 * Runs moves, renames, exchanges, clones, removals and attribute calls on real file systems and
 * compares both the error and what is left on disk. Much of it concerns moves between file
 * systems, where a move has to copy and then remove, so tests interfere with the source, the
 * rights or /proc in the middle. Those tests need loop mounts, which a fixture creates once for
 * its suite, and they skip where mounting fails. Tests that change identity or mounts for a move
 * do so in a child process, so the test process stays root.
 */
#include "platform/ExtendedAttributes.h"
#include "platform/FileManager.h"

#include "support/LoopMount.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fm = geminor::platform::FileManager;
namespace xattrs = geminor::platform::ExtendedAttributes;
using geminor::platform::Date;
using geminor::testing::LoopMount;
using geminor::testing::isNullDevice;
using geminor::testing::makeNullDevice;
using geminor::testing::pathExists;
using geminor::testing::readFile;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;

namespace {

// Describes a link itself, not its target. If the call fails, the test is marked as failed and the
// zeroed struct is returned, so the caller goes on.
struct stat statOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A regular file with a mode, a modification time in the past and one user
// attribute, so copies and clones can be checked for all three.
void makeDecoratedFile(const std::string& path, const std::string& contents)
{
    writeFile(path, contents);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(xattrs::set(path, "user.geminor.test", bytes("tag")), 0);
    // The date comes after the contents, because writing would move the modification time to now.
    // Changing the mode or an attribute does not.
    ASSERT_TRUE(fm::setModificationDate(path, Date(1'500'000'000.25)));
}

// The date's fraction .25 is exact in binary, so it must come back as exactly 250,000,000 ns and
// no tolerance is needed.
void expectDecoration(const std::string& path)
{
    auto info = statOf(path);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 250'000'000);
    EXPECT_EQ(xattrs::value(path, "user.geminor.test"), bytes("tag"));
}

}  // namespace

TEST(FileManagerMove, MovesWithinOneFileSystem)
{
    TempFolder temp;
    writeFile(temp / "a", "one");
    auto result = fm::moveItem(temp / "a", temp / "b");
    ASSERT_TRUE(result) << result.description;
    EXPECT_TRUE(result.description.empty());
    EXPECT_FALSE(pathExists(temp / "a"));
    EXPECT_EQ(readFile(temp / "b"), "one");
}

TEST(FileManagerMove, NeverReplacesAnExistingDestination)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& destination);
    };
    // The dangling link matters because a check that follows links would find nothing there. The
    // link itself occupies the name and must stop the move. An empty folder must stop it too.
    const Case cases[] = {
        {"file", [](const std::string& d) { writeFile(d, "keep"); }},
        {"empty folder", [](const std::string& d) { std::filesystem::create_directory(d); }},
        {"dangling link", [](const std::string& d) { std::filesystem::create_symlink("/nonexistent/geminor", d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        writeFile(temp / "source", "moving");
        c.make(temp / "destination");
        auto before = statOf(temp / "destination");

        auto result = fm::moveItem(temp / "source", temp / "destination");

        EXPECT_FALSE(result);
        EXPECT_EQ(result.code, EEXIST);
        EXPECT_NE(result.description.find(temp / "source"), std::string::npos) << result.description;
        EXPECT_EQ(readFile(temp / "source"), "moving");
        auto after = statOf(temp / "destination");
        // The same inode number shows that the old item is still there, not something new put in
        // its place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

TEST(FileManagerMove, MissingSourceOrParentFails)
{
    TempFolder temp;
    writeFile(temp / "a", "x");
    // Both report ENOENT: the first because there is nothing to move, the second because the
    // destination's parent is not made on the way.
    EXPECT_EQ(fm::moveItem(temp / "missing", temp / "b").code, ENOENT);
    EXPECT_EQ(fm::moveItem(temp / "a", temp / "no/such/folder/b").code, ENOENT);
    EXPECT_EQ(readFile(temp / "a"), "x");
}

// A rename puts an item in place in one step, over what stands there; it
// never copies, so another file system is refused whole.
TEST(FileManagerRename, ReplacesWhatStandsAtTheDestination)
{
    TempFolder temp;
    struct Case {
        const char* what;
        std::function<void()> make;  // source "from", destination "to"
        int code;
        std::string left;  // what "to/inside" or "to" reads afterwards
    };
    const auto from = temp / "from";
    const auto to = temp / "to";
    // Codes follow what rename does on Linux. Replacing a link replaces the link, so "elsewhere"
    // need not exist. A folder gives way only if it is empty, and a file never takes a folder's
    // place.
    const Case cases[] = {
        {"a file to a new name", [&] { writeFile(from, "new"); }, 0, "new"},
        {"a file over a file", [&] { writeFile(from, "new"); writeFile(to, "old"); }, 0, "new"},
        {"a file over a link", [&] { writeFile(from, "new"); std::filesystem::create_symlink("elsewhere", to); }, 0,
         "new"},
        {"a folder over an empty folder",
         [&] { writeFile(from + "/inside", "new"); std::filesystem::create_directory(to); }, 0, "new"},
        {"a folder over a folder with something in it",
         [&] { writeFile(from + "/inside", "new"); writeFile(to + "/inside", "old"); }, ENOTEMPTY, "old"},
        {"a file over a folder", [&] { writeFile(from, "new"); writeFile(to + "/inside", "old"); }, EISDIR, "old"},
        {"a missing item", [] {}, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share the two names, so leftovers go first. remove_all reports no error for a path
        // that does not exist, which the first case relies on.
        std::filesystem::remove_all(from);
        std::filesystem::remove_all(to);
        c.make();
        auto result = fm::renameItem(from, to);
        EXPECT_EQ(result.code, c.code);
        if (c.code != 0) {
            EXPECT_EQ(result.description, "Cannot rename " + from + " to " + to + ": " + std::strerror(c.code));
        } else {
            EXPECT_FALSE(pathExists(from));
        }
        // An empty string means there is nothing to read. Otherwise the destination decides: "a
        // file over a folder" fails and leaves the folder, so "to/inside" is read and must still
        // say "old".
        if (!c.left.empty()) {
            EXPECT_EQ(readFile(std::filesystem::is_directory(to) ? to + "/inside" : to), c.left);
        }
    }
}

TEST(FileManagerExchange, SwapsTwoItemsOrChangesNothing)
{
    TempFolder temp;
    writeFile(temp / "file", "file");
    std::filesystem::create_symlink("file", temp / "link");
    ASSERT_TRUE(fm::exchangeItems(temp / "file", temp / "link"));
    // After the swap "file" is a link whose text is "file", so it points at itself. That is why
    // its type is checked and its contents are not read; the real contents are now under "link".
    EXPECT_TRUE(std::filesystem::is_symlink(temp / "file"));
    EXPECT_FALSE(std::filesystem::is_symlink(temp / "link"));
    EXPECT_EQ(readFile(temp / "link"), "file");

    auto missing = fm::exchangeItems(temp / "link", temp / "missing");
    EXPECT_EQ(missing.code, ENOENT);
    EXPECT_EQ(missing.description, "Cannot exchange " + temp / "link" + " and " + temp / "missing" +
                                       ": No such file or directory");
    EXPECT_EQ(readFile(temp / "link"), "file");
}

// One 64 MiB ext4 mount serves all tests of the suite, which is why it is held in a static
// pointer. What a test leaves there is seen by the next, so tests remove their items or use names
// of their own.
class FileManagerAcrossFileSystems : public ::testing::Test {
protected:
    static void SetUpTestSuite() { other_ = new LoopMount(LoopMount::ext4(), 64 << 20); }
    static void TearDownTestSuite()
    {
        delete other_;
        other_ = nullptr;
    }
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the bodies can use the mount
        // without asking again.
        if (!other_->mounted())
            GTEST_SKIP() << other_->reason();
    }
    static LoopMount* other_;
};
LoopMount* FileManagerAcrossFileSystems::other_ = nullptr;

TEST_F(FileManagerAcrossFileSystems, MovesAFileWithItsAttributes)
{
    TempFolder temp;
    makeDecoratedFile(temp / "photo.jpg", std::string(3 << 20, 'p'));  // more than one copy chunk
    std::string destination = *other_ / "moved.jpg";

    auto result = fm::moveItem(temp / "photo.jpg", destination);

    ASSERT_TRUE(result) << result.description;
    EXPECT_FALSE(pathExists(temp / "photo.jpg"));
    EXPECT_EQ(readFile(destination), std::string(3 << 20, 'p'));
    // Between file systems the destination is a new file, so mode, time and attribute are there
    // only if the move copied them.
    expectDecoration(destination);
    ::unlink(destination.c_str());
}

TEST_F(FileManagerAcrossFileSystems, ExistingDestinationFailsAndChangesNothing)
{
    TempFolder temp;
    writeFile(temp / "a", "source");
    std::string destination = *other_ / "taken";
    writeFile(destination, "taken");

    // The taken name must be noticed on the copying path too, before anything happens to the
    // source.
    auto result = fm::moveItem(temp / "a", destination);

    EXPECT_EQ(result.code, EEXIST);
    EXPECT_EQ(readFile(temp / "a"), "source");
    EXPECT_EQ(readFile(destination), "taken");
    ::unlink(destination.c_str());
}

TEST_F(FileManagerAcrossFileSystems, ARenameIsRefusedAndChangesNothing)
{
    TempFolder temp;
    writeFile(temp / "a", "source");
    std::string destination = *other_ / "renamed";
    writeFile(destination, "taken");

    auto result = fm::renameItem(temp / "a", destination);

    // moveItem would go on by copying where the kernel says EXDEV. renameItem passes the code on
    // instead, even with something at the destination.
    EXPECT_EQ(result.code, EXDEV);
    EXPECT_EQ(readFile(temp / "a"), "source");
    EXPECT_EQ(readFile(destination), "taken");
    ::unlink(destination.c_str());
}

TEST_F(FileManagerAcrossFileSystems, ASourceThatCannotBeRemovedStaysAndLeavesNoCopy)
{
    TempFolder temp;
    writeFile(temp / "locked/a", "source");
    // An immutable folder refuses the unlink even to root.
    if (geminor::testing::runProgram({"chattr", "+i", temp / "locked"}) != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    std::string destination = *other_ / "copy";

    // The copy itself succeeds, as reading is allowed, but the source cannot be unlinked
    // afterwards. The move then has to take its copy away again, or the item would exist twice.
    auto result = fm::moveItem(temp / "locked/a", destination);

    // Cleared before any check, so that the temporary folder can be deleted however the checks
    // turn out.
    geminor::testing::runProgram({"chattr", "-i", temp / "locked"});
    EXPECT_EQ(result.code, EPERM) << result.description;
    EXPECT_EQ(readFile(temp / "locked/a"), "source");
    EXPECT_FALSE(pathExists(destination));
}

TEST_F(FileManagerAcrossFileSystems, MovesAFolderTree)
{
    TempFolder temp;
    writeFile(temp / "tree/one.txt", "1");
    writeFile(temp / "tree/sub/two.txt", "2");
    // The link's text is relative. It must arrive as a link with the same text, neither resolved
    // to a full path nor replaced by the contents of one.txt.
    std::filesystem::create_symlink("one.txt", temp / "tree/link");
    ASSERT_EQ(::chmod((temp / "tree/sub").c_str(), 0750), 0);
    std::string destination = *other_ / "tree";

    auto result = fm::moveItem(temp / "tree", destination);

    ASSERT_TRUE(result) << result.description;
    EXPECT_FALSE(pathExists(temp / "tree"));
    EXPECT_EQ(readFile(destination + "/one.txt"), "1");
    EXPECT_EQ(readFile(destination + "/sub/two.txt"), "2");
    EXPECT_EQ(std::filesystem::read_symlink(destination + "/link"), "one.txt");
    EXPECT_EQ(statOf(destination + "/sub").st_mode & 07777, 0750u);
    fm::removeItem(destination);
}

// What a writer does to a source while it is being moved to another file
// system stays with the user: a file written during its copy keeps its place
// (the copy goes), and files added to a folder meanwhile stay in it; only what
// was copied, as it was copied, is removed.
TEST_F(FileManagerAcrossFileSystems, AFileWrittenDuringItsMoveStaysWhereItWas)
{
    // 24 MiB keeps the copy busy long enough for the writer to get in between. It is static
    // because the lambdas in the table use it without capturing it.
    static constexpr off_t kSize = 24 << 20;
    struct Case {
        const char* what;
        int openFlags;
        // One write through `fd` to the file whose status before the move was `before`.
        std::function<void(int fd, const struct stat& before)> write;
        std::function<void(const std::string& source)> expectWritten;
    };
    const Case cases[] = {
        {"appended to", O_WRONLY | O_APPEND, [](int fd, const struct stat&) { ASSERT_EQ(::write(fd, "b", 1), 1); },
         [](const std::string& source) { EXPECT_GT(statOf(source).st_size, kSize); }},
        // Size and modification time as they were: only the status-change
        // time tells. The writer puts the time back right after each write
        // and pauses between writes, so the move almost always meets the
        // file with its old size and time.
        {"written in place with its modification time put back", O_WRONLY,
         [](int fd, const struct stat& before) {
             // Overwrites the first byte only, so the size stays at kSize and the 'b' at the front
             // proves later that the write survived.
             ASSERT_EQ(::pwrite(fd, "b", 1, 0), 1);
             // The first entry leaves the access time alone, the second puts back the modification
             // time from before the move. The kernel still advances the status-change time, which
             // a program cannot set this way.
             struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
         },
         [](const std::string& source) {
             EXPECT_EQ(statOf(source).st_size, kSize);
             EXPECT_EQ(readFile(source).front(), 'b');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string source = temp / "growing.log";
        writeFile(source, std::string(kSize, 'a'));
        // Taken before the writer starts, so it holds the untouched modification time that the
        // second case keeps restoring.
        const struct stat before = statOf(source);
        std::atomic<bool> moving{true};
        std::thread writer([&] {
            // Opened once and kept open. If the move removed the source, the writes would go on
            // into a file without a name and be lost, which is what the checks on the path below
            // would show.
            int fd = ::open(source.c_str(), c.openFlags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // An ASSERT inside c.write leaves only that lambda, so the loop has to look for a
            // fatal failure itself or it would repeat the failing write until the move ends.
            while (moving.load() && !::testing::Test::HasFatalFailure())
                c.write(fd, before);
            ::close(fd);
        });
        std::string destination = *other_ / "growing.log";

        auto result = fm::moveItem(source, destination);
        moving = false;
        // The thread uses this loop's locals, so it is joined before any check that could return
        // early. The file is also at rest from here on.
        writer.join();

        EXPECT_EQ(result.code, EAGAIN) << result.description;
        EXPECT_EQ(result.description, "Cannot move " + source + " to " + destination + ": " + source +
                                          " was changed while it was being moved");
        ASSERT_TRUE(pathExists(source));
        c.expectWritten(source);  // every write is still in the file
        EXPECT_FALSE(pathExists(destination)) << "the copy of a moving target goes again";
        ::unlink(destination.c_str());
    }
}

// Twelve hundred small files in four folders make the move take many steps, so files can be added
// before, during and after the copying of a given folder.
TEST_F(FileManagerAcrossFileSystems, FilesAddedToAFolderDuringItsMoveStayInIt)
{
    TempFolder temp;
    const std::string tree = temp / "tree";
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 300; ++file)
            writeFile(tree + "/part" + std::to_string(folder) + "/f" + std::to_string(file), "x");
    std::atomic<bool> moving{true};
    // Only the writer touches this list until it has been joined, so it needs no lock.
    std::vector<std::string> added;
    // A bounded number, so that a slow copy (a sanitizer build) is not
    // outrun for good.
    std::thread writer([&] {
        // The files go round the four folders, for example number 5 to part1/added5. With the
        // pauses, all 400 take at least 0.2 seconds.
        for (int n = 0; moving.load() && n < 400; ++n) {
            const std::string path = tree + "/part" + std::to_string(n % 4) + "/added" + std::to_string(n);
            // O_EXCL makes sure the file is new. Without its folder the open fails, and the writer
            // stops instead of recreating the path.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                break;  // the folder went: it was moved before this file could be made
            ::close(fd);
            added.push_back(path);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::string destination = *other_ / "tree";

    auto result = fm::moveItem(tree, destination);
    moving = false;
    writer.join();

    ASSERT_FALSE(added.empty());
    std::size_t leftBehind = 0;
    for (const auto& path : added) {
        // Cuts off the source root and puts the destination in front: tree/part1/added5 becomes
        // the destination's part1/added5.
        const std::string moved = destination + path.substr(tree.size());
        // Which side a file ends up on depends on timing, so either will do. Only a file found on
        // neither side was lost.
        EXPECT_TRUE(pathExists(path) || pathExists(moved)) << path << " was lost";
        leftBehind += pathExists(path);
    }
    // The files that were there from the start are complete at the destination in both outcomes,
    // even when the move reports a change.
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 300; ++file)
            EXPECT_TRUE(pathExists(destination + "/part" + std::to_string(folder) + "/f" + std::to_string(file)));
    // Both outcomes are right, but the result has to match the disk: EAGAIN if an added file is
    // still in the source, success if all of them came along. Callers can then tell a partial move
    // from a whole one.
    if (leftBehind > 0) {
        EXPECT_EQ(result.code, EAGAIN);
        EXPECT_EQ(result.description, "Cannot move " + tree + " to " + destination + ": " + tree +
                                          " changed while it was being moved; what was added or changed is still "
                                          "there, the rest is in " + destination);
    } else {
        EXPECT_TRUE(result) << result.description;
    }
    fm::removeItem(destination);
}

TEST_F(FileManagerAcrossFileSystems, AFolderHoldingTwoNamesOfOneFileMovesWhole)
{
    // Removing the first name changes the file's status-change time; the
    // second name is still the file as it was copied.
    TempFolder temp;
    writeFile(temp / "tree/one", "shared");
    ASSERT_EQ(::link((temp / "tree/one").c_str(), (temp / "tree/two").c_str()), 0);
    std::string destination = *other_ / "linked";

    auto result = fm::moveItem(temp / "tree", destination);

    ASSERT_TRUE(result) << result.description;
    EXPECT_FALSE(pathExists(temp / "tree"));
    // Asks for the contents under both names only. Whether the two still share one inode at the
    // destination is not checked.
    EXPECT_EQ(readFile(destination + "/one"), "shared");
    EXPECT_EQ(readFile(destination + "/two"), "shared");
    fm::removeItem(destination);
}

// A move the user's own process makes keeps the mode as mv does, set-user-ID
// and set-group-ID bits included, where the copy keeps the owner and group
// they were given for; a folder's set-group-ID, which keeps a shared folder's
// group for new files, comes along too.
TEST_F(FileManagerAcrossFileSystems, AUsersOwnMoveKeepsTheModeAsMvDoes)
{
    constexpr uid_t kNobody = 65534;
    TempFolder temp;
    // The unprivileged mover reaches its folder here and the other file system.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(std::filesystem::path(other_->path()).parent_path().c_str(), 0755), 0);
    // The folder belongs to the unprivileged user, because removing the source after the copy
    // needs write permission on its parent, whoever owns the file.
    const std::string folder = temp / "movers";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    struct Case {
        const char* what;
        uid_t owner;  // of the item, and its group
        bool asNobody;
        bool isFolder;
        mode_t mode;
        mode_t expected;
    } cases[] = {
        {"root's own set-user-ID program", 0, false, false, 04755, 04755},
        {"root's own file with both bits", 0, false, false, 06750, 06750},
        {"a user's own file with both bits", kNobody, true, false, 06755, 06755},
        {"root's set-user-ID program, which becomes the mover's copy", 0, true, false, 04755, 0755},
        {"a user's own shared folder", kNobody, true, true, 02775, 02775},
        {"root's own shared folder", 0, false, true, 02775, 02775},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "item" + std::to_string(index++);
        const std::string source = folder + "/" + name;
        const std::string destination = *other_ / name;
        if (c.isFolder)
            std::filesystem::create_directory(source);
        else
            writeFile(source, "#!/bin/sh\n");
        ASSERT_EQ(::chown(source.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);  // after the owner, which clears set-id bits

        // Compared below with an optional that holds an empty string. No value at all is not equal
        // to that, so the test fails both when the child gave no answer and when the move gave an
        // error text.
        std::optional<std::string> failure;
        if (c.asNobody)
            failure = geminor::testing::runUnprivileged([&] { return fm::moveItem(source, destination).description; });
        else
            failure = fm::moveItem(source, destination).description;

        ASSERT_EQ(failure, std::string());
        EXPECT_FALSE(pathExists(source));
        auto moved = statOf(destination);
        // The one row whose mode changes is root's 04755 file moved by nobody. The copy belongs to
        // nobody, and keeping the bit would make it run as a different user than before, so 0755
        // is left.
        EXPECT_EQ(moved.st_mode & 07777, c.expected);
        // Only root can give files away. A move by nobody therefore makes nobody the owner, while
        // a move by root keeps the original one.
        EXPECT_EQ(moved.st_uid, c.asNobody ? kNobody : c.owner);
        fm::removeItem(destination);
    }
}

// Moves between two file systems of their own made by the user's own
// process, as a user who is not root, and by the helper, with and without
// /proc.
class FileManagerBetweenVolumes : public ::testing::Test {
protected:
    // The mover, whose primary group has its number, and two groups: one the
    // mover is in, one not.
    static constexpr uid_t kMover = 61201;
    static constexpr gid_t kSharedGroup = 61210;
    static constexpr gid_t kOtherGroup = 61211;

    static void SetUpTestSuite()
    {
        // Both ends are mounts of their own, so their folders can be given to the mover and each
        // move has to copy.
        from_ = new LoopMount(LoopMount::ext4(), 64 << 20);
        to_ = new LoopMount(LoopMount::ext4(), 64 << 20);
    }
    static void TearDownTestSuite()
    {
        delete from_;
        delete to_;
        from_ = to_ = nullptr;
    }
    void SetUp() override
    {
        for (const LoopMount* volume : {from_, to_}) {
            if (!volume->mounted())
                GTEST_SKIP() << volume->reason();
            // The mover reaches both file systems.
            ASSERT_EQ(::chmod(std::filesystem::path(volume->path()).parent_path().c_str(), 0755), 0);
        }
        // The test's name gives it a separate folder on each of the shared mounts.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        source_ = *from_ / name;
        target_ = *to_ / name;
        for (const std::string& folder : {source_, target_}) {
            std::filesystem::create_directory(folder);
            // The mover must be able to create entries in one folder and remove them from the
            // other without root's rights.
            ASSERT_EQ(::chown(folder.c_str(), kMover, kMover), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
    }
    void TearDown() override
    {
        for (const std::string& folder : {source_, target_}) {
            // The names are empty if SetUp skipped before setting them, and then there is nothing
            // to remove.
            if (!folder.empty())
                std::filesystem::remove_all(folder);
        }
    }

    static LoopMount* from_;
    static LoopMount* to_;
    std::string source_;
    std::string target_;
};
LoopMount* FileManagerBetweenVolumes::from_ = nullptr;
LoopMount* FileManagerBetweenVolumes::to_ = nullptr;

// The user's own move keeps an item's group where the user is in it, and then
// the mode with it, set-group-ID and set-user-ID bits included, as mv does;
// a group the user is not in gives way to the user's own, and the bits go.
TEST_F(FileManagerBetweenVolumes, AUsersOwnMoveKeepsTheGroupAsMvDoes)
{
    enum Kind { file, folder, link };
    struct Item {
        std::string name;  // below the item moved; the item itself first, as ""
        Kind kind;
        gid_t group;
        mode_t mode;
        mode_t expectedMode;
        gid_t expectedGroup;
    };
    struct Case {
        const char* what;
        std::vector<Item> items;
    } cases[] = {
        {"a set-group-ID file of a group the mover is in", {{"", file, kSharedGroup, 02755, 02755, kSharedGroup}}},
        {"a set-group-ID file of a group the mover is not in", {{"", file, kOtherGroup, 02755, 0755, kMover}}},
        {"a set-user-ID file inside a shared folder",
         {{"", folder, kSharedGroup, 02775, 02775, kSharedGroup},
          {"/tool", file, kSharedGroup, 04755, 04755, kSharedGroup},
          {"/plain", file, kSharedGroup, 0640, 0640, kSharedGroup}}},
        {"a link of a group the mover is in", {{"", link, kSharedGroup, 0, 0, kSharedGroup}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "item" + std::to_string(index++);
        const std::string source = source_ + "/" + name;
        const std::string destination = target_ + "/" + name;
        // Items are made in table order, so a folder has to come before what is inside it.
        for (const auto& item : c.items) {
            const std::string path = source + item.name;
            if (item.kind == folder)
                std::filesystem::create_directory(path);
            else if (item.kind == link)
                std::filesystem::create_symlink("somewhere", path);
            else
                writeFile(path, "#!/bin/sh\n");
            // lchown changes a link itself. chown would follow it to "somewhere", which does not
            // exist, and fail.
            ASSERT_EQ(::lchown(path.c_str(), kMover, item.group), 0);
            // chmod would follow the link and fail in the same way, and links have no mode of
            // their own on Linux. The zero modes in the link's row are therefore never used.
            if (item.kind != link) {
                ASSERT_EQ(::chmod(path.c_str(), item.mode), 0);  // after the owner, which clears set-id bits
            }
        }

        // The first function gives the child its identity, with kSharedGroup as an extra group,
        // and the second does the move with it. The test process stays root and can set up the
        // next case.
        auto failure = geminor::testing::runInChildProcess(
            [] { return geminor::testing::becomeUser(kMover, {kSharedGroup}); },
            [&] { return fm::moveItem(source, destination).description; });

        ASSERT_EQ(failure, std::string());
        EXPECT_FALSE(pathExists(source));
        for (const auto& item : c.items) {
            SCOPED_TRACE(destination + item.name);
            auto moved = statOf(destination + item.name);
            EXPECT_EQ(moved.st_uid, kMover);
            EXPECT_EQ(moved.st_gid, item.expectedGroup);
            if (item.kind != link) {
                EXPECT_EQ(moved.st_mode & 07777, item.expectedMode);
            }
        }
    }
}

// Without /proc the user's own moves work as ever; the helper, which opens
// the files it copies for others through /proc, refuses and says why,
// leaving the source where it is and nothing at the destination.
TEST_F(FileManagerBetweenVolumes, WithoutProcOnlyTheUsersOwnMovesWork)
{
    struct Case {
        const char* what;
        bool isFolder;
        fm::ActingFor actingFor;
        bool moves;
    } cases[] = {
        {"the user's own file", false, fm::ActingFor::self, true},
        {"the user's own folder", true, fm::ActingFor::self, true},
        {"a file the helper moves", false, fm::ActingFor::client, false},
        {"a folder the helper moves", true, fm::ActingFor::client, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "item" + std::to_string(index++);
        const std::string source = source_ + "/" + name;
        const std::string destination = target_ + "/" + name;
        // The file whose contents are checked: the item itself, or the photo inside it when a
        // folder is moved.
        const std::string file = c.isFolder ? source + "/photo.jpg" : source;
        if (c.isFolder)
            std::filesystem::create_directory(source);
        writeFile(file, "photo");
        ASSERT_EQ(::chown(source.c_str(), kMover, kMover), 0);
        ASSERT_EQ(::chown(file.c_str(), kMover, kMover), 0);

        const bool asMover = c.actingFor == fm::ActingFor::self;
        // The order matters. The child leaves the shared mount namespace, makes its mounts private
        // so that nothing spreads back, covers /proc with an empty tmpfs and checks that
        // /proc/self is gone. It becomes the mover last, because mounting needs root.
        auto failure = geminor::testing::runInChildProcess(
            [asMover] {
                // /proc hidden in a mount namespace of this child's alone.
                return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self", F_OK) != 0 &&
                       (!asMover || geminor::testing::becomeUser(kMover));
            },
            [&] {
                if (asMover)
                    return fm::moveItem(source, destination).description;
                // For a client, each end is given as an open parent folder and a name in it, along
                // with the path. O_PATH is enough for a descriptor that only serves as a starting
                // point. The child is still root here, as it did not become the mover.
                int from = ::open(source_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                int to = ::open(target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                auto result = fm::moveItem(fm::ItemAt{from, name, source}, fm::ItemAt{to, name, destination}, c.actingFor);
                ::close(from);
                ::close(to);
                return result ? std::string() : result.description;
            });

        // No value means that the preparation returned false and the move never ran. That is
        // different from a move that failed with a text.
        ASSERT_TRUE(failure) << "the child could not hide /proc";
        if (c.moves) {
            EXPECT_EQ(*failure, "");
            EXPECT_FALSE(pathExists(source));
            EXPECT_EQ(readFile(c.isFolder ? destination + "/photo.jpg" : destination), "photo");
        } else {
            // The refusal has to name /proc as the cause, and it must come before the source is
            // changed or anything is left at the destination.
            EXPECT_NE(failure->find("/proc is not mounted"), std::string::npos) << *failure;
            EXPECT_EQ(readFile(file), "photo");
            EXPECT_FALSE(pathExists(destination));
        }
    }
}

// Cloning needs a file system that can share blocks between files, so this suite mounts XFS with
// reflinks. Each test works in a folder named after it, which is removed afterwards.
class FileManagerClone : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xfs_ = new LoopMount(LoopMount::xfsWithReflink(), 320 << 20); }
    static void TearDownTestSuite()
    {
        delete xfs_;
        xfs_ = nullptr;
    }
    void SetUp() override
    {
        if (!xfs_->mounted())
            GTEST_SKIP() << xfs_->reason();
        folder_ = *xfs_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directory(folder_);
    }
    void TearDown() override
    {
        // The name is still empty when SetUp skipped, and then no folder was made.
        if (!folder_.empty())
            fm::removeItem(folder_);
    }
    std::string at(const std::string& name) const { return folder_ + "/" + name; }

    static LoopMount* xfs_;
    std::string folder_;
};
LoopMount* FileManagerClone::xfs_ = nullptr;

TEST_F(FileManagerClone, ClonesContentAndAttributesAndStaysIndependent)
{
    makeDecoratedFile(at("original"), std::string(256 << 10, 'o'));

    auto result = fm::cloneFile(at("original"), at("clone"));

    ASSERT_TRUE(result) << result.description;
    EXPECT_EQ(readFile(at("clone")), readFile(at("original")));
    expectDecoration(at("clone"));
    // Different inode numbers rule out a hard link, which would pass the checks on contents and
    // attributes above.
    EXPECT_NE(statOf(at("clone")).st_ino, statOf(at("original")).st_ino);

    ASSERT_EQ(::chmod(at("clone").c_str(), 0644), 0);
    writeFile(at("clone"), "changed");
    // The clone may share blocks with the original until one of them is written. Writing to the
    // clone must leave all 262,144 bytes of the original as they were.
    EXPECT_EQ(readFile(at("original")), std::string(256 << 10, 'o'));
    EXPECT_EQ(readFile(at("clone")), "changed");
}

TEST_F(FileManagerClone, FailuresLeaveNothingBehind)
{
    writeFile(at("source"), "data");
    writeFile(at("taken"), "keep");
    TempFolder otherFileSystem;
    writeFile(otherFileSystem / "foreign", "foreign");

    struct Case {
        const char* name;
        std::string source, destination;
        int code;
    };
    // Each row has its own destination name, none of which exists beforehand, so a half-made file
    // from one failure cannot hide behind another.
    const Case cases[] = {
        {"missing source", at("missing"), at("out1"), ENOENT},
        {"folder as source", folder_, at("out2"), EISDIR},
        {"source on another file system", otherFileSystem / "foreign", at("out3"), EXDEV},
        {"missing destination folder", at("source"), at("nowhere/out4"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = fm::cloneFile(c.source, c.destination);
        EXPECT_EQ(result.code, c.code) << result.description;
        // cloneFile gives only the system's error text, unlike moves and renames, whose
        // descriptions also name the paths.
        EXPECT_EQ(result.description, std::strerror(c.code));
        EXPECT_FALSE(pathExists(c.destination));
    }

    // Kept out of the table because its destination exists, while the loop requires that there is
    // none afterwards.
    auto result = fm::cloneFile(at("source"), at("taken"));
    EXPECT_EQ(result.code, EEXIST);
    EXPECT_EQ(readFile(at("taken")), "keep");
}

TEST(FileManagerCloneExt4, IsNotCloneCapable)
{
    LoopMount ext4(LoopMount::ext4(), 64 << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    writeFile(ext4 / "source", "data");

    auto result = fm::cloneFile(ext4 / "source", ext4 / "clone");

    // ext4 cannot share blocks between files. The clone has to say so and leave no file, not fall
    // back to an ordinary copy, so that the caller can decide.
    EXPECT_EQ(result.code, EOPNOTSUPP);
    EXPECT_FALSE(pathExists(ext4 / "clone"));
}

TEST(FileManagerFolders, CreateDirectoryMakesParentsAndAcceptsExistingFolders)
{
    TempFolder temp;
    EXPECT_TRUE(fm::createDirectory(temp / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(temp / "a/b/c"));
    EXPECT_TRUE(fm::createDirectory(temp / "a/b"));

    writeFile(temp / "file", "x");
    // An existing folder counts as success, but a file of that name does not. With the file in the
    // middle of the path the error is ENOTDIR instead.
    EXPECT_EQ(fm::createDirectory(temp / "file").code, EEXIST);
    EXPECT_EQ(fm::createDirectory(temp / "file/sub").code, ENOTDIR);
}

TEST(FileManagerFolders, RemoveItemRemovesTreesButNotLinkTargets)
{
    TempFolder temp;
    writeFile(temp / "target/keep.txt", "keep");
    writeFile(temp / "tree/a/b.txt", "b");
    // The link inside the tree must be unlinked as an entry. Following it would delete keep.txt,
    // which is outside the tree.
    std::filesystem::create_directory_symlink(temp / "target", temp / "tree/link");

    EXPECT_TRUE(fm::removeItem(temp / "tree"));
    EXPECT_FALSE(pathExists(temp / "tree"));
    EXPECT_EQ(readFile(temp / "target/keep.txt"), "keep");
    // Removing something that is already gone is an error, not a silent success.
    EXPECT_EQ(fm::removeItem(temp / "tree").code, ENOENT);
}

TEST(FileManagerDevices, AreNeitherRemovedNorMovedNorWrittenOver)
{
    TempFolder temp;
    const std::string device = temp / "folder/null";
    std::filesystem::create_directories(temp / "folder");
    if (!makeNullDevice(device))
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    writeFile(temp / "file", "x");
    struct Case {
        const char* what;
        std::function<geminor::platform::FileResult()> act;
        int code;
        std::string description;
    };
    // Each action must refuse and leave the device in place, so one node serves all rows. moveItem
    // and cloneFile never replace anything and report EEXIST for a taken name. renameItem does
    // replace files, so it needs a refusal of its own, EPERM, for a device at either end.
    const Case cases[] = {
        {"removed", [&] { return fm::removeItem(device); }, EPERM,
         "Cannot remove the device " + device + ": Operation not permitted"},
        {"removed with its folder", [&] { return fm::removeItem(temp / "folder"); }, EPERM,
         "Cannot remove the device " + device + ": Operation not permitted"},
        {"moved away", [&] { return fm::moveItem(device, temp / "moved"); }, EPERM,
         "Cannot move the device " + device + ": Operation not permitted"},
        {"moved onto", [&] { return fm::moveItem(temp / "file", device); }, EEXIST,
         "Cannot move " + temp / "file" + " to " + device + ": File exists"},
        {"cloned onto", [&] { return fm::cloneFile(temp / "file", device); }, EEXIST, "File exists"},
        {"renamed away", [&] { return fm::renameItem(device, temp / "renamed"); }, EPERM,
         "Cannot rename " + device + " to " + temp / "renamed" + ": Operation not permitted"},
        {"renamed over", [&] { return fm::renameItem(temp / "file", device); }, EPERM,
         "Cannot rename " + temp / "file" + " to " + device + ": Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = c.act();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.description, c.description);
        EXPECT_TRUE(isNullDevice(device));
    }
    // The file was the source of three refused actions and must have come through all of them.
    EXPECT_EQ(readFile(temp / "file"), "x");
    // A regular file and a missing path both answer false, so false does not mean that the path
    // exists.
    EXPECT_FALSE(fm::isDeviceNode(temp / "file"));
    EXPECT_FALSE(fm::isDeviceNode(temp / "missing"));
}

TEST(FileManagerFolders, ContentsIncludeHiddenEntries)
{
    TempFolder temp;
    writeFile(temp / "d/.hidden", "");
    writeFile(temp / "d/shown", "");
    std::vector<std::string> names;
    ASSERT_TRUE(fm::contentsOfDirectory(temp / "d", names));
    // Directories list their entries in no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "shown"}));

    EXPECT_EQ(fm::contentsOfDirectory(temp / "d/shown", names).code, ENOTDIR);
    // The list still held two names from the call before. A failed call empties it, so a caller
    // never takes old names for new ones.
    EXPECT_TRUE(names.empty());
}

TEST(FileManagerLinks, SymbolicLinkAndModificationDate)
{
    TempFolder temp;
    // The target is stored as given and need not exist.
    EXPECT_TRUE(fm::createSymbolicLink(temp / "link", "anything at all"));
    EXPECT_EQ(std::filesystem::read_symlink(temp / "link"), "anything at all");
    EXPECT_EQ(fm::createSymbolicLink(temp / "link", "again").code, EEXIST);

    EXPECT_EQ(fm::setModificationDate(temp / "missing", Date(0)).code, ENOENT);
}

TEST(ExtendedAttributes, ListsOnlyTheUserNamespace)
{
    TempFolder temp;
    writeFile(temp / "f", "");
    ASSERT_EQ(xattrs::set(temp / "f", "user.one", bytes("1")), 0);
    ASSERT_EQ(xattrs::set(temp / "f", "user.empty", {}), 0);
    // Set by a direct system call, as the attribute must exist in another namespace for its
    // absence from the list to mean something.
    ASSERT_EQ(::setxattr((temp / "f").c_str(), "trusted.geminor", "t", 1, 0), 0);  // we are root in tests

    auto names = xattrs::names(temp / "f");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user.empty", "user.one"}));
    // An attribute with an empty value gives an empty vector, while a missing one gives no value
    // and ENODATA. Callers can tell the two apart.
    EXPECT_EQ(xattrs::value(temp / "f", "user.empty"), std::vector<std::uint8_t>{});
    int error = 0;
    EXPECT_FALSE(xattrs::value(temp / "f", "user.missing", &error));
    EXPECT_EQ(error, ENODATA);
}

TEST_F(FileManagerAcrossFileSystems, RemovalNeverEntersAnotherFileSystemMountedInside)
{
    TempFolder temp;
    writeFile(temp / "tree/own.txt", "own");
    std::filesystem::create_directories(temp / "tree/mounted");
    writeFile(*other_ / "kept/other.txt", "other");
    // The bind mount puts a folder of the ext4 mount inside the tree, so the tree holds entries
    // that live on another file system.
    ASSERT_EQ(::mount((*other_ / "kept").c_str(), (temp / "tree/mounted").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    // The mount is detached right after the removal and before any check, so that deleting the
    // temporary folder cannot reach the other file system.
    auto removed = fm::removeItem(temp / "tree");
    ::umount2((temp / "tree/mounted").c_str(), MNT_DETACH);
    // The removal must stop with EXDEV at the mount point and name it, and other.txt behind it
    // must survive.
    EXPECT_EQ(removed.code, EXDEV) << removed.description;
    EXPECT_EQ(removed.description, "Cannot remove " + (temp / "tree/mounted") + ", another file system is mounted there: " +
                                       std::strerror(EXDEV));
    EXPECT_EQ(readFile(*other_ / "kept/other.txt"), "other");
}
