/*
 * Fetches a signed feed over HTTPS, decides whether it offers a newer version, and downloads that
 * version into a private folder. checkNow takes the feed from fetch, verifies its signature,
 * parses it and compares versions; downloadNow streams the package to a temporary file and renames
 * it only after size and digest match. Both block the calling thread, so check and download run
 * them on the updater's queue and post results to the main executor. The flag checking_ is raised
 * by check before the work is queued and lowered before the result is posted; downloads don't
 * touch it.
 */
#include "update/Updater.h"
#include "platform/HttpsTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "GeminorVersion.h"
#include "foundation/LogManager.h"
#include "platform/Digest.h"
#include "platform/FileManager.h"
#include "platform/HexText.h"
#include "platform/MainExecutor.h"
#include "platform/SystemLocations.h"
#include "platform/UserDefaults.h"

#ifndef GEMINOR_UPDATE_FEED_URL
#define GEMINOR_UPDATE_FEED_URL ""
#endif
#ifndef GEMINOR_UPDATE_PUBLIC_KEY
#define GEMINOR_UPDATE_PUBLIC_KEY ""
#endif

namespace geminor::update {

namespace {

// Raw key and signature lengths in bytes. Both are compared exactly, so a hex or otherwise encoded
// signature doesn't pass.
constexpr std::size_t ed25519KeyBytes = 32;
constexpr std::size_t ed25519SignatureBytes = 64;
// Limits the connection phase only. There is no limit on the whole transfer, so a large package on
// a slow but moving link can finish.
constexpr long connectTimeoutSeconds = 30;
constexpr long lowSpeedSeconds = 60;  // a transfer slower than 1 byte/s for this long ends

bool isHTTPS(const std::string& url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

// Decodes two hex digits to a byte, in either case: "0aFF" gives 10 and 255. Empty text gives an
// empty vector, not nullopt, so callers must check the length as well.
std::optional<std::vector<std::uint8_t>> fromHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Both digits are tested first because std::stoi would accept a sign or leading space, and
        // would throw on text with no digits.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One HTTPS transfer. `sink` takes each chunk and returns false to abort it.
struct Transfer {
    // Held by reference, so the configuration must outlive the transfer.
    const UpdaterConfiguration& configuration;
    std::function<bool(const char*, std::size_t)> sink;
    std::uint64_t maxBytes;
    std::string oversize;  // the error when the body passes maxBytes
    // A sink may set this before it aborts. run then keeps that text, since it says more than
    // curl's own write error.
    std::string error;

    // Static because libcurl calls it through a C function pointer; the object comes back as the
    // context given in CURLOPT_WRITEDATA. Returning fewer bytes than were delivered makes libcurl
    // end the transfer, which is how a sink's false stops it.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const std::size_t bytes = size * count;
        return transfer->sink(data, bytes) ? bytes : 0;
    }

    // Performs the request on the calling thread and feeds the body to sink. A false result can
    // come after some chunks were already delivered, so callers must discard what the sink stored.
    bool run(const std::string& url)
    {
        if (!isHTTPS(url)) {
            error = "not an https URL";
            return false;
        }
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            error = "cannot start a transfer";
            return false;
        }
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        platform::restrictToVerifiedHttps(curl, configuration.certificateAuthorityFile);
        // Turns an HTTP status of 400 or above into a failure, so a server's error page isn't
        // taken for a feed or a package.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
        // Lets libcurl refuse early when the server announces too large a body. The length may be
        // unknown or wrong, so the sinks also count the bytes that really arrive.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, (std::string("Geminor/") + kShortVersion).c_str());
        // libcurl writes its detailed error here during the transfer, so the buffer must live
        // until the handle is cleaned up.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (code == CURLE_OK)
            return true;
        // Here libcurl stopped on the size limit, so the caller's own wording of it is used.
        if (code == CURLE_FILESIZE_EXCEEDED)
            error = oversize;
        // The most specific reason wins: the sink's or the size text, then libcurl's detailed
        // message, then the generic text for the code.
        if (error.empty())
            error = message[0] != '\0' ? message : curl_easy_strerror(code);
        return false;
    }
};

// The body of `url`, at most `maxBytes`; nullopt with `error` set otherwise.
std::optional<std::string> fetch(const UpdaterConfiguration& configuration, const std::string& url,
                                 std::uint64_t maxBytes, std::string& error)
{
    std::string body;
    Transfer transfer{configuration, {}, maxBytes, "larger than " + std::to_string(maxBytes) + " bytes", {}};
    // Assigned after construction because the lambda reports through transfer.error, so it needs
    // the finished object.
    transfer.sink = [&](const char* data, std::size_t count) {
        // Tested before appending, so the body never grows past the limit. With a limit of 65536
        // and 65000 bytes held, a chunk of 1000 would make 66000 and ends the transfer.
        if (body.size() + count > maxBytes) {
            transfer.error = transfer.oversize;
            return false;
        }
        body.append(data, count);
        return true;
    };
    if (!transfer.run(url)) {
        error = transfer.error;
        return std::nullopt;
    }
    return body;
}

// Checks a detached signature over the exact message bytes. Wrong lengths and OpenSSL failures
// give false, the same as a mismatch, so the caller can't tell these apart.
bool signatureIsValid(const std::vector<std::uint8_t>& publicKey, const std::string& message,
                      const std::string& signature)
{
    if (publicKey.size() != ed25519KeyBytes || signature.size() != ed25519SignatureBytes)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (key == nullptr)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool valid = false;
    // Ed25519 hashes internally, so no digest is named here, and OpenSSL supports it only through
    // the one-shot EVP_DigestVerify.
    if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1)
        valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// Accepts digits separated by single dots, such as "1.10.2", up to 64 characters. compareVersions
// relies on no part being empty, and downloadName on there being no slash, since the version
// becomes part of a file name.
bool isDottedVersion(const std::string& text)
{
    if (text.empty() || text.size() > 64 || text.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Reading the next character stays in range: the last character was already found not to
        // be a dot.
        if (text[i] == '.' && text[i + 1] == '.')
            return false;
        if (text[i] != '.' && !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// The feed's offer, or nullopt with `error` set.
std::optional<UpdateOffer> parseFeed(const std::string& body, std::string& error)
{
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next test.
    const auto feed = nlohmann::json::parse(body, nullptr, false);
    if (!feed.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    // A missing field reads as null, so it fails the type tests below just as a field of the wrong
    // type does. The const index operator must not be used on an absent key.
    const auto field = [&](const char* name) { return feed.contains(name) ? feed[name] : nlohmann::json(); };
    UpdateOffer offer;
    // The type is tested first because get would throw on another type. The assignment inside the
    // condition stores the text and validates it in one step.
    if (!field("version").is_string() || !isDottedVersion(offer.version = field("version").get<std::string>())) {
        error = "bad version";
        return std::nullopt;
    }
    if (!field("url").is_string() || !isHTTPS(offer.url = field("url").get<std::string>())) {
        error = "download URL is not https";
        return std::nullopt;
    }
    // Refuses negative numbers, fractions and sizes given as strings.
    if (!field("size").is_number_unsigned()) {
        error = "bad size";
        return std::nullopt;
    }
    offer.size = field("size").get<std::uint64_t>();
    const auto digest = field("sha256").is_string() ? fromHex(field("sha256").get<std::string>()) : std::nullopt;
    if (!digest || digest->size() != 32) {
        error = "bad sha256";
        return std::nullopt;
    }
    // Encoded again from the bytes, so a digest the feed wrote in upper case takes the same form
    // downloadNow computes and plain text comparison works.
    offer.sha256 = platform::hexText(*digest);
    return offer;
}

// Our own name for a download: the version, and the package type when the
// URL ends in one the package managers take.
std::string downloadName(const UpdateOffer& offer)
{
    std::string path = offer.url.substr(0, offer.url.find_first_of("?#"));
    for (const char* extension : {".deb", ".rpm", ".tar.xz", ".tar.gz", ".AppImage"}) {
        const std::string_view suffix(extension);
        // The length test comes first because the subtraction would wrap around for a path shorter
        // than the suffix. The match is case-sensitive.
        if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            return "Geminor-" + offer.version + extension;
    }
    return "Geminor-" + offer.version + ".download";
}

// The download folder, made private to the user; false with `error` when it
// is not a folder of ours.
bool preparePrivateFolder(const std::filesystem::path& folder, std::string& error)
{
    (void)platform::FileManager::createDirectory(folder.parent_path().string(), 0700);
    // An existing entry is accepted for now; the checks below decide whether it can be used. The
    // result of creating the parent is ignored because a missing parent makes this call fail with
    // its own reason.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat doesn't follow links, so a symbolic link in the folder's place is refused even when it
    // points to a directory.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = folder.string() + " is not a folder of this user";
        return false;
    }
    // A folder that already existed may have a wider mode, so it is narrowed to the owner here.
    // The mask includes the set-ID and sticky bits.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        error = "cannot restrict " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// A stored user default can replace the feed URL, but the key comes from the build alone, so a
// feed at another address must still be signed with the same key. The download folder stays empty
// here and the constructor fills it in.
UpdaterConfiguration Updater::configurationFrom(platform::UserDefaults& defaults)
{
    UpdaterConfiguration configuration;
    configuration.feedURL = defaults.string(feedURLKey).value_or(GEMINOR_UPDATE_FEED_URL);
    // A key that isn't valid hex becomes an empty one, which isConfigured reports as not
    // configured.
    configuration.publicKey = fromHex(GEMINOR_UPDATE_PUBLIC_KEY).value_or(std::vector<std::uint8_t>{});
    configuration.currentVersion = kShortVersion;
    return configuration;
}

std::filesystem::path Updater::defaultDownloadFolder()
{
    return platform::SystemLocations::caches() / "app.norvale.geminor" / "Updates";
}

std::shared_ptr<Updater> Updater::create(UpdaterConfiguration configuration)
{
    // Uses new because the constructor is private and std::make_shared couldn't reach it. Shared
    // ownership is required: check and download call shared_from_this.
    return std::shared_ptr<Updater>(new Updater(std::move(configuration)));
}

Updater::Updater(UpdaterConfiguration configuration) : configuration_(std::move(configuration))
{
    if (configuration_.downloadFolder.empty())
        configuration_.downloadFolder = defaultDownloadFolder();
}

bool Updater::isConfigured() const
{
    // Looks only at presence and key length. A feed URL that isn't https still counts as
    // configured, and checkNow then fails with an error that names it.
    return !configuration_.feedURL.empty() && configuration_.publicKey.size() == ed25519KeyBytes;
}

bool Updater::canCheckForUpdates() const
{
    return isConfigured() && !checking_.load();
}

void Updater::setChecking(bool checking)
{
    checking_.store(checking);
    // Holds only a weak reference, so a waiting notice doesn't keep the updater alive. The state
    // is read when the notice runs, not when it was posted, so a late notice reports the current
    // value.
    platform::MainExecutor::shared().post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->canCheckChanged)
            self->canCheckChanged(self->canCheckForUpdates());
    });
}

void Updater::check(std::function<void(const CheckResult&)> completion)
{
    // A refused call returns without calling completion, so a caller must not wait for it.
    if (!canCheckForUpdates())
        return;
    setChecking(true);
    // The queue's work hands its reference to the main executor, so the
    // updater is never destroyed on its own queue.
    queue_.async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        auto result = self->checkNow();
        // Lowered before the result is posted, so the presenter or completion may start another
        // check.
        self->setChecking(false);
        platform::MainExecutor::shared().post([self = std::move(self), result, completion] {
            if (result.offer && self->presenter)
                self->presenter(*result.offer);
            if (completion)
                completion(result);
        });
    });
}

