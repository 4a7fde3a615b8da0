/*
 * Puts the helper's builds, an install script and a manifest on a mounted share, and makes the
 * shell commands that install or uninstall the helper on the NAS. prepareArtifacts comes first: it
 * fills a local cache with downloads whose SHA-256 matches the build table. deployHelper copies
 * those files, hashing them again on the way, and returns the digest of the script it wrote.
 * startCommand embeds that digest, so the NAS can check the script before running it.
 * removeDeployment clears the share again. IDs and versions are checked for their form before they
 * enter share paths or commands.
 */
#include "nas/NASHelperDeploy.h"
#include "platform/HttpsTransfer.h"

#include "foundation/LogManager.h"
#include "platform/ControlCharacters.h"
#include "platform/Digest.h"
#include "platform/FileManager.h"
#include "platform/HexText.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"
#include "platform/TextNormalization.h"
#include "platform/UserDefaults.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string_view>
#include <system_error>

#ifndef GEMINOR_NAS_HELPER_DOWNLOAD_SERVER
#define GEMINOR_NAS_HELPER_DOWNLOAD_SERVER ""
#endif

namespace geminor {

// Generated at build time from dist/nas/NASHelperInstall.sh.
std::string_view embeddedNASHelperInstallTemplate();
// Generated at build time from the file GEMINOR_NAS_HELPER_BUILDS names.
std::string_view embeddedNASHelperBuildTable();

namespace NASHelperDeploy {

namespace fs = std::filesystem;

namespace {

// Buffer sizes for hashing and copying: files go through memory in pieces and are not held whole.
constexpr std::size_t hashPiece = 1'048'576;
constexpr std::size_t copyPiece = 4'194'304;
constexpr long connectTimeoutSeconds = 30;
constexpr long lowSpeedSeconds = 60;

// The platform's error: the system's text for the error number, with the path.
[[noreturn]] void throwSystemError(int number, const fs::path& path)
{
    throw std::system_error(number, std::generic_category(), path.string());
}

// Lets a system error text be set into a longer sentence: "Permission denied." becomes "Permission
// denied", and the caller adds its own full stop. Text made of dots and blanks alone gives an
// empty string.
std::string trimDotsAndBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(". \t\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(". \t\n");
    return text.substr(first, last - first + 1);
}

// An empty text is not a number here, and neither is one with a sign.
bool isASCIIDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the 8-4-4-4-12 form, with dashes at positions 8, 13, 18 and 23. With lowerOnly, A to F
// are refused, so one ID has one spelling as a file name.
bool isUUIDText(const std::string& text, bool lowerOnly)
{
    static const std::array<std::size_t, 5> groups = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) {
            if (at >= text.size() || text[at] != '-')
                return false;
            ++at;
        }
        for (std::size_t i = 0; i < groups[g]; ++i, ++at) {
            if (at >= text.size())
                return false;
            const char c = text[at];
            const bool digit = c >= '0' && c <= '9';
            const bool lower = c >= 'a' && c <= 'f';
            const bool upper = c >= 'A' && c <= 'F';
            if (!(digit || lower || (upper && !lowerOnly)))
                return false;
        }
    }
    // Anything left after the last group makes the text invalid; a full match ends at 36
    // characters.
    return at == text.size();
}

std::string mismatchMessage(const std::string& fileName)
{
    return "The downloaded " + fileName + " doesn't match the checksum built into Geminor, so it wasn't used.";
}

// Rename over the target; only a share that refuses to replace a file gets
// the old one deleted first (a failed rename then loses it).
void moveInto(const fs::path& from, const fs::path& to)
{
    const auto renamed = platform::FileManager::renameItem(from, to);
    if (renamed)
        return;
    std::error_code ignored;
    // Without a target in the way, the rename failed for another cause, so its own error is
    // thrown. symlink_status doesn't follow links, so a dangling link still counts as a file in
    // the way.
    if (!fs::exists(fs::symlink_status(to, ignored)))
        throwSystemError(renamed.code, to);
    // A failed removal needs no report of its own, because the second rename then fails and
    // throws.
    fs::remove(to, ignored);
    if (const auto again = platform::FileManager::renameItem(from, to); !again)
        throwSystemError(again.code, to);
}

// A temporary file beside the target, renamed over it once complete.
void writeAtomically(const fs::path& target, const std::string& bytes)
{
    // Kept in the target's folder so that the rename stays on one file system. The UUID and O_EXCL
    // keep two writers from sharing a temporary file.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." + platform::makeUUIDString());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throwSystemError(errno, temporary);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where the last one
        // stopped.
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close and unlink may change errno, so the number is saved first.
            const int number = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throwSystemError(number, temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the final name isn't given to data that has not yet been
    // written out.
    if (::fsync(fd) != 0) {
        const int number = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throwSystemError(number, temporary);
    }
    ::close(fd);
    try {
        moveInto(temporary, target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

// Prefers the name people chose for the machine, then the host name, then a fixed phrase, so the
// result is not empty.
std::string thisComputerName()
{
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0)
            continue;
        // 16 is the length of "PRETTY_HOSTNAME=".
        auto value = line.substr(16);
        // Quotes are stripped only as a matching pair; the size test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    // The array starts zeroed and its last byte is not offered, so the name is terminated even if
    // it gets cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        return name;
    return "this computer";
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string configuredServer()
{
    // Read once: the address stays the same for the life of the process.
    static const std::string server = [] {
        // An empty stored setting counts as none, and the server set at build time is used
        // instead.
        auto stored = platform::UserDefaults::standard().string("nasHelperDownloadServer");
        return stored && !stored->empty() ? *stored : std::string(GEMINOR_NAS_HELPER_DOWNLOAD_SERVER);
    }();
    return server;
}

// Used for error messages; gives an empty string if libcurl can't parse the URL.
std::string hostOf(const std::string& url)
{
    std::string host;
    if (CURLU* handle = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(handle);
    }
    return host;
}

// State shared between downloadArtifact and libcurl's write callback. cutOff and writeError tell
// apart the two reasons the callback has for stopping a transfer.
struct DownloadSink {
    int fd = -1;
    std::uint64_t limit = 0;
    std::uint64_t written = 0;
    bool cutOff = false;
    int writeError = 0;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* context)
    {
        auto& sink = *static_cast<DownloadSink*>(context);
        std::size_t length = size * count;
        // One byte past the limit is kept, so a longer body never matches.
        const std::uint64_t room = sink.limit + 1 - sink.written;
        // With a limit of 100 and 95 bytes written, the room is 6: a piece of 20 is cut to 6,
        // written ends at 101 and the transfer stops. written can't pass limit + 1, so the
        // subtraction above doesn't wrap.
        if (length > room) {
            length = static_cast<std::size_t>(room);
            sink.cutOff = true;
        }
        std::size_t done = 0;
        while (done < length) {
            const auto n = ::write(sink.fd, data + done, length - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                sink.writeError = errno;
                // Returning fewer bytes than were offered makes libcurl end the transfer with
                // CURLE_WRITE_ERROR.
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        sink.written += length;
        return sink.cutOff ? 0 : size * count;
    }
};

}  // namespace

namespace {

// The builds the install script chooses among, in its order.
struct KnownBuild {
    const char* platform;
    const char* arch;
};
constexpr std::array<KnownBuild, 3> knownBuilds = {{{"linux", "x86_64"}, {"linux", "aarch64"}, {"macos", "universal"}}};

// The name holds the helper's version, so a build table made for another version fails the name
// check in parseBuildTable.
std::string buildFileName(const KnownBuild& build)
{
    return std::string("geminor-helper-") + helperVersion + "-" + build.platform + "-" + build.arch + ".gz";
}

// Runs of blanks and tabs count as one separator. The fields are views into the line and must not
// outlive its text.
std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return fields;
        // The last field has no separator after it; find_first_of then gives npos, which is cut
        // down to the line's length.
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
}

}  // namespace

// Accepts the table whole or not at all: the first bad line gives an error that names it. Text
// without any rows is valid and gives an empty table, which prepareArtifacts refuses later.
platform::Expected<std::vector<NASHelperArtifact>, std::string> parseBuildTable(std::string_view text)
{
    std::vector<NASHelperArtifact> rows;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        auto line = text.substr(0, end);
        // A last line without a newline has end equal to the size, so end + 1 is limited to keep
        // remove_prefix in range.
        text.remove_prefix(std::min(end + 1, text.size()));
        // Blank and comment lines are counted too, so the number in an error matches the table's
        // text.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto fields = fieldsOf(line);
        if (fields.empty() || fields.front().starts_with('#'))
            continue;
        const auto where = "line " + std::to_string(number) + ": ";
        if (fields.size() != 3)
            return platform::Unexpected{where + "expected \"<file name> <size in bytes> <SHA-256>\""};
        const std::string name(fields[0]);
        const auto known = std::find_if(knownBuilds.begin(), knownBuilds.end(),
                                        [&](const KnownBuild& build) { return buildFileName(build) == name; });
        if (known == knownBuilds.end())
            return platform::Unexpected{where + name + " is not a NAS helper build of version " + helperVersion};
        if (std::any_of(rows.begin(), rows.end(), [&](const NASHelperArtifact& row) { return row.fileName == name; }))
            return platform::Unexpected{where + name + " is named twice"};
        std::int64_t size = 0;
        const auto sizeText = fields[1];
        const auto [stop, failure] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
        // Each test catches something else: failure an overflow, stop trailing text as in "12x",
        // the digit test a minus sign, which from_chars accepts, and the last one zero.
        if (failure != std::errc() || stop != sizeText.data() + sizeText.size() || !isASCIIDigits(sizeText) || size <= 0)
            return platform::Unexpected{where + "the size of " + name + " is not a positive number of bytes"};
        std::string digest(fields[2]);
        // Digests are compared as text with the lower-case ones from sha256OfFile, so upper-case
        // input is brought to that form here.
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (!isLowerHex(digest, 64))
            return platform::Unexpected{where + "the SHA-256 of " + name + " is not 64 hexadecimal digits"};
        rows.push_back({known->platform, known->arch, name, std::move(digest), size});
    }
    // Names are known and unique by now, so this completes the check: a table with rows holds each
    // known build exactly once. renderInstallScript needs all three digests.
    if (!rows.empty()) {
        for (const auto& build : knownBuilds) {
            const auto name = buildFileName(build);
            if (std::none_of(rows.begin(), rows.end(), [&](const NASHelperArtifact& row) { return row.fileName == name; }))
                return platform::Unexpected{name + " is missing: the install script needs every build"};
        }
    }
    return rows;
}

// Parsed on first use and kept for the life of the process, so the returned reference stays valid.
const std::vector<NASHelperArtifact>& artifacts()
{
    static const std::vector<NASHelperArtifact> table = [] {
        auto parsed = parseBuildTable(embeddedNASHelperBuildTable());
        if (parsed)
            return std::move(*parsed);
        // The build's tests refuse such a table; a build made without them
        // deploys nothing rather than builds it cannot check.
        LogManager::error("The NAS helper builds built into Geminor are damaged (" + parsed.error() +
                          "); no helper can be deployed");
        return std::vector<NASHelperArtifact>{};
    }();
    return table;
}

std::string noBuildsMessage()
{
    return "This build of Geminor carries no NAS helper builds, so it can't deploy the helper. A helper already "
           "running on the NAS can still be connected.";
}

std::string damagedSettingsMessage(const std::string& shareKey)
{
    return "The NAS helper settings of " + shareKey + " are damaged. Deploy the helper again.";
}

bool isLowerCaseUUID(const std::string& text)
{
    return isUUIDText(text, true);
}

// Two to four runs of digits joined by dots: "1.4" and "1.4.0" pass, while "1", "1..2" and "1.2."
// fail. Such a name can't hold a slash or be "..", which matters because deployHelper uses it as a
// folder name and to choose folders to delete.
bool isVersionName(const std::string& text)
{
    std::size_t runs = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto run = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isASCIIDigits(run))
            return false;
        ++runs;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return runs >= 2 && runs <= 4;
}

// The length is exact, so a cut or padded digest fails as well as one with upper-case letters.
bool isLowerHex(const std::string& text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Gives lower-case hex that can be compared directly with a table row. Throws std::system_error if
// the file can't be opened or read.
std::string sha256OfFile(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwSystemError(errno, file);
    platform::Digest digest(platform::Digest::Algorithm::sha256);
    std::vector<char> buffer(hashPiece);
    while (true) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int number = errno;
            ::close(fd);
            throwSystemError(number, file);
        }
        // Zero bytes mark the end of the file; an empty file gives the digest of no data.
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return platform::hexText(digest.finish());
}

// Returns the digest of the build, not its path. The version only goes into the error text and
// doesn't select a row.
std::string artifact(const std::string& platform, const std::string& arch, const std::vector<NASHelperArtifact>& table,
                     const std::string& version)
{
    for (const auto& row : table) {
        if (row.platform == platform && row.arch == arch)
            return row.sha256;
    }
    throw DeployError("No " + platform + " " + arch + " helper is built for version " + version + ".");
}

// One folder per version, so builds of different versions don't replace each other in the cache.
fs::path cacheDirectory(const std::string& version, const Options& options)
{
    const fs::path caches = options.cachesFolder.empty() ? platform::SystemLocations::caches() : options.cachesFolder;
    return caches / "app.norvale.geminor" / "nas-helper" / version;
}

std::string downloadURL(const Options& options)
{
    std::string server = options.server.empty() ? configuredServer() : options.server;
    // Slashes at the end are dropped so that the path appended below doesn't start with a double
    // slash. The result ends in a slash, ready for a file name.
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    return server + "/downloads/nas-helper/";
}

// Returns a temporary file in the given folder, which the caller must check and then move or
// delete. A body longer than maxBytes is not an error here: the file comes back one byte too long
// and fails the caller's checksum.
fs::path downloadArtifact(const std::string& url, const fs::path& folder, std::uint64_t maxBytes,
                          const Options& options)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const fs::path temporary = folder / platform::makeUUIDString();
    DownloadSink sink;
    sink.limit = maxBytes;
    // Private to this user and never executable here.
    sink.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (sink.fd < 0)
        throwSystemError(errno, temporary);
    // Closes the file if it is still open and deletes it. The failing paths below call it before
    // they throw.
    auto discard = [&] {
        if (sink.fd >= 0)
            ::close(sink.fd);
        sink.fd = -1;
        ::unlink(temporary.c_str());
    };
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        discard();
        throw DeployError("The helper couldn't be downloaded from " + hostOf(url) + ": cannot start a transfer");
    }
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    platform::restrictToVerifiedHttps(curl, options.certificateAuthorityFile);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    // Together with the next option this ends a transfer that stays below 1 byte per second for 60
    // seconds. A slow download that keeps moving is not stopped by it.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DownloadSink::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Must be read before the cleanup, which frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const std::string fileName = fs::path(url).filename().string();
    // Comes before the libcurl code, which would only say that writing failed; the system's own
    // error, such as a full disk, tells more.
    if (sink.writeError != 0) {
        const int number = sink.writeError;
        discard();
        throwSystemError(number, temporary);
    }
    // A transfer cut off at the limit is let through, since the checksum will refuse it. Other
    // transfer errors throw, with libcurl's detailed message if it left one.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.cutOff)) {
        discard();
        std::string host = hostOf(url);
        // If the file's URL gives no host, the base address is tried, so the message can still
        // name a server.
        if (host.empty())
            host = hostOf(downloadURL(options));
        throw DeployError("The helper couldn't be downloaded from " + host + ": " +
                          (message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code))));
    }
    if (status != 200) {
        discard();
        throw DeployError("The helper couldn't be downloaded (" + fileName + ": HTTP " + std::to_string(status) + ").");
    }
    if (::fsync(sink.fd) != 0 || ::close(sink.fd) != 0) {
        const int number = errno;
        sink.fd = -1;
        discard();
        throwSystemError(number, temporary);
    }
    return temporary;
}

