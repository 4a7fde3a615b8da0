/*
 * Drives the updater from end to end against an HTTPS server the tests fill themselves: a feed and
 * its signature are served, checked, and turned into an offer whose package is then downloaded and
 * verified. The fixture holds the server, keys and download folder, and a table of cases changes
 * one thing at a time to show where each bad input is stopped. Another test runs the asynchronous
 * calls through the main executor, which must be bound and pumped for their callbacks to arrive.
 * The last two need no server and cover settings and version ordering.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/UpdateFeedServer.h"
#include "support/WaitUntil.h"
#include "update/Updater.h"

namespace geminor::update {

namespace {

using testing::HTTPSServer;
using testing::TestCertificate;
using testing::SigningKey;
using testing::TempFolder;
using testing::feedText;
using testing::sha256Hex;

// The error code overload yields an empty range when the folder can't be opened, so a missing
// folder and an empty one both return no names. Directory order is unspecified, so compare the
// result only with lists of at most one name.
std::vector<std::string> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

class UpdaterFeed : public ::testing::Test {
protected:
    // Signatures are checked against the public half of key, so anything signed by otherKey must
    // be refused. The current version 1.3.3 is the baseline that the feeds' versions are compared
    // with.
    UpdaterConfiguration configuration(const std::string& feedURL) const
    {
        UpdaterConfiguration result;
        result.feedURL = feedURL;
        result.publicKey = key.publicKey();
        result.currentVersion = "1.3.3";
        result.downloadFolder = downloads;
        result.certificateAuthorityFile = certificate.certificateFile;
        return result;
    }

    // Declaration order matters: the certificate is made from the folder, the server from the
    // certificate, and the downloads path from the folder. Members are destroyed in reverse, so
    // the folder outlives what was built on it.
    TempFolder folder{"geminor-updates"};
    TestCertificate certificate{folder};
    HTTPSServer server{certificate};
    SigningKey key;
    SigningKey otherKey;
    // Only the path is formed here. The folders below the temporary one are left for the updater
    // to make, which lets the tests check their permissions.
    std::filesystem::path downloads = folder.path() / "cache" / "app.norvale.geminor" / "Updates";
    const std::string package = "a package's bytes, never run";
};

}  // namespace

TEST_F(UpdaterFeed, OffersOnlyAVerifiedNewerVersionAndKeepsOnlyAVerifiedDownload)
{
    const auto good = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex(package));
    server.serve("/geminor.deb", package);

    struct Case {
        const char* name;
        // Run inside the loop, just before the updater is created, so the cases share one server
        // and files served by earlier cases are still there.
        std::function<std::string()> setUp;  // serves the case's files; returns the feed URL
        CheckResult::Status status;
        const char* error;              // part of the check's error
        // Compared exactly and in order, so an extra request fails the case just as a missing one
        // does.
        std::vector<std::string> requests;  // the server's, by path
        // Read only when the status is offered, since the other cases never get as far as a
        // download.
        bool downloads;                 // the offer's download is kept
    };
    const std::vector<Case> cases = {
        {"valid",
         [&] {
             server.serve("/valid.json", good);
             server.serve("/valid.json.sig", key.sign(good));
             return server.url("/valid.json");
         },
         CheckResult::Status::offered, "", {"/valid.json", "/valid.json.sig"}, true},
        {"one feed byte changed",
         [&] {
             auto changed = good;
             // Turns 9.9.9 into 8.9.9, which is still newer than 1.3.3 and the same length, so
             // only the signature made over the original text can fail the check.
             changed[changed.find("9.9.9")] = '8';
             server.serve("/changed.json", changed);
             server.serve("/changed.json.sig", key.sign(good));
             return server.url("/changed.json");
         },
         CheckResult::Status::failed, "signature is not valid", {"/changed.json", "/changed.json.sig"}, false},
        {"other key",
         [&] {
             server.serve("/other.json", good);
             server.serve("/other.json.sig", otherKey.sign(good));
             return server.url("/other.json");
         },
         CheckResult::Status::failed, "signature is not valid", {"/other.json", "/other.json.sig"}, false},
        {"http URL",
         [&] {
             // The feed is served, so a missing file can't explain the failure. No request is
             // expected at all: the address must be refused before anything is fetched.
             server.serve("/valid.json", good);
             return server.plainURL("/valid.json");
         },
         CheckResult::Status::failed, "not https", {}, false},
        {"redirect to http",
         [&] {
             // The first hop is https and is requested, but the plain target must not be, so
             // /moved.json is the only path expected.
             server.redirect("/moved.json", server.plainURL("/valid.json"));
             return server.url("/moved.json");
         },
         CheckResult::Status::failed, "Update check failed", {"/moved.json"}, false},
        {"wrong download digest",
         [&] {
             // The feed is correctly signed and its size is right, so the check still makes an
             // offer. The digest of different bytes can only be found wrong once the package has
             // been downloaded.
             const auto wrong = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex("other bytes"));
             server.serve("/wrong.json", wrong);
             server.serve("/wrong.json.sig", key.sign(wrong));
             return server.url("/wrong.json");
         },
         CheckResult::Status::offered, "", {"/wrong.json", "/wrong.json.sig"}, false},
        {"oversize feed",
         [&] {
             // Signed with the right key, so size alone rejects it. The signature is absent from
             // the expected requests because the check must stop at the oversize feed.
             const auto large = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex(package),
                                         Updater::maxFeedBytes);
             server.serve("/large.json", large);
             server.serve("/large.json.sig", key.sign(large));
             return server.url("/large.json");
         },
         CheckResult::Status::failed, "larger than 65536 bytes", {"/large.json"}, false},
        {"not newer",
         [&] {
             const auto same = feedText("1.3.3", server.url("/geminor.deb"), package.size(), sha256Hex(package));
             server.serve("/same.json", same);
             server.serve("/same.json.sig", key.sign(same));
             return server.url("/same.json");
         },
         CheckResult::Status::upToDate, "", {"/same.json", "/same.json.sig"}, false},
    };
    // Under 022 a folder made with the default mode 0777 would end up 0755, so the 0700 expected
    // below has to be asked for by the updater.
    const testing::ScopedUmask usual(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case downloaded, so the file lists below describe this case
        // alone. The parent folders stay.
        std::filesystem::remove_all(downloads);
        // The server's request list grows across cases. Its length is noted here, and that many
        // entries are dropped from the front later to leave only this case's check.
        const auto before = server.requests().size();
        const auto updater = Updater::create(configuration(c.setUp()));
        testing::LogCapture log;

        const auto result = updater->checkNow();
        EXPECT_EQ(result.status, c.status) << result.error;
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        auto requests = server.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(requests, c.requests);
        // A failed check must also reach the log, with the same text the caller gets.
        if (c.status == CheckResult::Status::failed) {
            EXPECT_TRUE(log.contains("ERROR", result.error));
        }
        if (c.status != CheckResult::Status::offered) {
            EXPECT_FALSE(result.offer.has_value());
            continue;
        }
        // An ASSERT leaves the whole test, not just this case, which is needed because the offer
        // is dereferenced next.
        ASSERT_TRUE(result.offer.has_value());
        EXPECT_EQ(result.offer->version, "9.9.9");
        EXPECT_EQ(result.offer->url, server.url("/geminor.deb"));

        const auto download = updater->downloadNow(*result.offer);
        struct stat info {};
        // The downloads folder and the ones made above it are the user's
        // alone, as the XDG rules ask, under a usual umask too.
        for (const auto& made : {downloads, downloads.parent_path(), folder.path() / "cache"}) {
            ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
            // The mask drops the file type bits and keeps the permission and special bits: a mode
            // of 040700 becomes 0700.
            EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
        }
        if (c.downloads) {
            ASSERT_TRUE(download.file.has_value()) << download.error;
            // The name is built from the offered version, not from the URL, whose last part is
            // geminor.deb.
            EXPECT_EQ(*download.file, downloads / "Geminor-9.9.9.deb");
            EXPECT_EQ(testing::readFile(download.file->string()), package);
            // Exactly one entry, so no partial or temporary file may remain beside the package.
            EXPECT_EQ(filesIn(downloads), std::vector<std::string>{"Geminor-9.9.9.deb"});
            ASSERT_EQ(::stat(download.file->c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0111, 0u);  // never made runnable
        } else {
            // The folder was found by stat above, so an empty list here means the file is gone
            // while its folder remains.
            EXPECT_FALSE(download.file.has_value());
            EXPECT_TRUE(filesIn(downloads).empty());
            EXPECT_TRUE(log.contains("ERROR", "Update download deleted: " + server.url("/geminor.deb")));
        }
    }
}

TEST_F(UpdaterFeed, ADownloadLargerThanDeclaredIsCutOffAndDeleted)
{
    server.serve("/geminor.deb", package);
    // The package is 28 bytes and 27 are declared. The digest matches the full package, so only
    // the length can cause the refusal.
    const UpdateOffer offer{"9.9.9", server.url("/geminor.deb"), package.size() - 1, sha256Hex(package)};
    testing::LogCapture log;
    // The offer is handed over directly without a check, so the feed URL is only there to complete
    // the configuration and nothing is served for it.
    const auto download = Updater::create(configuration(server.url("/feed.json")))->downloadNow(offer);
    EXPECT_FALSE(download.file.has_value());
    EXPECT_TRUE(filesIn(downloads).empty());
    EXPECT_TRUE(log.contains("ERROR", "larger than the declared"));
}

TEST_F(UpdaterFeed, ACheckHandsTheOfferToThePresenterOnTheMainExecutor)
{
    const auto good = feedText("10.0", server.url("/geminor.deb"), package.size(), sha256Hex(package));
    server.serve("/feed.json", good);
    server.serve("/feed.json.sig", key.sign(good));
    server.serve("/geminor.deb", package);
    auto& main = platform::MainExecutor::shared();
    // Binds the executor to the test's own thread, so the callbacks run while this thread pumps
    // it.
    main.bindToCurrentThread();
    const auto updater = Updater::create(configuration(server.url("/feed.json")));
    std::vector<UpdateOffer> presented;
    std::vector<bool> canCheck;
    updater->presenter = [&](const UpdateOffer& offer) { presented.push_back(offer); };
    updater->canCheckChanged = [&](bool value) { canCheck.push_back(value); };
    ASSERT_TRUE(updater->canCheckForUpdates());

    std::optional<CheckResult> result;
    updater->check([&](const CheckResult& done) { result = done; });
    // The updater must count as busy as soon as check returns, before anything has been pumped.
    EXPECT_FALSE(updater->canCheckForUpdates());
    // Made while the first check is running, this call must be dropped without its callback ever
    // being run.
    updater->check([](const CheckResult&) { ADD_FAILURE() << "a second check while one runs"; });
    ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }, testing::kPatience));
    EXPECT_EQ(result->status, CheckResult::Status::offered);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].version, "10.0");
    EXPECT_TRUE(updater->canCheckForUpdates());
    // The last canCheckChanged call may still be queued when the pump stops, so the queue is
    // drained before comparing. One false and one true also show that the dropped check sent no
    // notice.
    main.runPending();
    EXPECT_EQ(canCheck, (std::vector<bool>{false, true}));

    std::optional<DownloadResult> download;
    std::uint64_t lastProgress = 0;
    updater->download(presented[0], [&](std::uint64_t received, std::uint64_t) { lastProgress = received; },
                      [&](const DownloadResult& done) { download = done; });
    ASSERT_TRUE(main.pumpUntil([&] { return download.has_value(); }, testing::kPatience));
    ASSERT_TRUE(download->file.has_value()) << download->error;
    EXPECT_EQ(download->file->filename(), "Geminor-10.0.deb");
    // The final progress report must reach the full size, not stop at an earlier chunk.
    EXPECT_EQ(lastProgress, package.size());
}

TEST(Updater, WithoutAFeedOrKeyItNeverChecks)
{
    TempFolder folder;
    platform::UserDefaults defaults(folder.path() / "defaults.json");
    const auto configured = Updater::configurationFrom(defaults);
    EXPECT_TRUE(configured.feedURL.empty());  // the test build sets no feed
    const auto updater = Updater::create(configured);
    EXPECT_FALSE(updater->isConfigured());
    EXPECT_FALSE(updater->canCheckForUpdates());
    // Without a configuration the synchronous check reports failure through its status.
    EXPECT_EQ(updater->checkNow().status, CheckResult::Status::failed);

    // The settings are read anew on each call, so a feed URL stored now appears in the next
    // configuration.
    defaults.set(Updater::feedURLKey, "https://updates.example/feed.json");
    EXPECT_EQ(Updater::configurationFrom(defaults).feedURL, "https://updates.example/feed.json");

    EXPECT_FALSE(Updater::automaticallyChecks(defaults));
    EXPECT_FALSE(Updater::automaticallyDownloads(defaults));
    // The two settings are independent: turning on checks must leave downloads off.
    Updater::setAutomaticallyChecks(defaults, true);
    EXPECT_TRUE(Updater::automaticallyChecks(defaults));
    EXPECT_FALSE(Updater::automaticallyDownloads(defaults));
}

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.3 equals
// 1.3.0. A malformed version gives no order at all, which differs from 0 for equal. The
// twenty-digit case is beyond 64 bits and must still rank above 1 instead of wrapping or being
// rejected.
TEST(Updater, ComparesDottedVersions)
{
    const struct {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.3.3", "1.3.3", 0},  {"1.3", "1.3.0", 0},     {"1.10", "1.9", 1},    {"1.3.3", "1.3.10", -1},
        {"2", "1.99.99", 1},    {"01.2", "1.2", 0},      {"1.2.3a", "1.2", {}}, {"1..2", "1.2", {}},
        {"", "1", {}},          {"1.2.", "1.2", {}},     {"-1", "1", {}},       {"99999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.order);
    }
}

}  // namespace geminor::update
