#include "platform/HelperTransport.h"

#include "platform/FileDescriptor.h"
#include "platform/UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace geminor::platform {

namespace {

using Clock = std::chrono::steady_clock;
// No deadline: wait as long as it takes.
constexpr Clock::time_point kNever = Clock::time_point::max();

Clock::time_point deadlineAfter(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

enum class IoResult { done, timedOut, closed, failed, refused };

// The header a refusing listener sends in place of a message: a length no
// message can have.
constexpr std::uint64_t kRefusal = ~std::uint64_t(0);
// How long the listener waits before it accepts again when it had no
// descriptor or memory for a connection.
constexpr int kAcceptPauseMilliseconds = 100;

// Waits until `fd` is ready for `events` or the deadline passes.
IoResult waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline != kNever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return IoResult::timedOut;
            timeout = left > 60'000 ? 60'000 : static_cast<int>(left);
        }
        pollfd item{fd, events, 0};
        int ready = ::poll(&item, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return IoResult::failed;
        }
        if (ready > 0)
            return IoResult::done;
    }
}

IoResult writeAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoResult waited = waitFor(fd, POLLOUT, deadline);
            if (waited != IoResult::done)
                return waited;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::closed : IoResult::failed;
    }
    return IoResult::done;
}

IoResult readExact(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0)
            return IoResult::closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IoResult waited = waitFor(fd, POLLIN, deadline);
            if (waited != IoResult::done)
                return waited;
            continue;
        }
        return errno == ECONNRESET ? IoResult::closed : IoResult::failed;
    }
    return IoResult::done;
}

// Writes one message. `beforeLastByte`, when given, runs before the last
// byte is sent, once the message itself is no longer needed: the peer has
// the whole message only after it has run.
IoResult writeMessage(int fd, const std::vector<std::uint8_t>& message, Clock::time_point deadline,
                      const std::function<void()>& beforeLastByte = nullptr)
{
    std::uint8_t header[8];
    std::uint64_t length = message.size();
    for (int i = 0; i < 8; ++i)
        header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    const bool empty = message.empty();
    IoResult result = writeAll(fd, header, empty ? sizeof header - 1 : sizeof header, deadline);
    if (result == IoResult::done && !empty)
        result = writeAll(fd, message.data(), message.size() - 1, deadline);
    if (result != IoResult::done)
        return result;
    const std::uint8_t last = empty ? header[sizeof header - 1] : message.back();
    if (beforeLastByte)
        beforeLastByte();
    return writeAll(fd, &last, 1, deadline);
}

// Reads one message; a length above `limit` counts as a failure, and one
// that `admit` (when given) does not let in before the deadline as a time-out.
// The buffer grows by what has arrived, so an announced length costs nothing
// until its bytes come.
IoResult readMessage(int fd, std::vector<std::uint8_t>& message, Clock::time_point deadline, std::uint64_t limit,
                     const std::function<bool(std::uint64_t, Clock::time_point)>& admit = nullptr)
{
    std::uint8_t header[8];
    IoResult result = readExact(fd, header, sizeof header, deadline);
    if (result != IoResult::done)
        return result;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i)
        length |= std::uint64_t(header[i]) << (8 * i);
    if (length == kRefusal)
        return IoResult::refused;
    if (length > limit)
        return IoResult::failed;
    if (admit && !admit(length, deadline))
        return IoResult::timedOut;
    constexpr std::size_t kChunk = 256 * 1024;
    message.clear();
    while (message.size() < length) {
        std::size_t filled = message.size();
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - filled));
        message.resize(filled + chunk);
        result = readExact(fd, message.data() + filled, chunk, deadline);
        if (result != IoResult::done)
            return result;
    }
    return IoResult::done;
}

std::string describe(const std::filesystem::path& socketPath, const std::string& why)
{
    return socketPath.native() + ": " + why;
}