// Returns a local file for each row of the table, every one with a matching checksum, or throws.
// Files finished before a failure stay in the cache and are reused by the next call.
Builds prepareArtifacts(const std::string& appVersion, const std::function<void(const std::string&)>& progress,
                        const Options& options)
{
    const std::string version = helperVersion;
    const auto& table = options.artifactTable();
    if (table.empty())
        throw DeployError(noBuildsMessage());
    // The checksums belong to one helper version, and judgeHello accepts a helper only if its
    // version equals the app's.
    if (appVersion != version)
        throw DeployError("This build of Geminor (" + appVersion + ") carries NAS helper checksums for version " +
                          version + ". Build the helper for this version (NASHelper/scripts/build-release.sh) and "
                          "rebuild the app.");
    const fs::path folder = cacheDirectory(version, options);
    if (const auto made = platform::FileManager::createDirectory(folder.string(), 0700); !made)
        throwSystemError(made.code, folder);
    const std::string base = downloadURL(options);
    Builds builds;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        const fs::path cached = folder / row.fileName;
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(cached, ignored))) {
            try {
                // Cached files are hashed on each call, not trusted by name. A mismatch falls
                // through to a new download, which then replaces the file.
                if (sha256OfFile(cached) == row.sha256) {
                    builds[row] = cached;
                    continue;
                }
            } catch (const std::exception&) {
                // An unreadable cache file is downloaded again.
            }
        }
        // The number is the row's place in the table, not a count of downloads: with the first of
        // three builds cached, the first text shown says "2 of 3".
        if (progress)
            progress("Downloading the helper (" + std::to_string(i + 1) + " of " + std::to_string(table.size()) +
                     ")\u2026");
        // The row's size is the limit for the download. A negative size becomes 0, because the
        // unsigned cast would turn it into a huge limit.
        const fs::path temporary =
            downloadArtifact(base + row.fileName, folder, static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0)),
                             options);
        std::string digest;
        // The temporary file is this function's to delete from here on, so each failing step
        // removes it before throwing.
        try {
            digest = sha256OfFile(temporary);
        } catch (...) {
            fs::remove(temporary, ignored);
            throw;
        }
        if (digest != row.sha256) {
            fs::remove(temporary, ignored);
            throw DeployError(mismatchMessage(row.fileName));
        }
        try {
            // The final name is given only after the checksum matched, and by a rename inside the
            // same folder.
            moveInto(temporary, cached);
        } catch (...) {
            fs::remove(temporary, ignored);
            throw;
        }
        builds[row] = cached;
    }
    return builds;
}

