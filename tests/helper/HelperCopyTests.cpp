// Files the helper makes from other files: moves to another file system
// (a file, or a folder with what it holds) and clones. The real daemon runs
// as root; a member asks through the probe and, in the races, swaps the
// source's name for files of their own (RENAME_EXCHANGE) or for a FIFO or
// device node while the helper works. No file it copies may carry
// set-user-ID or set-group-ID bits, none may join one file's owner to
// another's bytes, a source that changes mid-request is refused with nothing
// left at the target, nothing blocks, and no FIFO or device node is ever
// opened.

#include "HelperDaemon.h"

#include "support/LoopMount.h"
#include "support/WaitUntil.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

using namespace geminor::protocol;
using namespace geminor::testing;
using geminor::platform::HelperTransport::CallStatus;

namespace {

class HelperCopies : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Mounted before the helper starts: in its own mount namespace it
        // sees no file system mounted later.
        other_ = new LoopMount(LoopMount::ext4(), 64 << 20);
        HelperDaemonOptions options;
        options.withTestUsers = true;
        options.allowed = {GEMINOR_HELPER_PROBE, thisExecutable()};
        daemon_ = new HelperDaemon(options);
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
        delete other_;
        other_ = nullptr;
    }
    void SetUp() override
    {
        if (!other_->mounted())
            GTEST_SKIP() << other_->reason();
        ASSERT_TRUE(daemon_->started()) << daemon_->diagnostics();
        ::chmod(files_.path().c_str(), 0755);
        mine_ = files_ / "mine";
        std::filesystem::create_directory(mine_);
        ::chown(mine_.c_str(), TestUsers::member, TestUsers::member);
        target_ = *other_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directory(target_);
    }
    void TearDown() override
    {
        if (!target_.empty())
            std::filesystem::remove_all(target_);
    }

    // A file in the member's folder with this owner and mode (set after the
    // owner, which would clear set-id bits).
    std::string fileOf(uid_t owner, const std::string& name, const std::string& contents, mode_t mode)
    {
        std::string path = mine_ + "/" + name;
        writeFile(path, contents);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    template <class Request>
    static auto asMember(const Request& request)
    {
        return callAs(TestUsers::member, daemon_->socket(), request);
    }

    static LoopMount* other_;
    static HelperDaemon* daemon_;
    TempFolder files_{"geminor-helpercopy"};
    std::string mine_;
    std::string target_;
};

LoopMount* HelperCopies::other_ = nullptr;
HelperDaemon* HelperCopies::daemon_ = nullptr;

// A child process of the member's that exchanges two names of the member's
// folder as fast as it can until it is ended.
class Swapper {
public:
    Swapper(const std::string& folder, const std::string& first, const std::string& second)
    {
        waitUntilOtherThreadsSleep();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(TestUsers::member, TestUsers::member, TestUsers::member) != 0 ||
                ::setresuid(TestUsers::member, TestUsers::member, TestUsers::member) != 0)
                ::_exit(3);
            int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
            for (;;)
                ::renameat2(fd, first.c_str(), fd, second.c_str(), RENAME_EXCHANGE);
        }
    }
    ~Swapper()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

private:
    pid_t pid_ = -1;
};

// Counts the opens of one file (IN_OPEN on its inode): by any process, by
// whatever name. A descriptor made with O_PATH is no open of the file.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    ~OpenCounter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    bool watching() const { return watching_; }
    // The opens so far: the kernel queues each event before the open returns.
    int opens()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return opens_;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens_ += (event->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    bool watching_ = false;
    int opens_ = 0;
};

// The refusals of a source that changed while it was moved: another item in
// its place, or the same file with a new status-change time (an exchange
// away and back sets it).
bool saysTheSourceChanged(const std::string& message)
{
    return message.find("was replaced while it was being") != std::string::npos ||
           message.find("was changed while it was being moved") != std::string::npos;
}

}  // namespace

