#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace geminor::platform {

// The link between the application and its privileged helper: a Unix-domain
// stream socket, one connection per call. A message on the wire is its length
// (8 bytes, little-endian) followed by that many bytes; the bytes themselves
// are opaque here (src/protocol gives them meaning).
//
// Client side: HelperTransport::call. Server side: HelperListener.
namespace HelperTransport {

// Largest reply a client accepts; a longer announced length ends the
// exchange without reading it. Buffers grow as the bytes arrive, never to an
// announced length up front. (Requests have a much smaller limit of the
// listener's: they carry paths and lists, not bulk data.)
inline constexpr std::uint64_t maximumMessageBytes = std::uint64_t(1) << 31;

enum class CallStatus {
    replied,        // `reply` holds the peer's answer
    cannotConnect,  // no socket at the path, nobody listening, no permission to connect, or not root serving it
    timedOut,       // the deadline passed before the whole reply arrived
    noResult,       // connected, but the peer closed (or reset) the connection without a reply
    notAuthorised,  // the peer refused to serve this process's user
};

struct CallResult {
    CallStatus status = CallStatus::noResult;
    std::vector<std::uint8_t> reply;  // only for `replied`
    std::string detail;               // why, for the other statuses ("<socket>: <system text>")
};

// One call: connects to the socket at `socketPath`, sends `request` as one
// message, waits for one message back, closes. The whole exchange (connect,
// send, receive) must fit in `timeoutSeconds`. Blocks the calling thread; any
// thread may call it, and concurrent calls share nothing. Never throws.
//
// Requests carry the paths the user works on, and replies are trusted: the
// process serving the socket must be root's (the kernel's word, SO_PEERCRED),
// or nothing is sent and the call ends as cannotConnect.
CallResult call(const std::filesystem::path& socketPath, const std::vector<std::uint8_t>& request,
                double timeoutSeconds);

}  // namespace HelperTransport

// What the kernel says about the process at the other end of a connection.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The peer's executable (/proc/<pid>/exe) when it was checked; empty when
    // it could not be read. For log lines: the check itself compares files.
    std::filesystem::path executable;
};

// True when the process `pid` runs one of `allowed` (compared as files, by
// device and inode, so another path to the same file counts and a copy does
// not). False when the process is gone or its executable cannot be examined.
bool runsAllowedExecutable(pid_t pid, const std::vector<std::filesystem::path>& allowed);

struct HelperListenerOptions {
    // Longest a connection may take to deliver its request (and so the
    // longest an idle connection is kept).
    double requestTimeoutSeconds = 30;
    // Longest the peer may take to take the reply. The reply's bytes, and
    // what the handler keeps with them (keepUntilReplied), are held until
    // then: a peer that does not read must not hold them for long, and one
    // that reads takes even the largest reply in a few seconds.
    double replyTimeoutSeconds = 30;
    // Largest request accepted; a longer announced length closes the
    // connection before anything more is read.
    std::uint64_t maximumRequestBytes = std::uint64_t(16) << 20;
    // Most bytes of requests longer than `smallRequestBytes` held at once,
    // summed over all connections (from their reading to the end of their
    // handler): another such request waits, unread, for room, and is closed
    // unanswered at its request deadline. Requests carry paths and lists,
    // so only a client that sends megabytes of them ever waits.
    std::uint64_t maximumRequestBytesHeld = std::uint64_t(64) << 20;
    static constexpr std::uint64_t smallRequestBytes = 64 * 1024;
    // Connections served at once; further peers wait in the listen backlog
    // until one ends.
    std::size_t maximumConnections = 32;
    // Connections of one user (by the kernel's uid) served at once, so that
    // one user's idle or slow connections never take every place. A user's
    // further connections wait, accepted but unread, for one of that user's
    // to end; beyond `maximumWaitingPerUser` of them a new one is closed at
    // once.
    std::size_t maximumConnectionsPerUser = 8;
    std::size_t maximumWaitingPerUser = 32;
    // Longest the work for one request may take (see requestAbandoned).
    double workTimeoutSeconds = 180;
    // Told what went wrong with a connection (an exception of a handler, no
    // thread to be had); may run on any of the listener's threads.
    std::function<void(const std::string&)> report;
};

