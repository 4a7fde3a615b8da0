/*
 * Talks to a share's agent over HTTP with libcurl, blocking the calling thread until the reply is
 * over. A small hello is gathered whole and decoded strictly, while other replies are passed to an
 * NDJSON reader piece by piece as they arrive. Both kinds run through one loop that works in short
 * slices, so cancellation, silence and lack of progress are noticed during a transfer. Failures
 * surface as NASHelperException. Hash requests are built on the streamed request and check at the
 * end that the reply was complete.
 */
#include "nas/NASHelperClient.h"

#include "nas/NDJSONStreamReader.h"

#include "platform/Date.h"

#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace geminor {

namespace {

using nlohmann::json;

// The longest wait between two checks for cancellation or idling, so either is noticed about a
// quarter of a second late at worst while the callbacks return promptly.
constexpr int kWaitSliceMilliseconds = 250;
// 1,048,576 bytes; collectHello aborts the transfer rather than let the body grow past this.
constexpr std::size_t kHelloBodyLimit = 1 << 20;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_slist_append returns null on failure and leaves the old list as it was, so `list` must
// still own it when bad_alloc is thrown. On success the old nodes are part of the grown list, and
// release() keeps them from being freed twice.
HeaderList appendHeader(HeaderList list, const std::string& header)
{
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown)
        throw std::bad_alloc();
    list.release();
    return HeaderList(grown);
}

// The settings every request shares: plain HTTP only, no redirect followed,
// no proxy (the code must reach the share's host and nobody else), no signals
// (requests run on worker threads) and no request dump of any kind.
void commonOptions(CURL* easy, const std::string& url, curl_slist* headers, char* errorBuffer)
{
    // curl copies the URL but keeps bare pointers to the header list and the error buffer. The
    // caller must keep both alive until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // Emptied so that transportText can tell whether curl wrote a detailed message.
    errorBuffer[0] = '\0';
}

// How a transfer ended: curl's result, or stopped by the caller or for idling.
struct Ended {
    // For `cancelled` and `idle` the code stays CURLE_OK, so a caller that passes those callbacks
    // has to look at `how` before trusting `code`.
    enum class How { finished, cancelled, idle } how = How::finished;
    CURLcode code = CURLE_OK;
};

// Runs one transfer on the calling thread in slices, asking `isCancelled`
// between slices. `isIdle` ends a reply that has stopped moving: curl's own
// low-speed check averages over several seconds and so fires late.
Ended perform(CURL* easy, const NASHelperClient::IsCancelled& isCancelled, const std::function<bool()>& isIdle)
{
    // A multi handle is used even for a single transfer because curl_easy_perform would not return
    // between slices.
    Multi multi(curl_multi_init());
    if (!multi)
        throw std::bad_alloc();
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        throw std::bad_alloc();
    Ended ended;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            // The multi handle itself failed, so there is no result for the transfer. This code
            // makes the callers treat it as a transport failure.
            ended.code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool finished = false;
        // Completion is read before the callbacks are asked, so a transfer that has just finished
        // counts as finished even if it was cancelled in the same slice.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                ended.code = message->data.result;
                finished = true;
            }
        }
        if (finished)
            break;
        if (isCancelled && isCancelled()) {
            ended.how = Ended::How::cancelled;
            break;
        }
        if (isIdle && isIdle()) {
            ended.how = Ended::How::idle;
            break;
        }
        // Returns early when the socket has something to do; the slice length matters only while
        // nothing moves.
        curl_multi_poll(multi.get(), nullptr, 0, kWaitSliceMilliseconds, nullptr);
    }
    // The easy handle belongs to the caller and must leave the multi handle before either is
    // cleaned up. The callers still query it afterwards for the status.
    curl_multi_remove_handle(multi.get(), easy);
    return ended;
}