// Doesn't look at checking_ or isConfigured: each call queues one more download, and completion is
// posted whether it succeeds or fails.
void Updater::download(UpdateOffer offer, std::function<void(std::uint64_t, std::uint64_t)> progress,
                       std::function<void(const DownloadResult&)> completion)
{
    queue_.async([self = shared_from_this(), offer = std::move(offer), progress = std::move(progress),
                  completion = std::move(completion)]() mutable {
        // Progress goes to the main executor once per whole percent.
        std::uint64_t lastPercent = 101;
        auto result = self->downloadNow(offer, [&](std::uint64_t received, std::uint64_t total) {
            // For 1000 bytes, 5 received is 0 percent and is posted, 9 is still 0 and is dropped,
            // 10 is 1 and is posted. The starting value of 101 matches no percentage, so the first
            // chunk is reported. A declared size of zero counts as complete, which avoids dividing
            // by it.
            const std::uint64_t percent = total == 0 ? 100 : received * 100 / total;
            if (!progress || percent == lastPercent)
                return;
            lastPercent = percent;
            // Captures by value because the notice may run after this download has ended.
            platform::MainExecutor::shared().post([progress, received, total] { progress(received, total); });
        });
        platform::MainExecutor::shared().post([self = std::move(self), result = std::move(result), completion] {
            if (completion)
                completion(result);
        });
    });
}

