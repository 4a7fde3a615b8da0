// The helper as an attacker on this machine meets it: clients of other users,
// paths with ".." and planted links, a folder swapped for a link while it is
// deleted, and connections that try to exhaust it. The real daemon runs as
// root; its clients are the probe, run as the test's own users.

#include "HelperDaemon.h"

#include "support/WaitUntil.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

using namespace geminor::protocol;
using namespace geminor::testing;
using geminor::platform::Date;
using geminor::platform::HelperTransport::CallStatus;

namespace {

// Sends requests to a running daemon under chosen user IDs, then checks both the reply and the
// real files on disk. The HelperAuthorisation tests share one daemon, started once for the suite,
// while SetUp builds a fresh pair of folders for each test, one owned by root and one by the
// member. Calls made through as() use the probe; the deletion race calls the daemon from this
// process instead. The HelperResources tests start daemons of their own, because they measure its
// memory or change its limits.
class HelperAuthorisation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        HelperDaemonOptions options;
        options.withTestUsers = true;
        // The probe makes the calls under other user IDs, and this binary is listed because the
        // deletion race calls the daemon directly.
        options.allowed = {GEMINOR_HELPER_PROBE, thisExecutable()};
        daemon_ = new HelperDaemon(options);
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override
    {
        // A daemon that did not start shows up here, and the failed ASSERT keeps the test body
        // from running.
        ASSERT_TRUE(daemon_->started()) << daemon_->diagnostics();
        ::chmod(files_.path().c_str(), 0755);
        // A folder of root's that nobody else may change, and the member's own.
        rootOnly_ = files_ / "root-only";
        // Writing this file also creates the root-only folder, which nothing else here does. The
        // victim stays readable to others while the secret gets mode 0600, so a member can read
        // the secret through the helper alone.
        writeFile(rootOnly_ + "/victim", "root's");
        writeFile(rootOnly_ + "/secret", "root's secret");
        ::chmod((rootOnly_ + "/secret").c_str(), 0600);
        mine_ = files_ / "mine";
        std::filesystem::create_directory(mine_);
        ::chown(mine_.c_str(), TestUsers::member, TestUsers::member);
    }

    // The request's type decides the reply's type. The result holds the call's status and an
    // optional reply, which is empty when the helper refused the caller.
    template <class Request>
    static auto as(uid_t uid, const Request& request)
    {
        return callAs(uid, daemon_->socket(), request);
    }

    // A file of the member's, in the member's folder.
    std::string memberFile(const std::string& name, const std::string& contents = "mine")
    {
        std::string path = mine_ + "/" + name;
        writeFile(path, contents);
        ::chown(path.c_str(), TestUsers::member, TestUsers::member);
        return path;
    }
    // The owner is changed with lchown, which acts on the link itself. Plain chown would follow it
    // and hand root's file to the member before the test began.
    std::string plant(const std::string& name, const std::string& target)
    {
        std::string path = mine_ + "/" + name;
        std::filesystem::create_symlink(target, path);
        ::lchown(path.c_str(), TestUsers::member, TestUsers::member);
        return path;
    }

    // Static, so that it outlives the fixture object, which the test framework creates anew for
    // each test.
    static HelperDaemon* daemon_;
    TempFolder files_{"geminor-helperauth"};
    std::string rootOnly_;
    std::string mine_;
};

HelperDaemon* HelperAuthorisation::daemon_ = nullptr;

}  // namespace