// Prefers the message curl wrote for this transfer over the generic text of the code.
std::string transportText(CURLcode code, const char* errorBuffer)
{
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

// The hello as sent: every listed key must be present with its type.
NASHelperHello decodeHello(const std::string& body)
{
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
    // reported as a badResponse like the other faults.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded())
        throw NASHelperException(NASHelperError::badResponse("hello: the data isn't valid JSON"));
    if (!value.is_object())
        throw NASHelperException(NASHelperError::badResponse("hello: expected an object"));
    auto requiredText = [&](const char* key) -> std::string {
        auto found = value.find(key);
        if (found == value.end())
            throw NASHelperException(NASHelperError::badResponse(std::string("hello: no value for key \"") + key + "\""));
        if (!found->is_string())
            throw NASHelperException(
                NASHelperError::badResponse(std::string("hello: \"") + key + "\" is not text"));
        return found->get<std::string>();
    };
    auto requiredInteger = [&](const char* key) -> std::int64_t {
        auto found = value.find(key);
        if (found == value.end())
            throw NASHelperException(NASHelperError::badResponse(std::string("hello: no value for key \"") + key + "\""));
        // The library stores 9223372036854775808 as unsigned, and reading it as int64 would wrap
        // to a negative number, so it is refused. A value written as 1.0 is a float and is refused
        // too.
        if (found->is_number_integer() && !(found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX))
            return found->get<std::int64_t>();
        throw NASHelperException(NASHelperError::badResponse(std::string("hello: \"") + key + "\" is not an integer"));
    };
    NASHelperHello hello;
    hello.helper = requiredText("helper");
    hello.version = requiredText("version");
    hello.coreRevision = requiredInteger("coreRevision");
    hello.protocolVersion = requiredInteger("protocolVersion");
    hello.hostname = requiredText("hostname");
    hello.deploymentID = requiredText("deploymentID");
    hello.root = requiredText("root");
    // Optional keys: absent and null both leave the field empty, but a value of the wrong type is
    // still an error.
    if (auto found = value.find("rootReadable"); found != value.end() && !found->is_null()) {
        if (!found->is_boolean())
            throw NASHelperException(NASHelperError::badResponse("hello: \"rootReadable\" is not a Boolean"));
        hello.rootReadable = found->get<bool>();
    }
    if (auto found = value.find("rootProblem"); found != value.end() && !found->is_null()) {
        if (!found->is_string())
            throw NASHelperException(NASHelperError::badResponse("hello: \"rootProblem\" is not text"));
        hello.rootProblem = found->get<std::string>();
    }
    return hello;
}

// Holds either a 200 reply's text in `body` or another status's reply in `errorReply`. The latter
// is created at the first body bytes, so it stays empty for an error without a body.
struct HelloTransfer {
    CURL* easy = nullptr;
    std::string body;
    // An error reply's body goes to a reader, which takes only its start.
    std::optional<NDJSONStreamReader> errorReply;
};

std::size_t collectHello(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* transfer = static_cast<HelloTransfer*>(context);
    const std::size_t bytes = size * count;
    long status = 0;
    // The headers come before the body, so the status is already known here.
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        if (!transfer->errorReply) {
            // An error body carries no records to handle, so the line handler does nothing.
            transfer->errorReply.emplace([](const json&) { return std::nullopt; });
            transfer->errorReply->onStatus(status);
        }
        // Returning fewer bytes than were offered makes curl abort with a write error. fetchHello
        // uses stoppedErrorBody() to tell this deliberate stop from a real transport failure.
        return transfer->errorReply->feed(data, bytes) ? bytes : 0;
    }
    if (transfer->body.size() + bytes > kHelloBodyLimit)
        return 0;  // no hello is this large
    transfer->body.append(data, bytes);
    return bytes;
}

// Shared by the two curl callbacks and the idle check in streamRequest. They run in turn on the
// requesting thread, so no lock is needed.
struct StreamTransfer {
    CURL* easy = nullptr;
    NDJSONStreamReader* reader = nullptr;
    double lastActivity = 0;  // monotonic seconds of the last byte received
};