TEST_F(HelperCopies, SetIdBitsStayBehindWhenAMoveCrossesFileSystems)
{
    struct Case {
        std::string what;
        uid_t owner;
        mode_t mode;
        bool byMember;
        mode_t expected;
    } cases[] = {
        {"root's set-user-ID program, moved for root", 0, 04755, false, 0755},
        {"the member's set-group-ID file, moved for the member", TestUsers::member, 02755, true, 0755},
        {"both bits", TestUsers::member, 06750, true, 0750},
        {"root's set-group-ID file, moved for the member", 0, 02711, true, 0711},
        {"sticky and plain bits are kept", TestUsers::member, 01640, true, 01640},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "program" + std::to_string(index++);
        std::string source = fileOf(c.owner, name, "#!/bin/sh\n# " + name + "\n", c.mode);
        std::string moved = target_ + "/" + name;
        RenameFileRequest request{source, moved};
        auto result = c.byMember ? asMember(request) : daemon_->call(request);
        ASSERT_TRUE(result.reply) << result.detail;
        EXPECT_TRUE(result.reply->success) << result.reply->errorMessage;
        EXPECT_FALSE(pathExists(source));
        EXPECT_EQ(readFile(moved), "#!/bin/sh\n# " + name + "\n");
        auto status = statusOf(moved);
        EXPECT_EQ(status.st_mode & 07777, c.expected);
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.owner);
    }

    // A folder moved across: every file made inside it loses the bits too.
    // The folder keeps set-group-ID, which runs nothing and keeps the
    // group of the files made in it; set-user-ID means nothing on a folder
    // and goes. Links come along as links.
    std::string tree = mine_ + "/tree";
    std::filesystem::create_directory(tree);
    fileOf(TestUsers::member, "tree/run", "run", 04755);
    fileOf(0, "tree/group", "group", 02711);
    std::filesystem::create_directory(tree + "/sub");
    fileOf(TestUsers::member, "tree/sub/deep", "deep", 06700);
    std::filesystem::create_symlink("run", tree + "/link");
    ::lchown((tree + "/link").c_str(), TestUsers::member, TestUsers::member);
    ::chown(tree.c_str(), TestUsers::member, TestUsers::member);
    ::chmod(tree.c_str(), 06775);
    auto moved = asMember(RenameFileRequest{tree, target_ + "/tree"});
    ASSERT_TRUE(moved.reply) << moved.detail;
    EXPECT_TRUE(moved.reply->success) << moved.reply->errorMessage;
    EXPECT_FALSE(pathExists(tree));
    struct Expected {
        std::string name;
        uid_t owner;
        mode_t mode;
    } expected[] = {
        {"", TestUsers::member, 02775},
        {"/run", TestUsers::member, 0755},
        {"/group", 0, 0711},
        {"/sub/deep", TestUsers::member, 0700},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE("tree" + e.name);
        auto status = statusOf(target_ + "/tree" + e.name);
        EXPECT_EQ(status.st_mode & 07777, e.mode);
        EXPECT_EQ(status.st_uid, e.owner);
    }
    EXPECT_EQ(readFile(target_ + "/tree/sub/deep"), "deep");
    EXPECT_EQ(std::filesystem::read_symlink(target_ + "/tree/link"), "run");
    EXPECT_EQ(statusOf(target_ + "/tree/link").st_uid, TestUsers::member);
}