// What a request handler's thread needs to tell whether its work is still
// wanted (HelperListener::requestAbandoned).
struct RequestWatch {
    int fd = -1;
    Clock::time_point deadline = kNever;
};
thread_local const RequestWatch* currentRequest = nullptr;
// What the handler of the current request asked to keep until its reply is sent.
thread_local std::vector<std::shared_ptr<void>>* currentHolders = nullptr;

PeerCredentials readPeerCredentials(int fd)
{
    PeerCredentials peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        peer.pid = credentials.pid;
        peer.uid = credentials.uid;
        peer.gid = credentials.gid;
    }
    if (peer.pid > 0) {
        std::error_code error;
        peer.executable = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
    }
    return peer;
}

}  // namespace

HelperTransport::CallResult HelperTransport::call(const std::filesystem::path& socketPath,
                                                  const std::vector<std::uint8_t>& request, double timeoutSeconds)
{
    CallResult result;
    Clock::time_point deadline = deadlineAfter(timeoutSeconds);
    const auto address = unixSocketAddress(socketPath.native());
    if (!address) {
        result.status = CallStatus::cannotConnect;
        result.detail = describe(socketPath, "not a usable socket path");
        return result;
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        result.status = CallStatus::cannotConnect;
        result.detail = describe(socketPath, std::strerror(errno));
        return result;
    }

    // A full listen backlog answers EAGAIN at once on Unix sockets; try again
    // until the deadline rather than calling the helper unreachable.
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
            break;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EINPROGRESS) {
            if (Clock::now() >= deadline) {
                result.status = CallStatus::timedOut;
                result.detail = describe(socketPath, "connection not accepted in time");
                return result;
            }
            ::usleep(5'000);
            continue;
        }
        result.status = CallStatus::cannotConnect;
        result.detail = describe(socketPath, std::strerror(error));
        return result;
    }

    // Whoever serves the socket reads the request and is believed: it must be
    // root's. A socket another user bound in the helper's place gets nothing.
    ucred server{};
    socklen_t serverLength = sizeof server;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &server, &serverLength) != 0) {
        result.status = CallStatus::cannotConnect;
        result.detail = describe(socketPath, std::string("cannot tell who serves it: ") + std::strerror(errno));
        return result;
    }
    if (server.uid != 0) {
        result.status = CallStatus::cannotConnect;
        result.detail = describe(socketPath, "served by user " + std::to_string(server.uid) +
                                                 ", not root; nothing was sent");
        return result;
    }

    // What a refusing peer sends, whether or not it took the request.
    auto refused = [&](IoResult io) {
        if (io != IoResult::refused)
            return false;
        result.reply.clear();
        result.status = CallStatus::notAuthorised;
        result.detail = describe(socketPath, "the helper refused this user");
        return true;
    };
    auto finish = [&](IoResult io, const char* what) {
        int error = errno;
        switch (io) {
        case IoResult::done:
            result.status = CallStatus::replied;
            break;
        case IoResult::timedOut:
            result.status = CallStatus::timedOut;
            result.detail = describe(socketPath, std::string("timed out while ") + what);
            break;
        case IoResult::closed:
            result.status = CallStatus::noResult;
            result.detail = describe(socketPath, "connection closed without a reply");
            break;
        case IoResult::failed:
        case IoResult::refused:
            result.status = CallStatus::noResult;
            result.detail = describe(socketPath, std::string(what) + " failed: " + std::strerror(error));
            break;
        }
        return result;
    };

    IoResult sent = writeMessage(socket.get(), request, deadline);
    if (sent != IoResult::done) {
        // A peer that refused the connection may have closed it before the
        // request was through; its refusal may still be there to read.
        if (sent == IoResult::closed &&
            refused(readMessage(socket.get(), result.reply, deadlineAfter(0.5), maximumMessageBytes)))
            return result;
        result.reply.clear();
        return finish(sent, "sending");
    }
    IoResult received = readMessage(socket.get(), result.reply, deadline, maximumMessageBytes);
    if (refused(received))
        return result;
    if (received != IoResult::done)
        result.reply.clear();
    return finish(received, "receiving");
}