// curl calls this once per header line. Besides marking activity, it gives the reader the final
// status before the first body bytes reach streamBody.
std::size_t streamHeader(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* transfer = static_cast<StreamTransfer*>(context);
    const std::size_t bytes = size * count;
    transfer->lastActivity = platform::monotonicSeconds();
    // The blank line ends a header block; 1xx blocks are followed by the real one.
    if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        // A "100 Continue" block also ends with a blank line but says nothing about the outcome,
        // so the reader isn't told of it.
        if (status >= 200)
            transfer->reader->onStatus(status);
    }
    return bytes;
}

std::size_t streamBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* transfer = static_cast<StreamTransfer*>(context);
    const std::size_t bytes = size * count;
    transfer->lastActivity = platform::monotonicSeconds();
    // When the reader wants no more, 0 makes curl abort. streamRequest then sees a write error,
    // although the cause lies in the reply.
    return transfer->reader->feed(data, bytes) ? bytes : 0;
}

}  // namespace

void initialiseNASNetworking()
{
    static std::once_flag once;
    // Concurrent first callers wait here until the set-up is complete, so no request creates a
    // handle too early.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string NASHelperError::errorDescription() const
{
    switch (kind) {
    case Kind::unreachable: return "The NAS helper can't be reached (" + text + ").";
    case Kind::http: return "The NAS helper returned an error (" + std::to_string(status) + "): " + text;
    case Kind::badResponse: return "The NAS helper sent an unexpected response: " + text;
    case Kind::localNetworkBlocked:
        return "This computer is blocking Geminor from the local network, so it can't reach the NAS helper. Allow "
               "Geminor to reach the local network in the firewall's settings, then connect again.";
    case Kind::unauthorized: return "The NAS helper refused the access code.";
    case Kind::cancelled: return "Cancelled.";
    }
    return {};
}

// description_ is built from error_, which works because error_ is declared first in the class and
// so is initialised first. Keeping the text as a member lets what() return a pointer that lasts as
// long as the exception.
NASHelperException::NASHelperException(NASHelperError error)
    : error_(std::move(error)), description_(error_.errorDescription())
{
}

NASHelperClient::NASHelperClient(std::string baseURL, std::string accessCode, Limits limits, TransportMapping mapping)
    : baseURL_(std::move(baseURL)), accessCode_(std::move(accessCode)), limits_(limits), mapping_(std::move(mapping))
{
    // Paths are given without a leading slash, so the base has to end in one: a base ending in
    // ":8080" and the path "v1/hash" join as ":8080/v1/hash". An empty base stays empty.
    if (!baseURL_.empty() && baseURL_.back() != '/')
        baseURL_ += '/';
}

std::string NASHelperClient::url(const std::string& path) const { return baseURL_ + path; }

std::string NASHelperClient::host() const
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // With no flags set, curl doesn't guess a scheme, so a base without one yields an empty host.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, baseURL_.c_str(), 0) != CURLUE_OK)
        return {};
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return {};
    std::string result(host);
    // curl allocated this string, so it is copied and then released with curl's own function.
    curl_free(host);
    return result;
}

// Sends the access code and returns the decoded hello for status 200. The order of the checks
// matters: transport failure first, then 401, then 200, and lastly the reader's error for other
// statuses, such as a 302 that isn't followed.
NASHelperHello NASHelperClient::fetchHello(double timeout) const
{
    initialiseNASNetworking();
    Easy easy(curl_easy_init());
    if (!easy)
        throw std::bad_alloc();
    HeaderList headers = appendHeader(nullptr, "Authorization: Bearer " + accessCode_);
    char errorBuffer[CURL_ERROR_SIZE];
    commonOptions(easy.get(), url("v1/hello"), headers.get(), errorBuffer);
    // Seconds to whole milliseconds: 2.5 gives 2500. curl takes 0 as no total limit, so pass at
    // least 0.001.
    const auto milliseconds = static_cast<long>(timeout * 1000.0);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, milliseconds);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
    HelloTransfer transfer;
    transfer.easy = easy.get();
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collectHello);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);

    // Without callbacks a hello can't be cancelled; the timeouts set above bound it.
    const auto ended = perform(easy.get(), nullptr, nullptr);
    // An error reply cut short on purpose ends with a write error, yet its status is valid and
    // tells more than "unreachable" would.
    const bool stoppedErrorBody = transfer.errorReply && transfer.errorReply->stoppedErrorBody();
    if (ended.code != CURLE_OK && !stoppedErrorBody) {
        const auto text = transportText(ended.code, errorBuffer);
        throw NASHelperException(mapping_ ? mapping_(static_cast<int>(ended.code), text)
                                          : NASHelperError::unreachable(text));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 401)
        throw NASHelperException(NASHelperError::unauthorized());
    if (status == 200)
        return decodeHello(transfer.body);
    if (!transfer.errorReply) {
        // An error reply without a body: the reader still gives the error.
        transfer.errorReply.emplace([](const json&) { return std::nullopt; });
        transfer.errorReply->onStatus(status);
    }
    // Turns the status and whatever part of the body was kept into the exception.
    transfer.errorReply->finish();
    throw NASHelperException(NASHelperError::http(status, {}));  // not reached: finish threw
}