CheckResult Updater::checkNow()
{
    // The status starts as failed, so the early returns below need to set only the error.
    CheckResult result;
    if (!isConfigured()) {
        result.error = "No update feed configured";
        return result;
    }
    const auto& url = configuration_.feedURL;
    if (!isHTTPS(url)) {
        result.error = "Update feed URL is not https: " + url;
        LogManager::error(result.error);
        return result;
    }
    std::string error;
    const auto feed = fetch(configuration_, url, maxFeedBytes, error);
    if (!feed) {
        result.error = "Update check failed: " + url + ": " + error;
        LogManager::error(result.error);
        return result;
    }
    const auto signature = fetch(configuration_, url + ".sig", maxSignatureBytes, error);
    if (!signature) {
        result.error = "Update check failed: " + url + ".sig: " + error;
        LogManager::error(result.error);
        return result;
    }
    // Verified before parsing, so only bytes signed with the configured key reach parseFeed. The
    // signature must be exactly 64 bytes; a trailing newline makes it 65 and fails, although the
    // fetch allows more.
    if (!signatureIsValid(configuration_.publicKey, *feed, *signature)) {
        result.error = "Update feed signature is not valid: " + url;
        LogManager::error(result.error);
        return result;
    }
    auto offer = parseFeed(*feed, error);
    if (!offer) {
        result.error = "Update feed rejected: " + error;
        LogManager::error(result.error);
        return result;
    }
    const auto order = compareVersions(offer->version, configuration_.currentVersion);
    // Only a strictly newer version is offered, so a feed that names an older one doesn't cause a
    // downgrade. parseFeed has already validated the offered version, so a null order means the
    // current version isn't dotted digits; that also ends as up to date.
    if (!order || *order <= 0) {
        result.status = CheckResult::Status::upToDate;
        LogManager::info("Update check: " + configuration_.currentVersion + " is up to date (feed offers " +
                         offer->version + ")");
        return result;
    }
    LogManager::info("Update check: version " + offer->version + " is available");
    result.status = CheckResult::Status::offered;
    result.offer = std::move(offer);
    return result;
}

