#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

using geminor::app::AppDelegate;
using geminor::testing::ScopedEnvironment;
using geminor::testing::TempFolder;
using Outcome = AppDelegate::InstanceClaim::Outcome;

namespace geminor::test {

namespace {

using geminor::testing::nobody;
constexpr int answerTimeoutMs = 400;

// A listening socket at `path` that nobody ever accepts on: an instance that
// is stopped or too busy to answer. `answers` serves it instead: each
// connection gets "ok" to its request.
class InstanceStandIn {
public:
    InstanceStandIn(const std::string& path, bool answers)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
        if (answers && bound_) {
            server_ = std::thread([this] {
                while (true) {
                    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (connection < 0)
                        return;
                    char request[16] = {};
                    if (::read(connection, request, sizeof request - 1) > 0)
                        (void)::write(connection, "ok\n", 3);
                    ::close(connection);
                }
            });
        }
    }
    ~InstanceStandIn()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (server_.joinable())
            server_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::thread server_;
};

// A socket file that nobody listens on: left behind by an instance that did
// not end cleanly.
void leaveStaleSocket(const std::string& path)
{
    InstanceStandIn gone(path, false);
}

std::optional<ino_t> inodeAt(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_ino;
}

// Claims on a worker while the event loop runs here, so that an instance of
// this process can answer.
AppDelegate::InstanceClaim claimWhileServing(const QString& path)
{
    auto claim = std::async(std::launch::async, [path] { return AppDelegate::claimInstance(path, answerTimeoutMs); });
    EXPECT_TRUE(waitFor([&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, geminor::testing::kPatience));
    return claim.get();
}

}  // namespace

// A later start never takes the place of an instance that is alive: one that
// accepts the connection is alive even when it never answers, and one that
// holds the claim is alive even before it listens. Only a socket nobody
// listens on is replaced.
TEST(SingleInstance, ALiveInstanceKeepsItsPlaceAndOnlyAStaleSocketIsReplaced)
{
    struct Case {
        const char* name;
        bool firstHoldsTheClaim;
        enum { nothing, stale, silent, answering } socket;
        Outcome outcome;
    };
    for (const auto& c : {
             Case{"no instance", false, Case::nothing, Outcome::claimed},
             Case{"a socket left behind", false, Case::stale, Outcome::claimed},
             Case{"an instance that never answers", true, Case::silent, Outcome::unanswered},
             Case{"a listener that never answers, without the claim", false, Case::silent, Outcome::unanswered},
             Case{"an instance still starting", true, Case::nothing, Outcome::unanswered},
             Case{"an instance that answers", true, Case::answering, Outcome::handedOver},
         }) {
        SCOPED_TRACE(c.name);
        TempFolder folder("geminor-instance");
        const std::string path = folder / "app.norvale.geminor.instance";
        const auto socketPath = QString::fromStdString(path);
        std::optional<AppDelegate::InstanceClaim> first;
        if (c.firstHoldsTheClaim) {
            first.emplace(AppDelegate::claimInstance(socketPath, answerTimeoutMs));
            ASSERT_EQ(first->outcome(), Outcome::claimed);
        }
        std::optional<InstanceStandIn> instance;
        if (c.socket == Case::stale)
            leaveStaleSocket(path);
        if (c.socket == Case::silent || c.socket == Case::answering) {
            instance.emplace(path, c.socket == Case::answering);
            ASSERT_TRUE(instance->bound());
        }
        const auto before = inodeAt(path);

        const auto start = std::chrono::steady_clock::now();
        auto claim = AppDelegate::claimInstance(socketPath, answerTimeoutMs);
        EXPECT_EQ(claim.outcome(), c.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        if (claim.anotherInstanceRuns()) {
            EXPECT_EQ(inodeAt(path), before) << "the running instance's socket stays";
            continue;
        }

        // The claimed start listens where the stale socket was and answers
        // the next start, which hands over to it.
        int shows = 0;
        AppDelegate delegate({.showMainWindow = [&shows] { ++shows; }, .quit = {}, .refreshHelperStatus = {}, .clearBadge = {}});
        ASSERT_TRUE(delegate.listenForOtherStarts(claim));
        // The file system may give the new socket the stale one's inode number
        // again: the hand-over below is what shows a live listener there.
        struct stat info;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(claimWhileServing(socketPath).outcome(), Outcome::handedOver);
        EXPECT_TRUE(waitFor([&] { return shows == 1; }));
    }
}

// An instance that is quitting removes its socket before it lets the claim
// go: a start in between waits for the claim and takes it, rather than
// taking the quitting instance for one that does not answer.
TEST(SingleInstance, AStartWhileTheInstanceQuitsTakesTheClaimWhenItIsLetGo)
{
    TempFolder folder("geminor-instance");
    const auto socketPath = QString::fromStdString(folder / "app.norvale.geminor.instance");
    std::optional<AppDelegate::InstanceClaim> quitting(AppDelegate::claimInstance(socketPath, answerTimeoutMs));
    ASSERT_EQ(quitting->outcome(), Outcome::claimed);

    std::thread ends([&quitting] {
        std::this_thread::sleep_for(std::chrono::milliseconds(answerTimeoutMs / 4));
        quitting.reset();
    });
    auto claim = AppDelegate::claimInstance(socketPath, answerTimeoutMs);
    ends.join();
    EXPECT_EQ(claim.outcome(), Outcome::claimed);
    EXPECT_EQ(claim.socketPath(), socketPath);
    // The claim it took is the one at the path, whatever the quitting
    // instance left or removed there: a later start finds it held.
    EXPECT_NE(AppDelegate::claimInstance(socketPath, answerTimeoutMs).outcome(), Outcome::claimed);
}

// Without a runtime folder the socket goes into a folder of the user's own
// in the temporary folder. What another user made there first (the folder,
// a link in its place, or a listener under the old name that answers as an
// instance would) is never used, and does not stop the start.
TEST(SingleInstance, TheTemporaryFolderServesOnlyAFolderOfTheUsersOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making another user's files needs root";
    const auto uid = std::to_string(::getuid());
    const auto* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const std::string userName = account->pw_name;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, const std::string& own)> arrange;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"nothing there yet", [](const std::filesystem::path&, const std::string&) {}, true},
        {"the folder, ours and private", [](const std::filesystem::path&, const std::string& own) {
             ::mkdir(own.c_str(), 0700);
         },
         true},
        {"the folder made by another user",
         [](const std::filesystem::path&, const std::string& own) {
             ::mkdir(own.c_str(), 0700);
             ::chown(own.c_str(), nobody, nobody);
         },
         false},
        {"the folder ours but writable by all", [](const std::filesystem::path&, const std::string& own) {
             ::mkdir(own.c_str(), 0700);
             ::chmod(own.c_str(), 0777);
         },
         false},
        {"a link to a folder of ours",
         [](const std::filesystem::path& temp, const std::string& own) {
             std::filesystem::create_directory(temp / "elsewhere");
             ::chmod((temp / "elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(temp / "elsewhere", own);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp("geminor-tmp");
        ::chmod(temp.path().c_str(), 01777);
        ScopedEnvironment environment;
        environment.set("XDG_RUNTIME_DIR", std::nullopt);
        environment.set("TMPDIR", temp.path().string());
        // The toolkit's own fallback, taken by another user first.
        const auto toolkitFallback = temp.path() / ("runtime-" + userName);
        std::filesystem::create_directory(toolkitFallback);
        ::chown(toolkitFallback.c_str(), nobody, nobody);
        // A listener under the name the socket once had here, owned by
        // another user, answering as an instance would.
        const std::string oldName = temp / ("app.norvale.geminor." + uid + ".instance");
        InstanceStandIn impostor(oldName, true);
        ASSERT_TRUE(impostor.bound());
        ::chown(oldName.c_str(), nobody, nobody);
        const std::string own = temp / ("app.norvale.geminor." + uid);
        c.arrange(temp.path(), own);

        const auto path = AppDelegate::instanceSocketPath();
        if (c.usable) {
            EXPECT_EQ(path.toStdString(), own + "/app.norvale.geminor." + uid + ".instance");
            struct stat info;
            ASSERT_EQ(::lstat(own.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_TRUE(path.isEmpty()) << path.toStdString();
        }
        auto claim = AppDelegate::claimInstance(path, answerTimeoutMs);
        EXPECT_FALSE(claim.anotherInstanceRuns()) << "the start goes on";
        EXPECT_EQ(claim.outcome(), c.usable ? Outcome::claimed : Outcome::unavailable);
        AppDelegate delegate({});
        EXPECT_EQ(delegate.listenForOtherStarts(claim), c.usable);
    }
}

}  // namespace geminor::test