// Writes straight to the destination, so callers that need a whole file or none pass a ".partial"
// name and rename it, as deployHelper does. With a digest given, the copy is hashed on the way and
// deleted on a mismatch.
void copyFileToShare(const fs::path& source, const fs::path& destination,
                     const std::optional<std::string>& expectedSHA256)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throwSystemError(errno, source);
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int number = errno;
        ::close(in);
        throw DeployError(destination.filename().string() + " couldn't be created in " +
                          destination.parent_path().string() + ": " + std::strerror(number));
    }
    // Takes the error number by value, so closing the files can't change it. It always throws; the
    // loops below rely on that and don't handle its return.
    auto fail = [&](int number, const fs::path& path) {
        ::close(in);
        ::close(out);
        throwSystemError(number, path);
    };
    platform::Digest digest(platform::Digest::Algorithm::sha256);
    std::vector<char> buffer(copyPiece);
    while (true) {
        const auto n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, source);
        }
        if (n == 0)
            break;
        // Hashes the same buffer that is written next, so the check covers the bytes sent to the
        // share and needs no second read of the source.
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno, destination);
            }
            done += static_cast<std::size_t>(w);
        }
    }
    if (::fsync(out) != 0)
        fail(errno, destination);
    ::close(in);
    ::close(out);
    // What reached the share is what was verified: a cache altered since its
    // check never lands under a build's name.
    if (expectedSHA256 && platform::hexText(digest.finish()) != *expectedSHA256) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        std::string name = destination.filename().string();
        // Drops the 8 characters of ".partial", so the message names the build and not the
        // temporary file.
        if (name.size() > 8 && name.ends_with(".partial"))
            name.resize(name.size() - 8);
        throw DeployError(mismatchMessage(name));
    }
}