TEST_F(HelperCopies, ASourceExchangedWhileItMovesIsRefusedOrCopiedWhole)
{
    // The member asks to move root's set-user-ID program out of the
    // member's folder while exchanging its name with a file of their own.
    // Whatever the helper meets, a copy is one file whole (its owner with its
    // bytes) without set-id bits, and a refusal leaves the target empty and
    // both files in place. After a copy the name is removed only when it
    // still holds what was copied; a swap in the instant between that look
    // and the removal cannot be told, so either file may be the one left
    // (the member could have removed either anyway). The exchanges must
    // reach the helper: in some rounds it meets the member's file, or a name
    // that changed under it.
    constexpr int kRounds = 60;
    const std::string rootsBytes = "root's program\n";
    const std::string membersBytes = "the member's own bytes\n";
    int copied = 0;
    int refused = 0;
    int metTheExchange = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string source = fileOf(0, "program", rootsBytes, 04755);
        std::string other = fileOf(TestUsers::member, "own", membersBytes, 0755);
        std::string copy = target_ + "/copy" + std::to_string(round);
        CallStatus status;
        StatusReply reply;
        {
            Swapper swapper(mine_, "program", "own");
            auto result = asMember(RenameFileRequest{source, copy});
            status = result.status;
            reply = result.reply.value_or(StatusReply{});
        }
        ASSERT_EQ(status, CallStatus::replied);
        std::set<std::string> left;
        for (const std::string& name : {source, other}) {
            if (pathExists(name))
                left.insert(readFile(name));
        }
        if (reply.success) {
            ++copied;
            auto made = statusOf(copy);
            std::string bytes = readFile(copy);
            metTheExchange += made.st_uid != 0;
            EXPECT_EQ(made.st_mode & 06000, 0u);
            if (made.st_uid == 0)
                EXPECT_EQ(bytes, rootsBytes) << "root's copy of the member's bytes";
            else
                EXPECT_EQ(bytes, membersBytes) << "the member's copy of root's bytes";
            EXPECT_EQ(made.st_mode & 07777, 0755u);
            EXPECT_EQ(left.size(), 1u);
        } else {
            ++refused;
            ++metTheExchange;
            EXPECT_TRUE(saysTheSourceChanged(reply.errorMessage)) << reply.errorMessage;
            EXPECT_FALSE(pathExists(copy));
            EXPECT_EQ(left, (std::set<std::string>{rootsBytes, membersBytes}));
        }
        std::filesystem::remove(source);
        std::filesystem::remove(other);
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(copied + refused, kRounds);
    EXPECT_GT(metTheExchange, 0) << "the helper always found root's program: no exchange reached it";
}