DownloadResult Updater::downloadNow(const UpdateOffer& offer,
                                    const std::function<void(std::uint64_t, std::uint64_t)>& progress)
{
    DownloadResult result;
    // Logs the error and returns a copy of the result with no file set, so callers can test file
    // alone.
    const auto fail = [&](const std::string& error) {
        result.error = error;
        LogManager::error(error);
        return result;
    };
    // parseFeed makes these two checks as well, but this method is public and the offer may come
    // from elsewhere. The version matters because it goes into the file name.
    if (!isHTTPS(offer.url))
        return fail("Update download refused: not an https URL: " + offer.url);
    if (!isDottedVersion(offer.version))
        return fail("Update download refused: bad version");
    const auto& folder = configuration_.downloadFolder;
    std::string error;
    if (!preparePrivateFolder(folder, error))
        return fail("Update download failed: " + error);

    // Created in the destination folder so that the final rename stays on one file system.
    // mkostemp replaces the X characters in this string, which is why it isn't const and why later
    // steps can use it as the real path.
    std::string partial = (folder / ".download-XXXXXX").string();
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("Update download failed: cannot create a file in " + folder.string() + ": " +
                    std::strerror(errno));
    platform::Digest digest(platform::Digest::Algorithm::sha256);
    std::uint64_t received = 0;
    Transfer transfer{configuration_, {}, offer.size, "larger than the declared " + std::to_string(offer.size) + " bytes",
                      {}};
    transfer.sink = [&](const char* data, std::size_t count) {
        // Tested before writing, so the file never exceeds the declared size: with 900 of 1000
        // bytes received, a chunk of 200 ends the transfer.
        if (received + count > offer.size) {
            transfer.error = transfer.oversize;
            return false;
        }
        for (std::size_t written = 0; written < count;) {
            // write may store only part of a chunk, so the loop continues from where it stopped;
            // an interrupted call is repeated.
            const auto n = ::write(fd, data + written, count - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                transfer.error = std::string("cannot write: ") + std::strerror(errno);
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        // Hashed only after the whole chunk is written, so digest, count and file describe the
        // same bytes.
        digest.update(data, count);
        received += count;
        if (progress)
            progress(received, offer.size);
        return true;
    };
    const bool transferred = transfer.run(offer.url);
    const bool stored = ::fsync(fd) == 0 && ::close(fd) == 0;
    if (!transferred || !stored) {
        ::unlink(partial.c_str());
        return fail("Update download failed: " + offer.url + ": " +
                    (transferred ? std::string("cannot store the file") : transfer.error));
    }
    const auto actual = platform::hexText(digest.finish());
    // The sink catches a body that is too long; this catches one that is too short, and any change
    // in content. Both must match before the file gets its final name.
    if (received != offer.size || actual != offer.sha256) {
        ::unlink(partial.c_str());
        return fail("Update download deleted: " + offer.url + " does not match the feed (" + std::to_string(received) +
                    " bytes, SHA-256 " + actual + ")");
    }
    const auto final = folder / downloadName(offer);
    if (auto renamed = platform::FileManager::renameItem(partial, final); !renamed) {
        ::unlink(partial.c_str());
        return fail("Update download failed: cannot name it " + final.string() + ": " + std::strerror(renamed.code));
    }
    LogManager::info("Update downloaded: " + final.string());
    result.file = final;
    return result;
}

bool Updater::automaticallyChecks(platform::UserDefaults& defaults)
{
    // An unset default reads as off. These four methods only load and store the choices; no method
    // here starts a check or a download because of them.
    return defaults.boolean(automaticChecksKey).value_or(false);
}

void Updater::setAutomaticallyChecks(platform::UserDefaults& defaults, bool on)
{
    defaults.set(automaticChecksKey, on);
}

bool Updater::automaticallyDownloads(platform::UserDefaults& defaults)
{
    return defaults.boolean(automaticDownloadsKey).value_or(false);
}

void Updater::setAutomaticallyDownloads(platform::UserDefaults& defaults, bool on)
{
    defaults.set(automaticDownloadsKey, on);
}

// Splits both versions into parts and compares them from the left. "1.10" is newer than "1.9"
// because "10" has more digits, and "1.2" equals "1.2.0" after padding. Parts stay text, so a long
// run of digits can't overflow an integer.
std::optional<int> Updater::compareVersions(const std::string& a, const std::string& b)
{
    if (!isDottedVersion(a) || !isDottedVersion(b))
        return std::nullopt;
    const auto parts = [](const std::string& text) {
        std::vector<std::string> list;
        std::size_t start = 0;
        for (;;) {
            const auto dot = text.find('.', start);
            auto part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // Keeps at least one digit: for "000" no nonzero digit is found, so the size minus one
            // applies, two characters go and "0" remains. The subtraction can't wrap because
            // validated parts are never empty.
            part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));  // "007" is 7
            list.push_back(part);
            if (dot == std::string::npos)
                return list;
            start = dot + 1;
        }
    };
    auto left = parts(a);
    auto right = parts(b);
    const auto count = std::max(left.size(), right.size());
    left.resize(count, "0");
    right.resize(count, "0");
    for (std::size_t i = 0; i < count; ++i) {
        // Digits without leading zeros: the longer is larger, else text order.
        if (left[i].size() != right[i].size())
            return left[i].size() < right[i].size() ? -1 : 1;
        if (const int order = left[i].compare(right[i]); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace geminor::update
