#pragma once

// Checks a signed update feed and downloads what it offers, without Qt, for
// the application's update manager to wrap.
//
// The feed is a JSON object {version, url, size, sha256} of at most 64 KiB,
// fetched over HTTPS only (libcurl limited to https for the request and its
// redirects, peer and host verified), with a detached Ed25519 signature over
// its exact bytes at the feed URL + ".sig" (64 raw bytes), checked against a
// compiled-in public key. A version of digits and dots newer than the running
// one is offered. A download streams into a private folder of the cache
// (0700 $XDG_CACHE_HOME/app.norvale.geminor/Updates), hashed while written,
// and gets its final name only when its size and SHA-256 match the feed;
// otherwise it is deleted. Nothing downloaded is ever run or installed: the
// user hands the file to the package manager.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace geminor::platform {
class UserDefaults;
}

namespace geminor::update {

struct UpdateOffer {
    std::string version;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
    bool operator==(const UpdateOffer&) const = default;
};

struct CheckResult {
    enum class Status { offered, upToDate, failed };
    Status status = Status::failed;
    std::optional<UpdateOffer> offer;  // with offered
    std::string error;                 // with failed
};

struct DownloadResult {
    std::optional<std::filesystem::path> file;  // the verified download
    std::string error;
};

struct UpdaterConfiguration {
    std::string feedURL;                    // empty: no updates
    std::vector<std::uint8_t> publicKey;    // raw Ed25519 key, 32 bytes
    std::string currentVersion;
    std::filesystem::path downloadFolder;   // empty: the cache's Updates folder
    std::string certificateAuthorityFile;   // empty: the system's store
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static constexpr std::uint64_t maxFeedBytes = 64 * 1024;
    static constexpr std::uint64_t maxSignatureBytes = 1024;
    static constexpr const char* feedURLKey = "app.norvale.geminor.updateFeedURL";
    static constexpr const char* automaticChecksKey = "app.norvale.geminor.automaticallyChecksForUpdates";
    static constexpr const char* automaticDownloadsKey = "app.norvale.geminor.automaticallyDownloadsUpdates";

    // The feed URL of the user default feedURLKey, else the build's; the
    // build's public key and the application's version. Without a feed URL
    // or a key the updater is the null one: it never checks.
    static UpdaterConfiguration configurationFrom(platform::UserDefaults& defaults);
    // $XDG_CACHE_HOME/app.norvale.geminor/Updates
    static std::filesystem::path defaultDownloadFolder();

    static std::shared_ptr<Updater> create(UpdaterConfiguration configuration);

    // Handed every offer of a check, on the main executor; the application
    // asks the user from it.
    std::function<void(const UpdateOffer&)> presenter;
    // Called on the main executor whenever canCheckForUpdates() changes.
    std::function<void(bool)> canCheckChanged;

    // True when a feed is configured and no check is running.
    bool canCheckForUpdates() const;
    bool isConfigured() const;

    // Checks on a queue of the updater's; `completion` (and the presenter,
    // first, when something is offered) run on the main executor. Does
    // nothing while a check runs or without a feed.
    void check(std::function<void(const CheckResult&)> completion);
    // Downloads on that queue; `progress` (bytes so far, declared size) and
    // `completion` run on the main executor.
    void download(UpdateOffer offer, std::function<void(std::uint64_t, std::uint64_t)> progress,
                  std::function<void(const DownloadResult&)> completion);

    // The same work, on the calling thread (a worker's; tests).
    CheckResult checkNow();
    DownloadResult downloadNow(const UpdateOffer& offer,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

    // The two stored settings, off until the user turns them on.
    static bool automaticallyChecks(platform::UserDefaults& defaults);
    static void setAutomaticallyChecks(platform::UserDefaults& defaults, bool on);
    static bool automaticallyDownloads(platform::UserDefaults& defaults);
    static void setAutomaticallyDownloads(platform::UserDefaults& defaults, bool on);

    // Dotted versions of digits: negative, zero or positive as `a` is older,
    // equal or newer than `b` (missing parts count as 0); nullopt when
    // either is not digits and dots.
    static std::optional<int> compareVersions(const std::string& a, const std::string& b);

private:
    explicit Updater(UpdaterConfiguration configuration);
    void setChecking(bool checking);

    UpdaterConfiguration configuration_;
    std::atomic<bool> checking_{false};
    platform::SerialQueue queue_{"app.norvale.geminor.updates"};
};

}  // namespace geminor::update