TEST_F(HelperCopies, AFifoOrDeviceSwappedInForTheSourceIsNeverOpened)
{
    // A FIFO opened for reading waits for a writer that never comes, and
    // opening a device can act on it (a tape rewinds, a watchdog arms): the
    // helper must never open either, not even to find out what it is,
    // whatever the name holds when it looks. Every open of the node is
    // counted by the kernel.
    struct Case {
        const char* what;
        const char* name;
        std::function<bool(const std::string&)> make;
        std::function<bool(const struct stat&)> isNode;
    };
    const Case cases[] = {
        {"a FIFO", "fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; },
         [](const struct stat& status) { return S_ISFIFO(status.st_mode); }},
        {"a device node", "device", [](const std::string& path) { return makeNullDevice(path); },
         [](const struct stat& status) { return S_ISCHR(status.st_mode); }},
    };
    constexpr int kRounds = 150;  // the open lasts an instant: a round catches it now and then
    ASSERT_TRUE(daemon_->reply(TestHelperConnectionRequest{}).success);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string node = mine_ + "/" + c.name;
        auto makeNode = [&] {
            ASSERT_TRUE(c.make(node)) << std::strerror(errno);
            ::chown(node.c_str(), TestUsers::member, TestUsers::member);
        };
        makeNode();
        int refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::string source = fileOf(TestUsers::member, "source", "plain bytes", 0644);
            std::string copy = target_ + "/" + c.name + "-copy" + std::to_string(round);
            OpenCounter opens(node);
            ASSERT_TRUE(opens.watching()) << std::strerror(errno);
            CallStatus status;
            StatusReply reply;
            {
                Swapper swapper(mine_, "source", c.name);
                auto result = daemon_->call(RenameFileRequest{source, copy}, 20);
                status = result.status;
                reply = result.reply.value_or(StatusReply{});
            }
            ASSERT_EQ(status, CallStatus::replied) << "the helper blocked";
            EXPECT_EQ(opens.opens(), 0) << "the helper opened " << c.what;
            struct stat sourceStatus {}, nodeStatus {};
            if (reply.success) {
                EXPECT_EQ(readFile(copy), "plain bytes");
                EXPECT_TRUE(S_ISREG(statusOf(copy).st_mode));
                // One of the two went (the node only when it was swapped in at
                // the instant of the removal); the next round starts as this one.
                bool atSource = ::lstat(source.c_str(), &sourceStatus) == 0;
                bool atNode = ::lstat(node.c_str(), &nodeStatus) == 0;
                ASSERT_NE(atSource, atNode);
                std::string left = atSource ? source : node;
                std::filesystem::remove(left);
                makeNode();
            } else {
                ++refused;
                EXPECT_TRUE(saysTheSourceChanged(reply.errorMessage) ||
                            reply.errorMessage.find("special file") != std::string::npos ||
                            reply.errorMessage.find("Cannot move the device") != std::string::npos)
                    << reply.errorMessage;
                EXPECT_FALSE(pathExists(copy));
                ASSERT_EQ(::lstat(source.c_str(), &sourceStatus), 0);
                ASSERT_EQ(::lstat(node.c_str(), &nodeStatus), 0);
                EXPECT_NE(c.isNode(sourceStatus), c.isNode(nodeStatus));
                bool nodeAtSource = c.isNode(sourceStatus);
                std::filesystem::remove(nodeAtSource ? node : source);  // the regular file
                if (nodeAtSource)
                    std::filesystem::rename(source, node);
            }
            if (::testing::Test::HasFailure())
                break;
        }
        EXPECT_GT(refused, 0) << "the helper never met " << c.what << ": no exchange reached it";
        std::filesystem::remove(node);
        if (::testing::Test::HasFailure())
            break;
    }
    // The helper still answers, root and the member alike.
    EXPECT_TRUE(daemon_->reply(TestHelperConnectionRequest{}).success);
    auto ping = asMember(TestHelperConnectionRequest{});
    ASSERT_TRUE(ping.reply) << ping.detail;
    EXPECT_TRUE(ping.reply->success);
}