bool runsAllowedExecutable(pid_t pid, const std::vector<std::filesystem::path>& allowed)
{
    if (pid <= 0)
        return false;
    struct stat running {};
    // stat() through the /proc link reaches the very file the process was
    // started from, even when its path has since been replaced or removed.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &running) != 0 || !S_ISREG(running.st_mode))
        return false;
    for (const auto& path : allowed) {
        struct stat candidate {};
        if (::stat(path.c_str(), &candidate) != 0)
            continue;
        if (candidate.st_dev == running.st_dev && candidate.st_ino == running.st_ino)
            return true;
    }
    return false;
}

HelperListener::HelperListener(int fd) : listenFd_(fd)
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    freedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || freedFd_ < 0) {
        int error = errno;
        ::close(listenFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        if (freedFd_ >= 0)
            ::close(freedFd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
}

std::unique_ptr<HelperListener> HelperListener::bind(const std::filesystem::path& socketPath, mode_t mode)
{
    const auto address = unixSocketAddress(socketPath.native());
    if (!address)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), socketPath.native());

    std::filesystem::path folder = socketPath.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        if (std::filesystem::create_directories(folder, error))
            ::chmod(folder.c_str(), 0755);
        if (error)
            throw std::system_error(error, folder.native());
    }
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            throw std::system_error(EEXIST, std::generic_category(), socketPath.native() + " is not a socket");
        ::unlink(socketPath.c_str());
    }

    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    // Bind under a umask that lets nobody in before the chmod below.
    mode_t previous = ::umask(0777);
    int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    int bindError = errno;
    ::umask(previous);
    if (bound != 0)
        throw std::system_error(bindError, std::generic_category(), "bind " + socketPath.native());
    if (::chmod(socketPath.c_str(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + socketPath.native());
    if (::listen(socket.get(), SOMAXCONN) != 0)
        throw std::system_error(errno, std::generic_category(), "listen " + socketPath.native());
    return std::unique_ptr<HelperListener>(new HelperListener(socket.release()));
}

std::unique_ptr<HelperListener> HelperListener::adopt(int listeningFd)
{
    ::fcntl(listeningFd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<HelperListener>(new HelperListener(listeningFd));
}

int HelperListener::socketFromActivation()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    int fd = -1;
    if (pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() && std::strtol(fds, nullptr, 10) >= 1)
        fd = 3;  // SD_LISTEN_FDS_START
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return fd;
}

HelperListener::~HelperListener()
{
    stop();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    if (freedFd_ >= 0)
        ::close(freedFd_);
}

void HelperListener::start(PeerCheck check, RequestHandler handler, RefusalHandler refused, Options options)
{
    check_ = std::move(check);
    handler_ = std::move(handler);
    refused_ = std::move(refused);
    options_ = options;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HelperListener::stop()
{
    std::map<uid_t, std::deque<Waiting>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        requestRoom_.notify_all();
        for (auto& connection : connections_) {
            if (connection.fd >= 0)
                ::shutdown(connection.fd, SHUT_RDWR);
        }
        waiting.swap(waiting_);
    }
    for (auto& [uid, queue] : waiting) {
        for (auto& entry : queue)
            ::close(entry.fd);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    if (acceptThread_.joinable())
        acceptThread_.join();
    // No new connection can appear now; join the ones still being served.
    std::list<Connection> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.swap(connections_);
    }
    for (auto& connection : remaining) {
        if (connection.thread.joinable())
            connection.thread.join();
    }
}

std::function<bool()> HelperListener::requestAbandoned()
{
    if (!currentRequest)
        return [] { return false; };
    return [watch = *currentRequest] {
        if (watch.deadline != kNever && Clock::now() >= watch.deadline)
            return true;
        // A peer that closed its end, or stop() shutting this one down, shows
        // as a hang-up; a peer that only waits for the reply shows nothing.
        pollfd item{watch.fd, 0, 0};
        return ::poll(&item, 1, 0) > 0 && (item.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    };
}

void HelperListener::keepUntilReplied(std::shared_ptr<void> holder)
{
    if (currentHolders)
        currentHolders->push_back(std::move(holder));
}

bool HelperListener::admitRequest(std::uint64_t length, Clock::time_point deadline)
{
    if (length <= Options::smallRequestBytes)
        return true;
    std::unique_lock lock(mutex_);
    // A request longer than all the room is let in alone.
    auto fits = [&] {
        return stopping_ || requestBytesHeld_ == 0 || requestBytesHeld_ + length <= options_.maximumRequestBytesHeld;
    };
    if (!requestRoom_.wait_until(lock, deadline, fits) || stopping_)
        return false;
    requestBytesHeld_ += length;
    return true;
}

void HelperListener::releaseRequest(std::uint64_t length)
{
    if (length <= Options::smallRequestBytes)
        return;
    {
        std::lock_guard lock(mutex_);
        requestBytesHeld_ -= length;
    }
    requestRoom_.notify_all();
}

void HelperListener::reapFinished()
{
    std::list<Connection> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (it->finished)
                finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (auto& connection : finished)
        connection.thread.join();
}

std::size_t HelperListener::servedFor(uid_t uid) const
{
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [uid](const auto& c) {
        return !c.finished && c.uid == uid;
    }));
}