// Fills the template's placeholders, and throws rather than return a script with a gap. The
// template and the table can both come from the options, so their content is checked here.
std::string renderInstallScript(const NASHelperConfig& config, const std::string& version,
                                const std::vector<NASHelperArtifact>& table, const Options& options)
{
    std::optional<std::string> text = options.templateLoader ? options.templateLoader()
                                                             : std::optional(std::string(embeddedNASHelperInstallTemplate()));
    if (!text || text->empty())
        throw DeployError("The helper install script is missing from Geminor.");
    // Also makes sure that the ID has the 8 characters taken from it below.
    if (!isLowerCaseUUID(config.deploymentID) || !isVersionName(version))
        throw DeployError(damagedSettingsMessage(config.shareKey));
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@VERSION@", version},
        {"@DEPLOYMENT_ID@", config.deploymentID},
        {"@PORTS@", portRange},
        {"@NAME@", "geminor-helper-" + config.deploymentID.substr(0, 8)},
        {"@SHA_LINUX_X86_64@", artifact("linux", "x86_64", table, version)},
        {"@SHA_LINUX_AARCH64@", artifact("linux", "aarch64", table, version)},
        {"@SHA_MACOS_UNIVERSAL@", artifact("macos", "universal", table, version)},
    };
    for (const auto& [placeholder, value] : values) {
        if (placeholder.starts_with("@SHA_") && !isLowerHex(value, 64))
            throw DeployError(damagedSettingsMessage(config.shareKey));
        // The search goes on behind the inserted value, so replaced text is not searched again and
        // the loop ends even if a value held its own placeholder.
        for (auto at = text->find(placeholder); at != std::string::npos; at = text->find(placeholder, at + value.size()))
            text->replace(at, placeholder.size(), value);
    }
    // Finds placeholders the template has but the list above lacks, such as one for a further
    // platform.
    static const std::regex unfilled("@[A-Z_0-9]+@");
    std::smatch match;
    if (std::regex_search(*text, match, unfilled))
        throw DeployError("The helper install script has an unfilled value " + match.str() + ".");
    return *text;
}