TEST_F(HelperCopies, FilesAddedToAFolderWhileItMovesStayInIt)
{
    // A folder moved to another file system while files are being added to
    // it: what was copied goes, whatever came after its listing stays in the
    // folder, and the reply says so. Nothing added is lost.
    const std::string folder = mine_ + "/album";
    for (int file = 0; file < 1000; ++file)
        writeFile(folder + "/photo" + std::to_string(file), "x");
    std::atomic<bool> moving{true};
    std::vector<std::string> added;
    std::thread writer([&] {
        for (int n = 0; moving.load() && n < 400; ++n) {  // bounded: a slow copy is not outrun for good
            const std::string path = folder + "/added" + std::to_string(n);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                break;  // the folder went before this file was made
            ::close(fd);
            added.push_back(path);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const std::string moved = target_ + "/album";

    auto result = daemon_->call(RenameFileRequest{folder, moved}, 60);
    moving = false;
    writer.join();

    ASSERT_EQ(result.status, CallStatus::replied) << result.detail;
    ASSERT_TRUE(result.reply);
    ASSERT_FALSE(added.empty());
    bool leftBehind = false;
    for (const auto& path : added) {
        const std::string copy = moved + path.substr(folder.size());
        EXPECT_TRUE(pathExists(path) || pathExists(copy)) << path << " was lost";
        leftBehind = leftBehind || pathExists(path);
    }
    EXPECT_EQ(readFile(moved + "/photo999"), "x");
    if (leftBehind) {
        EXPECT_NE(result.reply->errorMessage.find("changed while it was being moved"), std::string::npos)
            << result.reply->errorMessage;
    }
    EXPECT_EQ(result.reply->success, !leftBehind) << result.reply->errorMessage;
}

// Where the helper's own descriptors have no /proc names, it copies nothing
// to another file system for a client, says that /proc is missing, and
// leaves the source where it is.
TEST(HelperCopiesWithoutProc, AMoveToAnotherFileSystemIsRefusedNamingProc)
{
    // Mounted before the helper starts, for its mount namespace to hold it.
    LoopMount other(LoopMount::ext4(), 64 << 20);
    if (!other.mounted())
        GTEST_SKIP() << other.reason();
    HelperDaemonOptions options;
    options.withoutDescriptorNames = true;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files{"geminor-noproc"};
    const std::string source = files / "photo.jpg";
    writeFile(source, "photo");
    const std::string destination = other / "photo.jpg";

    auto reply = daemon.reply(RenameFileRequest{source, destination});

    EXPECT_FALSE(reply.success);
    EXPECT_NE(reply.errorMessage.find("/proc is not mounted"), std::string::npos) << reply.errorMessage;
    EXPECT_EQ(readFile(source), "photo");
    EXPECT_FALSE(pathExists(destination));
}

// Every request that reaches a file through its /proc name (to read it,
// clone it, or change its mode or attributes) fails there, for a file that
// exists, with a message that says /proc is missing, never that the file is.
TEST(HelperCopiesWithoutProc, RequestsThatNeedProcNameItWhenItIsMissing)
{
    HelperDaemonOptions options;
    options.withoutDescriptorNames = true;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder files{"geminor-noproc"};
    const std::string source = files / "photo.jpg";
    writeFile(source, "photo");
    ASSERT_EQ(::setxattr(source.c_str(), "user.tag", "a", 1, 0), 0) << std::strerror(errno);
    const std::string clone = files / "clone.jpg";
    const mode_t mode = statusOf(source).st_mode;

    struct Answer {
        bool success;
        std::string message;
    };
    auto answer = [](const auto& reply) { return Answer{reply.success, reply.errorMessage}; };
    struct Case {
        std::string what;
        std::function<Answer()> ask;
    } cases[] = {
        {"a clone", [&] { return answer(daemon.reply(CloneFileRequest{source, clone})); }},
        {"a read", [&] { return answer(daemon.reply(ReadFileDataRequest{source, 0, 5})); }},
        {"an MD5", [&] { return answer(daemon.reply(CalculateFullMD5Request{source})); }},
        {"a SHA-256", [&] { return answer(daemon.reply(CalculateFullSHA256Request{source})); }},
        {"a sampled hash", [&] { return answer(daemon.reply(GenerateContentHashRequest{source, 5, 3})); }},
        {"a block offset", [&] { return answer(daemon.reply(GetPhysicalBlockOffsetRequest{source})); }},
        {"a mode", [&] { return answer(daemon.reply(SetPermissionsRequest{source, 0600})); }},
        {"the attributes", [&] { return answer(daemon.reply(GetExtendedAttributesRequest{source})); }},
        {"a new attribute",
         [&] { return answer(daemon.reply(SetExtendedAttributesRequest{source, {{"user.more", Bytes{'b'}}}})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer got = c.ask();
        EXPECT_FALSE(got.success);
        EXPECT_NE(got.message.find(source), std::string::npos) << got.message;
        EXPECT_NE(got.message.find("/proc is not mounted"), std::string::npos) << got.message;
        EXPECT_EQ(got.message.find("does not exist"), std::string::npos) << got.message;
    }
    EXPECT_EQ(readFile(source), "photo");
    EXPECT_EQ(statusOf(source).st_mode, mode);
    EXPECT_FALSE(pathExists(clone));
}

// What these tests compare is the status of a path that is there: a path
// that is not fails the test, which names it and the reason.
TEST(HelperTestStatus, APathThatIsNotThereFailsTheTest)
{
    TempFolder folder{"geminor-status"};
    static std::string missing;
    missing = folder / "gone";
    EXPECT_NONFATAL_FAILURE(statusOf(missing), missing + ": No such file or directory");
}