TEST_F(HelperAuthorisation, EveryOperationIsRefusedToUsersOutsideTheAllowedGroups)
{
    std::string target = rootOnly_ + "/victim";
    std::string made = files_ / "made";
    // Generic, because each request is a type of its own. Every request is tried as two users,
    // which makes 48 calls for the 24 operations.
    auto expectRefused = [&](const auto& request) {
        for (uid_t uid : {TestUsers::outsider, kNobody}) {
            SCOPED_TRACE(uid);
            auto result = as(uid, request);
            // The refusal is in the call's status and not in a reply with success set to false, so
            // it applies to the caller whatever the operation.
            EXPECT_EQ(result.status, CallStatus::notAuthorised) << result.detail;
            EXPECT_FALSE(result.reply);
        }
    };
    // One request of each of the 24 operations.
    std::apply([&](const auto&... request) { (expectRefused(request), ...); },
               std::make_tuple(TestHelperConnectionRequest{}, GetHelperVersionRequest{},
                               InitializeHelperForUserRequest{std::string(files_.path())},
                               CreateDirectoryRequest{made}, RenameFileRequest{target, made},
                               DeleteFileRequest{target}, ReadFileDataRequest{rootOnly_ + "/secret", 0, 100},
                               EnumerateDirectoryRequest{rootOnly_, {}}, ListDirectoryContentsRequest{rootOnly_},
                               GenerateContentHashRequest{target, 6, 3}, CalculateFullMD5Request{target},
                               CalculateFullSHA256Request{target}, GetFileSizeRequest{target},
                               CheckFilesExistRequest{{target}}, GetStatInfoRequest{target},
                               GetExtendedAttributesRequest{target}, SetOwnershipRequest{target, TestUsers::outsider, 0},
                               SetPermissionsRequest{target, 0777}, CreateSymbolicLinkRequest{made, target},
                               CloneFileRequest{target, made},
                               SetFileAttributesRequest{target, {{"modificationDate", Date(1)}}},
                               SetExtendedAttributesRequest{target, {{"user.x", {1}}}},
                               GetPhysicalBlockOffsetRequest{target}, GetVolumeInfoRequest{target}));
    // A new operation breaks the build here, a reminder to add its request to the list above; the
    // assertion does not count the list itself.
    static_assert(helperOperationCount == 24);
    // All the calls above aimed at this one file or at "made", so a single request that was
    // carried out would show in its contents, owner or mode, or as a new entry.
    EXPECT_EQ(readFile(target), "root's");
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
    auto status = statusOf(target);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(HelperAuthorisation, AMemberIsServedAsAnAdministratorWouldBe)
{
    // What an administrator could do anyway: read root's files, make folders
    // in root's folders, change owners of plain files.
    auto read = as(TestUsers::member, ReadFileDataRequest{rootOnly_ + "/secret", 0, 100});
    ASSERT_TRUE(read.reply) << read.detail;
    EXPECT_TRUE(read.reply->success) << read.reply->errorMessage;
    EXPECT_EQ(std::string(read.reply->data.begin(), read.reply->data.end()), "root's secret");

    auto made = as(TestUsers::member, CreateDirectoryRequest{rootOnly_ + "/new"});
    ASSERT_TRUE(made.reply);
    EXPECT_TRUE(made.reply->success) << made.reply->errorMessage;

    std::string file = memberFile("owned");
    // The new owner is a third user, so the check below cannot pass on the ownership that
    // memberFile had already set.
    auto owner = as(TestUsers::member, SetOwnershipRequest{file, TestUsers::outsider, TestUsers::outsider});
    ASSERT_TRUE(owner.reply);
    EXPECT_TRUE(owner.reply->success) << owner.reply->errorMessage;
    EXPECT_EQ(statusOf(file).st_uid, TestUsers::outsider);
}

// Each case is a request that root could carry out, made by a member the helper does serve. What
// must stop it is the path or the value, and the message shows which check did.
TEST_F(HelperAuthorisation, AMemberCannotReachRootsFilesThroughDotsOrPlantedLinks)
{
    std::string victim = rootOnly_ + "/victim";
    std::string secret = rootOnly_ + "/secret";
    // This resolves to the victim through real folders, with no link involved, so the refusal has
    // to come from the ".." itself.
    std::string dots = mine_ + "/../root-only/victim";
    std::string hop = plant("hop", rootOnly_);  // a link in the middle of a path
    std::string last = plant("last", victim);    // a link as the last component
    std::string lastSecret = plant("last-secret", secret);
    std::string fifo = mine_ + "/fifo";
    // Neither file, folder nor link, for the case that tries to change the owner of another kind
    // of entry.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string file = memberFile("plain");

    // A missing reply is recorded as a failure and replaced by a default one, so the caller can
    // read its fields without checking the optional.
    auto status = [&](const auto& request) {
        auto result = as(TestUsers::member, request);
        EXPECT_EQ(result.status, CallStatus::replied) << result.detail;
        return result.reply.value_or(typename std::decay_t<decltype(request)>::Reply{});
    };
    // Reduces the different reply types to one pair, which lets the table hold every case in the
    // same std::function type.
    auto outcome = [&](const auto& request) {
        auto reply = status(request);
        return std::pair{reply.success, reply.errorMessage};
    };
    struct Case {
        std::string what;
        // Run later, in the loop, so that a failure is reported under the case's name. The cases
        // share their files, and the mode cases need "plain" to have stayed where it was when the
        // rename before them was refused.
        std::function<std::pair<bool, std::string>()> run;
        std::string message;  // the start of the refusal
    } cases[] = {
        {"delete through \"..\"", [&] { return outcome(DeleteFileRequest{dots}); },
         "Refused path " + dots},
        {"delete through a link in the middle",
         [&] { return outcome(DeleteFileRequest{hop + "/victim"}); },
         "Cannot reach " + hop + "/victim: a symbolic link"},
        {"rename out through a link in the middle",
         [&] { return outcome(RenameFileRequest{hop + "/victim", mine_ + "/taken"}); },
         "Cannot reach " + hop + "/victim: a symbolic link"},
        {"rename into a folder through a link",
         [&] { return outcome(RenameFileRequest{file, hop + "/planted"}); },
         "Cannot reach " + hop + "/planted: a symbolic link"},
        {"make a folder through a link",
         [&] { return outcome(CreateDirectoryRequest{hop + "/made"}); },
         "Cannot create the folder " + hop + "/made: a symbolic link"},
        {"link into a folder through a link",
         [&] { return outcome(CreateSymbolicLinkRequest{hop + "/planted", "/x"}); },
         "Cannot reach " + hop + "/planted: a symbolic link"},
        {"read through a link in the middle",
         [&] { return outcome(ReadFileDataRequest{hop + "/secret", 0, 100}); },
         "Cannot open file for reading"},
        {"read through a final link",
         [&] { return outcome(ReadFileDataRequest{lastSecret, 0, 100}); },
         "Cannot open file for reading"},
        {"hash through a final link",
         [&] { return outcome(CalculateFullMD5Request{lastSecret}); },
         "Failed to calculate MD5"},
        {"clone through a final link",
         [&] { return outcome(CloneFileRequest{lastSecret, mine_ + "/copy"}); },
         "Source file does not exist"},
        {"chmod of a final link",
         [&] { return outcome(SetPermissionsRequest{last, 0666}); },
         "Refused: " + last + " is a symbolic link"},
        {"xattr of a final link",
         [&] { return outcome(SetExtendedAttributesRequest{last, {{"user.x", {1}}}}); },
         "Refused: " + last + " is a symbolic link"},
        {"set-user-ID bit",
         [&] { return outcome(SetPermissionsRequest{file, 04755}); },
         "Refused: set-user-ID"},
        {"set-group-ID bit",
         [&] { return outcome(SetPermissionsRequest{file, 02755}); },
         "Refused: set-user-ID"},
        {"sticky bit",
         [&] { return outcome(SetPermissionsRequest{file, 01777}); },
         "Refused: set-user-ID"},
        {"owner of a fifo",
         [&] { return outcome(SetOwnershipRequest{fifo, 0, 0}); },
         "Refused: " + fifo + " is not a regular file, folder or symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [success, message] = c.run();
        EXPECT_FALSE(success);
        // rfind with position 0 matches at the start only, so this is a prefix test. The three
        // special mode bits share the prefix "Refused: set-user-ID", though one of them is the
        // sticky bit.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }

    // Changes of a final link's owner and time land on the link itself.
    auto owner = status(SetOwnershipRequest{last, TestUsers::outsider, TestUsers::outsider});
    EXPECT_TRUE(owner.success) << owner.errorMessage;
    // The status read here is the link's own; the victim behind it must still belong to user 0, as
    // checked below.
    EXPECT_EQ(statusOf(last).st_uid, TestUsers::outsider);
    auto dated = status(SetFileAttributesRequest{last, {{"modificationDate", Date(1'000'000)}}});
    EXPECT_TRUE(dated.success) << dated.errorMessage;
    EXPECT_EQ(statusOf(last).st_mtim.tv_sec, 1'000'000);

    // Root's files are as they were.
    EXPECT_EQ(readFile(victim), "root's");
    auto victimStatus = statusOf(victim);
    EXPECT_EQ(victimStatus.st_uid, 0u);
    EXPECT_EQ(victimStatus.st_mode & 07777, 0644u);
    // The other half of the date check: had the request followed the link, this time would be
    // 1,000,000 as well.
    EXPECT_NE(victimStatus.st_mtim.tv_sec, 1'000'000);
    char value[4];
    // The value that was refused is one byte and would fit the buffer, so a negative result here
    // does not come from a buffer that is too small.
    EXPECT_LT(::getxattr(victim.c_str(), "user.x", value, sizeof value), 0);
    EXPECT_FALSE(std::filesystem::exists(rootOnly_ + "/made"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rootOnly_ + "/planted")));
    EXPECT_FALSE(std::filesystem::exists(mine_ + "/copy"));
    // Shows that none of the three mode changes took effect, and that the file is still at its old
    // path after the refused rename.
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0644u);
}

TEST_F(HelperAuthorisation, AFolderSwappedForALinkWhileItIsDeletedLeavesEverythingElseAlone)
{
    // The attacker exchanges its folder with a link to root's folder as fast
    // as it can while the helper deletes the folder.
    std::string guarded = files_ / "guarded";
    // Forty files and a subfolder give the deletion many steps between which an exchange can fall.
    // The member's tree uses the same names, so a deletion that strayed through the link would
    // find matching files here.
    for (int i = 0; i < 40; ++i)
        writeFile(guarded + "/f" + std::to_string(i), "keep");
    writeFile(guarded + "/sub/deep", "keep");
    int rounds = 0;
    // Where the exchange falls is a matter of timing, so one clean round proves little.
    for (int round = 0; round < 30; ++round) {
        std::string tree = mine_ + "/tree";
        std::string link = mine_ + "/link";
        // Built anew in every round, since the deletion and the cleanup leave neither name behind.
        for (int i = 0; i < 40; ++i)
            writeFile(tree + "/f" + std::to_string(i), "mine");
        writeFile(tree + "/sub/deep", "mine");
        std::filesystem::create_symlink(guarded, link);

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // The open folder serves as the base for both names, so each exchange looks up just
            // "tree" and "link".
            int folder = ::open(mine_.c_str(), O_PATH | O_DIRECTORY);
            // Exchanging swaps both names in one step, leaving no moment when either is absent; a
            // plain rename could not put a link over a folder. Once the helper has removed one of
            // them the call simply fails and is tried again. Relaxed order is enough, as the flag
            // guards no other data.
            while (!stop.load(std::memory_order_relaxed))
                ::renameat2(folder, "tree", folder, "link", RENAME_EXCHANGE);
            ::close(folder);
        });
        auto deleted = daemon_->call(DeleteFileRequest{tree}, 30);
        // The thread is stopped and joined before the first ASSERT, because returning from the
        // test with it still joinable would end the process.
        stop = true;
        swapper.join();
        // Only the arrival of a reply is required. Whether the deletion succeeded depends on what
        // stood at the name at that moment, so its success is not checked.
        ASSERT_EQ(deleted.status, CallStatus::replied) << deleted.detail;
        ++rounds;
        // Either name may now hold the folder, the link or nothing. remove_all removes a link
        // without following it and accepts a missing path, so the cleanup cannot touch the guarded
        // folder itself.
        std::filesystem::remove_all(tree);
        std::filesystem::remove_all(link);
        // Checked in every round, so that a loss is reported with the round in which it happened.
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(readFile(guarded + "/f" + std::to_string(i)), "keep") << "round " << round;
        ASSERT_EQ(readFile(guarded + "/sub/deep"), "keep") << "round " << round;
    }
    EXPECT_EQ(rounds, 30);
}

