#pragma once

#include "platform/Date.h"
#include "platform/DigestValue.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace geminor {

// The error of all traffic with a NAS agent. Texts never hold the access code.
struct NASHelperError {
    enum class Kind { unreachable, http, badResponse, localNetworkBlocked, unauthorized, cancelled };

    Kind kind = Kind::unreachable;
    std::string text;  // unreachable: the transport's text; http: the body; badResponse: what was wrong
    long status = 0;   // http only

    static NASHelperError unreachable(std::string reason) { return {Kind::unreachable, std::move(reason), 0}; }
    static NASHelperError http(long status, std::string body) { return {Kind::http, std::move(body), status}; }
    static NASHelperError badResponse(std::string what) { return {Kind::badResponse, std::move(what), 0}; }
    static NASHelperError localNetworkBlocked() { return {Kind::localNetworkBlocked, {}, 0}; }
    static NASHelperError unauthorized() { return {Kind::unauthorized, {}, 0}; }
    static NASHelperError cancelled() { return {Kind::cancelled, {}, 0}; }

    // The one user text of the error.
    std::string errorDescription() const;

    friend bool operator==(const NASHelperError&, const NASHelperError&) = default;
};

// Thrown by the client's requests; carries the error value.
class NASHelperException : public std::exception {
public:
    explicit NASHelperException(NASHelperError error);
    const NASHelperError& error() const { return error_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    NASHelperError error_;
    std::string description_;
};

// The agent's answer to a hello.
struct NASHelperHello {
    std::string helper;
    std::string version;
    std::int64_t coreRevision = 0;
    std::int64_t protocolVersion = 0;
    std::string hostname;
    std::string deploymentID;
    std::string root;
    std::optional<bool> rootReadable;
    std::optional<std::string> rootProblem;

    friend bool operator==(const NASHelperHello&, const NASHelperHello&) = default;
};

// One file of a listing.
struct NASHelperFile {
    std::string relativePath;
    std::uint64_t fileSize = 0;
    platform::Date modificationDate;
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;
    bool isInProtectedContainer = false;
};

// Limits of the streamed requests, times in seconds; tests make them small.
struct NASHelperLimits {
    // The bytes one listing may cost this computer (see DiscoverReplyState).
    static constexpr std::size_t defaultListingBytes = std::size_t{2} << 30;

    long idleSeconds = 60;        // longest pause between two pieces of a reply
    long connectSeconds = 60;
    long totalSeconds = 604'800;  // longest a whole reply may take
    // Longest a listing may go without a new file record, or a hash reply
    // without a hash result: an agent that keeps sending other lines (its
    // progress, repeated errors or ends, records of unknown kinds), or the
    // bytes of a line that never ends, is stopped here.
    long recordSeconds = 300;
    std::size_t listingBytes = defaultListingBytes;
};

// The HTTP client of one share's agent. Both fields are fixed at creation and
// each request makes its own transfer, so one client serves several threads at
// once. Every request blocks its caller until the reply is over.
class NASHelperClient {
public:
    using Limits = NASHelperLimits;
    // Maps a transport failure (curl's code and text) to the error; the
    // default gives `unreachable` with the text. Linux has no per-application
    // network permission, so only an injected mapping gives `localNetworkBlocked`.
    using TransportMapping = std::function<NASHelperError(int curlCode, const std::string& text)>;

    struct HashItem {
        std::string relativePath;
        std::optional<FileStamp> expected;
        std::optional<std::uint64_t> expectedSize;
    };
    // One decoded reply line; returns the problem that stops the request.
    using LineHandler = std::function<std::optional<NASHelperError>(const nlohmann::json&)>;
    // One reply line as bytes, tried before it is decoded; true when it took
    // the line, false to leave it to the LineHandler.
    using RawLineHandler = std::function<bool(std::string_view)>;
    using IsCancelled = std::function<bool()>;
    // (position in the request, (hash, stamp) or none, reason when refused).
    using OnResult = std::function<void(std::size_t, std::optional<std::pair<platform::DigestValue, FileStamp>>,
                                        std::optional<std::string>)>;

    NASHelperClient(std::string baseURL, std::string accessCode, Limits limits = {}, TransportMapping mapping = {});

    const std::string& baseURL() const { return baseURL_; }
    const std::string& accessCode() const { return accessCode_; }
    const Limits& limits() const { return limits_; }
    // The host of the base URL (brackets kept for IPv6); empty when it has none.
    std::string host() const;

    NASHelperHello fetchHello(double timeout) const;
    void streamRequest(const std::string& path, const nlohmann::json& body, const LineHandler& handle) const;
    // What keeps a streamed reply going: any bytes within the idle limit,
    // and when the reply has a count of what it brought that moves it on (a
    // listing's file records, a hash reply's results), that count growing
    // within `recordSeconds`; else the reply ends with the error "no new
    // <what> for <n> s".
    struct Progress {
        std::function<std::size_t()> count;
        std::string what;
    };
    void streamRequest(const std::string& path, const nlohmann::json& body, const IsCancelled& isCancelled,
                       const LineHandler& handle, const RawLineHandler& takeRaw = {},
                       const Progress& progress = {}) const;
    void requestHashes(HashKind kind, std::int64_t sampleCount, std::int64_t workers,
                       const std::vector<HashItem>& items, const OnResult& onResult) const;
    void requestHashes(HashKind kind, std::int64_t sampleCount, std::int64_t workers,
                       const std::vector<HashItem>& items, const IsCancelled& isCancelled,
                       const OnResult& onResult) const;

    static nlohmann::json hashItemJSON(std::size_t position, const HashItem& item);

private:
    std::string url(const std::string& path) const;

    std::string baseURL_;
    std::string accessCode_;
    Limits limits_;
    TransportMapping mapping_;
};

// libcurl's global set-up, once per process; every request calls it too.
void initialiseNASNetworking();

}  // namespace geminor