void NASHelperClient::streamRequest(const std::string& path, const json& body, const LineHandler& handle) const
{
    // An empty function means the request can't be cancelled; perform tests for that before
    // calling it.
    streamRequest(path, body, IsCancelled{}, handle);
}

// Posts `body` and feeds the reply to `handle` and `takeRaw` while it arrives, on the calling
// thread. Lines may therefore have been handled already when this throws. Except after a
// cancellation, the way the transfer ended is given to the reader, whose finish() settles the
// outcome.
void NASHelperClient::streamRequest(const std::string& path, const json& body, const IsCancelled& isCancelled,
                                    const LineHandler& handle, const RawLineHandler& takeRaw,
                                    const Progress& progress) const
{
    initialiseNASNetworking();
    const std::string payload = body.dump();  // throws before anything is sent
    Easy easy(curl_easy_init());
    if (!easy)
        throw std::bad_alloc();
    HeaderList headers = appendHeader(nullptr, "Authorization: Bearer " + accessCode_);
    headers = appendHeader(std::move(headers), "Content-Type: application/json");
    // A header name with no value removes the header. Otherwise curl may announce a larger body
    // with "Expect: 100-continue" and pause for an answer before sending it.
    headers = appendHeader(std::move(headers), "Expect:");
    char errorBuffer[CURL_ERROR_SIZE];
    commonOptions(easy.get(), url(path), headers.get(), errorBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    // curl doesn't copy the payload, so the string must outlive the transfer. The explicit size
    // keeps curl from measuring it with strlen.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, limits_.connectSeconds);
    // curl's own check, fewer than 1 byte per second over the idle time, stands behind the more
    // exact isIdle below.
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, limits_.idleSeconds);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, limits_.totalSeconds);

    NDJSONStreamReader reader(handle, takeRaw);
    // The idle clock starts now, so a host that sends nothing at all is also caught.
    StreamTransfer transfer{easy.get(), &reader, platform::monotonicSeconds()};
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, streamHeader);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, streamBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);

    // The connection has its own limit; the idle limit counts once the request is sent.
    const double idleLimit = static_cast<double>(limits_.idleSeconds);
    const double connectLimit = static_cast<double>(limits_.connectSeconds);
    // curl reports a connect time of 0 until the connection stands, and the larger limit applies
    // until then. With an idle limit of 5 and a connect limit of 60, 10 quiet seconds end a
    // connected transfer but not one that is still connecting.
    auto isIdle = [&] {
        const double quiet = platform::monotonicSeconds() - transfer.lastActivity;
        curl_off_t connected = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
        return quiet > (connected > 0 ? idleLimit : std::max(idleLimit, connectLimit));
    };
    // Bytes or lines that keep coming without bringing anything new (a line
    // that grows forever, progress, errors or records of unknown kinds over
    // and over) stop at the progress limit rather than at the whole reply's.
    const double progressLimit = static_cast<double>(limits_.recordSeconds);
    std::size_t broughtSoFar = 0;
    double lastBrought = platform::monotonicSeconds();
    bool progressStalled = false;
    // Idling is tested first and leaves progressStalled false, which is how the code after the
    // transfer picks between the two error texts. Without a count only the idle limit applies.
    auto isStalled = [&] {
        if (isIdle())
            return true;
        if (!progress.count)
            return false;
        const double now = platform::monotonicSeconds();
        // A changed count restarts the clock. With a limit of 300 and the last change seen at
        // second 100, the request goes on at second 400 and stops at the first check after it.
        if (const auto brought = progress.count(); brought != broughtSoFar) {
            broughtSoFar = brought;
            lastBrought = now;
            return false;
        }
        progressStalled = now - lastBrought > progressLimit;
        return progressStalled;
    };
    const auto ended = perform(easy.get(), isCancelled, isStalled);
    // Thrown directly, without asking the reader, so a cancelled request is reported as cancelled
    // whatever the reply held so far.
    if (ended.how == Ended::How::cancelled)
        throw NASHelperException(NASHelperError::cancelled());
    if (ended.how == Ended::How::idle && progressStalled) {
        // Reported as a bad response, since the agent was still sending. The text reads, for
        // example, "no new hash result for 300 s".
        reader.complete(NASHelperError::badResponse("no new " + progress.what + " for " +
                                                    std::to_string(limits_.recordSeconds) + " s"));
    } else if (ended.how == Ended::How::idle) {
        reader.complete(NASHelperError::unreachable("no data from the NAS helper for " +
                                                    std::to_string(limits_.idleSeconds) + " s"));
    } else if (ended.code != CURLE_OK) {
        // A problem found in a line wins over the abort it caused.
        const auto text = transportText(ended.code, errorBuffer);
        reader.complete(mapping_ ? mapping_(static_cast<int>(ended.code), text) : NASHelperError::unreachable(text));
    }
    // Called after a clean transfer as well, because a reply can end without a transport error and
    // still be faulty.
    reader.finish();
}