namespace {

// Sends a message's length as eight bytes, lowest first: 15 << 20 is 0xF00000 and goes out as 00
// 00 F0 00 00 00 00 00. MSG_NOSIGNAL turns a closed connection into an error instead of a signal
// that would end the test.
void announce(int fd, std::uint64_t length)
{
    std::uint8_t header[8];
    for (int i = 0; i < 8; ++i)
        header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    [[maybe_unused]] ssize_t sent = ::send(fd, header, sizeof header, MSG_NOSIGNAL);
}

}  // namespace

TEST(HelperResources, AnnouncedLengthsCostNothingUntilTheirBytesArrive)
{
    HelperDaemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    // A first request is served before measuring, so that memory the daemon takes on first use
    // counts as idle and not as growth.
    ASSERT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    std::int64_t idle = processKiB(daemon.pid(), "VmRSS");
    ASSERT_GT(idle, 0);

    // Far over the limit: closed at once. Under it, but only a few bytes
    // sent: the connection waits holding only what came.
    std::vector<int> sockets;
    // Two lengths of 2 GiB and two of 15 MiB. Filling buffers for the smaller pair alone would add
    // 30,720 KiB, well over the 8,192 KiB allowed below.
    for (std::uint64_t length : {std::uint64_t(1) << 31, std::uint64_t(1) << 31, std::uint64_t(15) << 20,
                                 std::uint64_t(15) << 20}) {
        int fd = connectRaw(daemon.socket());
        ASSERT_GE(fd, 0);
        announce(fd, length);
        char some[1024] = {};
        // The daemon may already have closed the connection over the announced length, so a failed
        // send is expected and its result is not used.
        [[maybe_unused]] ssize_t sent = ::send(fd, some, sizeof some, MSG_NOSIGNAL);
        sockets.push_back(fd);
    }
    // Gives the daemon time to read the headers; measured at once, its memory might not yet show
    // what they cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    EXPECT_LT(processKiB(daemon.pid(), "VmRSS") - idle, 8 * 1024) << "idle " << idle << " KiB";
    // Closed after the measurement, since the memory in question is what the daemon holds while
    // the connections are open.
    for (int fd : sockets)
        ::close(fd);
}

TEST(HelperResources, IdleConnectionsBeyondTheCapDoNotStopANewPeer)
{
    HelperDaemonOptions options;
    // Ten idle connections against a cap of four leave six beyond it, and the ping comes behind
    // them all.
    options.maximumConnections = 4;
    options.requestTimeoutSeconds = 1;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        int fd = connectRaw(daemon.socket());
        ASSERT_GE(fd, 0);
        // The descriptors stay open until the ping has been answered. Closing them sooner would
        // free their places without the daemon's time-out having to act.
        idle.push_back(fd);
    }
    // Served once the idle ones time out, one after another: some ten
    // seconds, given many times over.
    auto ping = daemon.call(TestHelperConnectionRequest{}, 120);
    EXPECT_EQ(ping.status, CallStatus::replied) << ping.detail;
    for (int fd : idle)
        ::close(fd);
}