// The server side: listens on a Unix-domain socket and serves every
// connection on a thread of its own, at most `maximumConnections` at once and
// at most `maximumConnectionsPerUser` of one user.
// For each connection, in order: the peer check runs (before anything is
// read); a refused peer gets a refusal (a header no message can have; the
// client reads it as notAuthorised) and its connection is closed; otherwise one
// request message is read, the request handler answers it, the answer is
// written back and the connection is closed. An exception that escapes a
// handler ends that connection only.
//
// Ownership: the listener owns its socket and threads; destroying it (or
// stop()) stops accepting, closes the connections that wait for their turn,
// wakes those that wait for input, and joins every thread, which waits for
// handlers that are still running.
class HelperListener {
public:
    // Runs on the connection's thread. True lets the connection be served.
    using PeerCheck = std::function<bool(const PeerCredentials&)>;
    // Runs on the connection's thread, concurrently with other connections'
    // handlers. The result is sent back; nullopt closes without a reply.
    using RequestHandler =
        std::function<std::optional<std::vector<std::uint8_t>>(const PeerCredentials&, std::vector<std::uint8_t>)>;
    // Runs on the connection's thread when the peer check refused a peer.
    using RefusalHandler = std::function<void(const PeerCredentials&)>;

    using Options = HelperListenerOptions;

    // Creates the socket at `socketPath` (its folder is created with mode 0755
    // when missing; a stale socket there is replaced; anything else there is an
    // error) with permissions `mode`. Throws std::system_error.
    static std::unique_ptr<HelperListener> bind(const std::filesystem::path& socketPath, mode_t mode);
    // Takes over a socket that is already listening (socket activation).
    static std::unique_ptr<HelperListener> adopt(int listeningFd);
    // The socket handed over by systemd socket activation (LISTEN_PID,
    // LISTEN_FDS), or -1. Clears the variables so children do not see them.
    static int socketFromActivation();

    ~HelperListener();
    HelperListener(const HelperListener&) = delete;
    HelperListener& operator=(const HelperListener&) = delete;

    // Starts the accept thread. Call once.
    void start(PeerCheck check, RequestHandler handler, RefusalHandler refused = {}, Options options = Options());
    // Stops accepting and joins every thread; idempotent. Not from a handler.
    void stop();

    // For a request handler: a test, to be asked between the steps of long
    // work (chunks, samples, folders), of whether that work should stop
    // because the request's deadline (workTimeoutSeconds) has passed, the
    // peer has closed its connection, or the listener stops. Taken on the
    // handler's thread, it may be asked from any thread until the handler
    // returns. Taken on another thread, it always answers false.
    static std::function<bool()> requestAbandoned();

    // For a request handler: `holder` is kept until the handler's reply has
    // been sent (or could not be), then let go after the reply's bytes; what
    // a reply's memory is accounted by can so outlive the handler. Taken on
    // another thread, it is let go at once.
    static void keepUntilReplied(std::shared_ptr<void> holder);

private:
    explicit HelperListener(int fd);
    void acceptLoop();
    void admit(int fd);
    void launch(int fd, const PeerCredentials& peer);
    void launchWaiting();
    std::size_t servedFor(uid_t uid) const;
    void serve(int fd, const PeerCredentials& peer);
    bool admitRequest(std::uint64_t length, std::chrono::steady_clock::time_point deadline);
    void releaseRequest(std::uint64_t length);
    void reapFinished();
    void tell(const std::string& text) const;

    struct Connection {
        int fd = -1;
        uid_t uid = 0;
        std::thread thread;
        bool finished = false;
    };
    struct Waiting {
        int fd = -1;
        PeerCredentials peer;
    };

    int listenFd_ = -1;
    int wakeFd_ = -1;   // stop()
    int freedFd_ = -1;  // a connection ended
    PeerCheck check_;
    RequestHandler handler_;
    RefusalHandler refused_;
    Options options_;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Connection> connections_;  // served, each on a thread
    std::map<uid_t, std::deque<Waiting>> waiting_;  // accepted, over their user's share
    bool stopping_ = false;
    std::uint64_t requestBytesHeld_ = 0;  // of requests above smallRequestBytes
    std::condition_variable requestRoom_;
};

}  // namespace geminor::platform