// Checks the values first, then writes the builds, the script and the manifest, and clears old
// versions last. A failure on the way therefore leaves the earlier version's folder in place.
// Returns the SHA-256 of the script, which startCommand needs.
std::string deployHelper(const SMBShare& share, const NASHelperConfig& config, const Builds& builds,
                         const std::string& version, const Options& options)
{
    // These values become share paths and reach a command run as root.
    if (!isLowerCaseUUID(config.deploymentID) || !isVersionName(version))
        throw DeployError(damagedSettingsMessage(config.shareKey));
    // The manifest is JSON, which holds UTF-8 text only: a share whose name
    // is not is refused before anything is written to it.
    if (!platform::isWellFormedUTF8(share.shareKey()))
        throw DeployError("The NAS helper can't be deployed to the share " +
                          platform::escapeControlCharacters(share.shareKey()) +
                          ": its name is not UTF-8 text, which the helper's manifest can't hold. Nothing was "
                          "written to the share.");
    // The computer's name is only shown to people: a byte it can't hold
    // there is shown as U+FFFD.
    const std::string manifest = nlohmann::json{{"deployedAt", utcNow()},
                                                {"deployedFrom", thisComputerName()},
                                                {"share", share.shareKey()},
                                                {"version", version}}
                                     .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                 "\n";
    const fs::path hidden = fs::path(share.mountPoint) / hiddenFolderName;
    const fs::path versionFolder = hidden / version;
    std::error_code error;
    fs::create_directories(versionFolder, error);
    if (error)
        throw DeployError("Geminor can't write to the share " + share.share + " (" + share.mountPoint +
                          "): " + trimDotsAndBlanks(error.message()) +
                          ". Deploying needs write access to the share's top folder.");
    // Each build is copied under a ".partial" name and renamed once its checksum holds, so an
    // interrupted copy doesn't sit under the build's name. A partial file left by an earlier run
    // is removed first.
    for (const auto& [row, file] : builds) {
        const fs::path final = versionFolder / row.fileName;
        const fs::path partial = versionFolder / (row.fileName + ".partial");
        std::error_code ignored;
        fs::remove(partial, ignored);
        copyFileToShare(file, partial, row.sha256);
        moveInto(partial, final);
    }
    // Kept as a string, so the digest returned below is taken from the very bytes that were
    // written, without reading the share again.
    const std::string script = renderInstallScript(config, version, options.artifactTable(), options);
    writeAtomically(versionFolder / "install.sh", script);
    // The manifest's name is the deployment ID. startCommand looks for this file to find the share
    // on the NAS, and removeDeployment takes such names as a sign of a deployment.
    writeAtomically(hidden / config.deploymentID, manifest);
    std::error_code listing;
    for (const auto& entry : fs::directory_iterator(hidden, listing)) {
        const auto name = entry.path().filename().string();
        // Deploying "1.4.0" deletes a folder "1.3.2" but keeps manifests and other names, which
        // don't have the form of a version. A folder that can't be deleted doesn't fail the
        // deployment.
        if (name != version && isVersionName(name)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    return platform::hexText(platform::Digest::sha256(script.data(), script.size()));
}

// Builds one line of shell to be pasted on the NAS, or gives none if a value has the wrong form.
// The checks leave only hex digits, decimal digits, dots and dashes, so the values can stand
// inside the quotes without escaping.
std::optional<std::string> startCommand(const NASHelperConfig& config, const std::string& version,
                                        const std::string& installDigest, const std::string& accessCode)
{
    if (!isLowerCaseUUID(config.deploymentID) || !isVersionName(version) || !isLowerHex(installDigest, 64) ||
        !isLowerHex(accessCode, 32))
        return std::nullopt;
    std::string command;
    // The shell variable d is the manifest's path relative to the share's top folder; finding that
    // file is what identifies the share.
    command += "d='";
    command += ".geminor-helper/";
    command += config.deploymentID;
    // Uses the current folder if it holds the manifest, otherwise the first hit of a search at
    // most five levels deep. A hit under /Volumes/media has "/$d" cut from its end, which leaves r
    // as /Volumes/media.
    command += "'; if [ -f \"$d\" ]; then r=$PWD; else r=$(find /Pools /Volumes /Users -maxdepth 5 -path \"*/$d\" "
               "2>/dev/null | head -n 1); r=${r%/$d}; fi; t=$(mktemp); ";
    command += "if [ -z \"$r\" ]; then echo 'Geminor helper: share not found here. cd into the share and paste "
               "again.'; ";
    // The script is copied off the share first, and that copy is both hashed and run, so a change
    // on the share after the check has no effect. The first 64 characters of the tool's output are
    // the digest; shasum steps in where sha256sum fails.
    command += "elif cp \"$r/";
    command += ".geminor-helper/";
    command += version;
    command += "/install.sh\" \"$t\" && [ \"$( (sha256sum \"$t\" || shasum -a 256 \"$t\") 2>/dev/null | cut "
               "-c1-64)\" = '";
    command += installDigest;
    command += "' ]; ";
    // The access code reaches the script as an environment variable of that one command, and the
    // share's folder as its first argument.
    command += "then GEMINOR_CODE='";
    command += accessCode;
    command += "' sh \"$t\" \"$r\"; ";
    // The last rm stands after fi, so the temporary copy is removed whichever branch ran.
    command += "else echo 'Geminor helper: install.sh on the share is missing or was changed. Deploy again from "
               "Geminor.'; fi; rm -f \"$t\"";
    return command;
}

std::optional<std::string> uninstallCommand(const NASHelperConfig& config)
{
    if (!isLowerCaseUUID(config.deploymentID))
        return std::nullopt;
    // The first 8 characters of the ID make the same name that renderInstallScript puts in for
    // @NAME@, so the two must change together.
    return "sh /usr/local/lib/geminor-helper/geminor-helper-" + config.deploymentID.substr(0, 8) + ".sh '' uninstall";
}

// Removes this deployment's manifest, and the whole hidden folder too once no other manifest is
// left in it. Builds and scripts are shared between deployments, so they stay as long as another
// one remains.
void removeDeployment(const SMBShare& share, const NASHelperConfig& config)
{
    if (!isLowerCaseUUID(config.deploymentID))
        throw DeployError(damagedSettingsMessage(config.shareKey));
    const fs::path hidden = fs::path(share.mountPoint) / hiddenFolderName;
    std::error_code error;
    // A share without the hidden folder has nothing to remove, which counts as success.
    if (!fs::exists(fs::symlink_status(hidden, error)))
        return;
    std::error_code ignored;
    fs::remove(hidden / config.deploymentID, ignored);
    // A folder that can't be listed may hold other deployments: it stays.
    for (const auto& entry : fs::directory_iterator(hidden, error)) {
        // Upper-case IDs count here as well, although deployHelper writes lower-case ones: when in
        // doubt the folder is kept.
        if (isUUIDText(entry.path().filename().string(), false))
            return;
    }
    // A folder that can't be opened gives a loop without entries, which looks like an empty
    // folder. The error has to be tested before remove_all.
    if (error)
        throwSystemError(error.value(), hidden);
    fs::remove_all(hidden, error);
    if (error)
        throwSystemError(error.value(), hidden);
}

}  // namespace NASHelperDeploy

}  // namespace geminor
