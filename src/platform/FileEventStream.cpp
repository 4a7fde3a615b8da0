#include "platform/FileEventStream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string joinPath(const std::string& folder, const char* name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool isInside(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// d_type when the file system gives it, lstat otherwise; links are not followed.
bool entryIsDirectory(const std::string& path, const dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::uint32_t translateMask(std::uint32_t mask)
{
    std::uint32_t flags = 0;
    if (mask & IN_CREATE)
        flags |= FileEventFlag::itemCreated;
    if (mask & IN_DELETE)
        flags |= FileEventFlag::itemRemoved;
    if (mask & IN_MODIFY)
        flags |= FileEventFlag::itemModified;
    if (mask & IN_ATTRIB)
        flags |= FileEventFlag::itemInodeMetaMod;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO))
        flags |= FileEventFlag::itemRenamed;
    flags |= (mask & IN_ISDIR) ? FileEventFlag::itemIsDir : FileEventFlag::itemIsFile;
    return flags;
}

}  // namespace

// Shared with the work posted to the queue, so that a batch still queued
// after stop() finds the stream gone and does nothing.
// The callback runs with the mutex held, so stop() waits for a running one;
// recursive, so that the callback may stop its own stream.
struct FileEventStream::Delivery {
    std::recursive_mutex mutex;
    bool active = true;  // guarded by mutex
    Callback callback;
};

std::unique_ptr<FileEventStream> FileEventStream::create(const std::vector<std::string>& roots, double latency,
    SerialQueue& queue, Callback callback, std::string* error)
{
    return create(roots, Scope{}, latency, queue, std::move(callback), error);
}

std::unique_ptr<FileEventStream> FileEventStream::create(const std::vector<std::string>& roots, Scope scope,
    double latency, SerialQueue& queue, Callback callback, std::string* error)
{
    std::unique_ptr<FileEventStream> stream(
        new FileEventStream(roots, std::move(scope), latency, queue, std::move(callback)));
    if (!stream->open(error))
        return nullptr;
    return stream;
}

FileEventStream::FileEventStream(std::vector<std::string> roots, Scope scope, double latency, SerialQueue& queue,
    Callback callback)
    : roots_(std::move(roots)), shallowRoots_(scope.shallowRoots.begin(), scope.shallowRoots.end()),
      excluded_(scope.excluded.begin(), scope.excluded.end()), latency_(latency < 0 ? 0 : latency), queue_(queue),
      delivery_(std::make_shared<Delivery>())
{
    delivery_->callback = std::move(callback);
}

FileEventStream::~FileEventStream()
{
    stop();
    if (inotifyFd_ >= 0)
        ::close(inotifyFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool FileEventStream::open(std::string* error)
{
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        if (error)
            *error = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        if (error)
            *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    for (const auto& root : roots_) {
        if (!watchTree(root, true, nullptr, error))
            return false;
    }
    return true;
}

bool FileEventStream::watchTree(const std::string& top, bool isRoot, std::vector<FileEvent>* found, std::string* error)
{
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        // A root given as a link is watched where it points; links below it are not followed.
        std::uint32_t mask = kWatchMask | ((isRoot && folder == top) ? 0 : IN_DONT_FOLLOW);
        int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), mask);
        if (wd < 0) {
            int code = errno;
            bool limitReached = code == ENOSPC || code == ENOMEM;
            if (limitReached || (isRoot && folder == top)) {
                if (error)
                    *error = folder + ": " + std::strerror(code);
                return false;
            }
            continue;  // gone meanwhile, or unreadable: its parent's events still cover it
        }
        watches_[wd] = folder;
        watchCount_.store(watches_.size());
        if (isRoot && folder == top && shallowRoots_.contains(top))
            continue;

        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            std::string child = joinPath(folder, entry->d_name);
            bool isDirectory = entryIsDirectory(child, entry);
            if (isDirectory && !excluded_.contains(child))
                folders.push_back(child);
            if (found) {
                found->push_back({child, FileEventFlag::itemCreated |
                                             (isDirectory ? FileEventFlag::itemIsDir : FileEventFlag::itemIsFile)});
            }
        }
        ::closedir(dir);
    }
    return true;
}

void FileEventStream::unwatchTree(const std::string& top)
{
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (isInside(it->second, top)) {
            ::inotify_rm_watch(inotifyFd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
    watchCount_.store(watches_.size());
}

void FileEventStream::start()
{
    if (started_)
        return;
    started_ = true;
    reader_ = std::thread([this] { readLoop(); });
}

void FileEventStream::stop()
{
    {
        std::lock_guard lock(delivery_->mutex);
        delivery_->active = false;
    }
    if (reader_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(wakeFd_, &one, sizeof one);
        reader_.join();
    }
}

std::size_t FileEventStream::watchCount() const { return watchCount_.load(); }

void FileEventStream::readLoop()
{
    using Clock = std::chrono::steady_clock;
    std::vector<FileEvent> batch;
    Clock::time_point due{};
    for (;;) {
        int timeout = -1;
        if (!batch.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && (fds[1].revents & POLLIN))
            return;  // stopped
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            bool wasEmpty = batch.empty();
            drain(batch);
            if (wasEmpty && !batch.empty())
                due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency_));
        }
        if (!batch.empty() && Clock::now() >= due)
            deliver(std::exchange(batch, {}));
    }
}

void FileEventStream::drain(std::vector<FileEvent>& batch)
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return;  // EAGAIN: nothing more queued
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every root counts as changed throughout,
                // and folders created meanwhile may still lack a watch.
                for (const auto& root : roots_) {
                    batch.push_back({root, FileEventFlag::mustScanSubDirs | FileEventFlag::itemIsDir});
                    watchTree(root, true, nullptr, nullptr);
                }
                continue;
            }
            auto watch = watches_.find(event->wd);
            if (watch == watches_.end())
                continue;  // a watch already dropped
            if (event->mask & IN_IGNORED) {
                watches_.erase(watch);
                watchCount_.store(watches_.size());
                continue;
            }
            const std::string folder = watch->second;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Below a root, the parent folder reports the same change.
                for (const auto& root : roots_) {
                    if (root == folder)
                        batch.push_back({root, FileEventFlag::rootChanged | FileEventFlag::itemIsDir});
                }
                continue;
            }
            std::string path = event->len > 0 ? joinPath(folder, event->name) : folder;
            batch.push_back({path, translateMask(event->mask)});

            if (!(event->mask & IN_ISDIR))
                continue;
            if (event->mask & (IN_MOVED_FROM | IN_DELETE))
                unwatchTree(path);
            if (excluded_.contains(path))
                continue;
            // Items made in a new folder before its watch existed are reported
            // as created; a folder moved in is reported as itself only.
            if (event->mask & IN_CREATE)
                watchTree(path, false, &batch, nullptr);
            else if (event->mask & IN_MOVED_TO)
                watchTree(path, false, nullptr, nullptr);
        }
    }
}

void FileEventStream::deliver(std::vector<FileEvent> batch)
{
    queue_.async([delivery = delivery_, batch = std::move(batch)] {
        std::lock_guard lock(delivery->mutex);
        if (delivery->active)
            delivery->callback(batch);
    });
}

}  // namespace geminor::platform