void HelperListener::acceptLoop()
{
    const std::size_t capacity = std::max<std::size_t>(options_.maximumConnections, 1);
    bool shortageTold = false;  // told of the shortage that lasts
    for (;;) {
        reapFinished();
        launchWaiting();
        bool full;
        {
            std::lock_guard lock(mutex_);
            full = connections_.size() >= capacity;
        }
        // While full, the listening socket is left alone: new peers wait in
        // its backlog until a connection ends.
        pollfd items[3] = {{wakeFd_, POLLIN, 0}, {freedFd_, POLLIN, 0}, {full ? -1 : listenFd_, POLLIN, 0}};
        int ready = ::poll(items, 3, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (items[0].revents)
            return;
        if (items[1].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t got = ::read(freedFd_, &count, sizeof count);
            continue;
        }
        if (!items[2].revents)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A peer that gave up already is simply gone. Short of
            // descriptors or memory, the peer stays in the backlog and the
            // socket stays readable: wait a little (or for a connection to
            // end) rather than spin while the shortage lasts.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!shortageTold)
                    tell(std::string("cannot accept a connection for now: ") + std::strerror(errno));
                shortageTold = true;
                pollfd pause[2] = {{wakeFd_, POLLIN, 0}, {freedFd_, POLLIN, 0}};
                ::poll(pause, 2, kAcceptPauseMilliseconds);
            }
            continue;
        }
        shortageTold = false;
        admit(fd);
    }
}

// A new connection is served at once while its user has a place; otherwise
// it waits, unread, behind that user's earlier ones, and only other users'
// connections go ahead of it.
void HelperListener::admit(int fd)
{
    PeerCredentials peer = readPeerCredentials(fd);
    std::size_t perUser = std::max<std::size_t>(options_.maximumConnectionsPerUser, 1);
    std::unique_lock lock(mutex_);
    if (stopping_) {
        ::close(fd);
        return;
    }
    auto queue = waiting_.find(peer.uid);
    bool behindOthers = queue != waiting_.end() && !queue->second.empty();
    if (!behindOthers && servedFor(peer.uid) < perUser) {
        lock.unlock();
        launch(fd, peer);
        return;
    }
    auto& line = waiting_[peer.uid];
    if (line.size() < options_.maximumWaitingPerUser) {
        line.push_back({fd, std::move(peer)});
        return;
    }
    lock.unlock();
    ::close(fd);
    tell("closed a connection of user " + std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) +
         "): that user has " + std::to_string(perUser) + " connections served and " +
         std::to_string(options_.maximumWaitingPerUser) + " waiting");
}