// Builds one entry of the "files" array. "id" is the item's index in the request. A full stamp
// sends size, inode and mtime and takes precedence over expectedSize, which sends the size alone;
// with neither, just "id" and "p" are sent.
json NASHelperClient::hashItemJSON(std::size_t position, const HashItem& item)
{
    json object = {{"id", position}, {"p", item.relativePath}};
    if (item.expected) {
        object["s"] = item.expected->size;
        object["i"] = item.expected->inode;
        object["m"] = item.expected->mtime;
    } else if (item.expectedSize) {
        object["s"] = *item.expectedSize;
    }
    return object;
}

void NASHelperClient::requestHashes(HashKind kind, std::int64_t sampleCount, std::int64_t workers,
                                    const std::vector<HashItem>& items, const OnResult& onResult) const
{
    requestHashes(kind, sampleCount, workers, items, IsCancelled{}, onResult);
}

void NASHelperClient::requestHashes(HashKind kind, std::int64_t sampleCount, std::int64_t workers,
                                    const std::vector<HashItem>& items, const IsCancelled& isCancelled,
                                    const OnResult& onResult) const
{
    // Starts as an array so that an empty item list is sent as [] and not as null.
    json files = json::array();
    for (std::size_t i = 0; i < items.size(); ++i)
        files.push_back(hashItemJSON(i, items[i]));
    const json body = {{"kind", std::string(hashKindName(kind))},
                       {"sampleCount", sampleCount},
                       {"workers", workers},
                       {"files", std::move(files)}};
    HashReplyState state;
    // One flag per requested item, indexed by the "id" sent above.
    state.seen.assign(items.size(), false);
    // The line handler and the progress count both work on `state`, which stays valid because
    // streamRequest blocks until the reply is over. Growth of `answered` is what keeps the request
    // within the progress limit.
    streamRequest("v1/hash", body, isCancelled, parseHashLine(state, kind, onResult), {},
                  Progress{[&state] { return state.answered; }, "hash result"});
    // A reply can end cleanly at the transport level and still fall short of the request, so the
    // collected state is checked against the number of items.
    if (auto problem = checkHashReplyEnd(state, items.size()))
        throw NASHelperException(*problem);
}

}  // namespace geminor