void HelperListener::launchWaiting()
{
    const std::size_t capacity = std::max<std::size_t>(options_.maximumConnections, 1);
    const std::size_t perUser = std::max<std::size_t>(options_.maximumConnectionsPerUser, 1);
    std::vector<Waiting> ready;
    {
        std::lock_guard lock(mutex_);
        std::size_t served = connections_.size();
        for (auto it = waiting_.begin(); it != waiting_.end() && served < capacity;) {
            std::size_t ofUser = servedFor(it->first);
            while (!it->second.empty() && ofUser < perUser && served < capacity) {
                Waiting entry = std::move(it->second.front());
                it->second.pop_front();
                // A peer that gave up while it waited is not worth a thread.
                pollfd item{entry.fd, 0, 0};
                if (::poll(&item, 1, 0) > 0 && (item.revents & POLLHUP)) {
                    ::close(entry.fd);
                    continue;
                }
                ready.push_back(std::move(entry));
                ++ofUser;
                ++served;
            }
            it = it->second.empty() ? waiting_.erase(it) : std::next(it);
        }
    }
    for (auto& entry : ready)
        launch(entry.fd, entry.peer);
}

void HelperListener::launch(int fd, const PeerCredentials& peer)
{
    std::lock_guard lock(mutex_);
    if (stopping_) {
        ::close(fd);
        return;
    }
    connections_.emplace_back();
    auto connection = std::prev(connections_.end());
    connection->fd = fd;
    connection->uid = peer.uid;
    try {
        connection->thread = std::thread([this, connection, peer] {
            try {
                serve(connection->fd, peer);
            } catch (const std::exception& error) {
                tell(std::string("a connection ended by an exception: ") + error.what());
            } catch (...) {
                tell("a connection ended by an exception");
            }
            std::lock_guard done(mutex_);
            ::close(connection->fd);
            connection->fd = -1;
            connection->finished = true;
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(freedFd_, &one, sizeof one);
        });
    } catch (const std::system_error& error) {
        // No thread to be had now: this peer is dropped, the next may fare better.
        ::close(fd);
        connections_.erase(connection);
        tell(std::string("no thread for a connection: ") + error.what());
    }
}

void HelperListener::tell(const std::string& text) const
{
    if (!options_.report)
        return;
    try {
        options_.report(text);
    } catch (...) {
    }
}

void HelperListener::serve(int fd, const PeerCredentials& peer)
{
    if (!check_ || !check_(peer)) {
        if (refused_)
            refused_(peer);
        std::uint8_t refusal[8];
        std::memset(refusal, 0xff, sizeof refusal);
        writeAll(fd, refusal, sizeof refusal, deadlineAfter(1));
        return;
    }
    std::vector<std::uint8_t> request;
    std::uint64_t admitted = 0;
    auto admit = [&](std::uint64_t length, Clock::time_point deadline) {
        if (!admitRequest(length, deadline))
            return false;
        admitted = length;
        return true;
    };
    IoResult received = readMessage(fd, request, deadlineAfter(options_.requestTimeoutSeconds),
                                    options_.maximumRequestBytes, admit);
    // The room is held from the reading of the request to the end of its
    // handler, who has the request's bytes until then.
    struct Release {
        HelperListener& listener;
        std::uint64_t& length;
        ~Release() { listener.releaseRequest(length); }
    } release{*this, admitted};
    if (received != IoResult::done)
        return;
    RequestWatch watch{fd, deadlineAfter(options_.workTimeoutSeconds)};
    std::vector<std::shared_ptr<void>> holders;
    currentRequest = &watch;
    currentHolders = &holders;
    struct Forget {
        ~Forget()
        {
            currentRequest = nullptr;
            currentHolders = nullptr;
        }
    } forget;
    std::optional<std::vector<std::uint8_t>> reply = handler_(peer, std::move(request));
    releaseRequest(std::exchange(admitted, 0));
    // The reply's memory goes before what accounts for it, and both before
    // the peer has the whole reply: a peer that asks again as soon as it
    // has its answer finds the memory of that answer given back.
    auto giveBack = [&] {
        reply.reset();
        holders.clear();
    };
    if (reply)
        writeMessage(fd, *reply, deadlineAfter(options_.replyTimeoutSeconds), giveBack);
    giveBack();
}

}  // namespace geminor::platform
