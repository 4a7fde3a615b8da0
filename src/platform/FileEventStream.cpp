#include "platform/FileEventStream.h"

#include "platform/VolumeInfo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// What the nearest existing folder above a missing root reports: the next
// folder of the root's path appearing, or itself going.
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

bool isStrictlyInside(const std::string& path, const std::string& folder)
{
    return path != folder && isInside(path, folder);
}

std::string parentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Links followed, as a root is watched where it points.
bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The nearest folder at or above `path` that exists.
std::string nearestExistingFolder(std::string path)
{
    while (!isDirectory(path) && path != "/" && path != ".")
        path = parentOf(path);
    return path;
}

// The mount points of the open mount table (its fifth field, with \ooo
// escapes for space, tab, newline and backslash).
std::vector<std::string> readMountPoints(int table)
{
    std::string text;
    char buffer[16 * 1024];
    if (::lseek(table, 0, SEEK_SET) != 0)
        return {};
    for (;;) {
        ssize_t count = ::read(table, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    std::vector<std::string> points;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        std::size_t field = 0;
        for (int skipped = 0; skipped < 4 && field != std::string_view::npos; ++skipped) {
            field = line.find(' ', field);
            if (field != std::string_view::npos)
                ++field;
        }
        if (field == std::string_view::npos)
            continue;
        std::string_view encoded = line.substr(field, line.find(' ', field) - field);
        std::string point;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '\\' && i + 3 < encoded.size()) {
                point += static_cast<char>(((encoded[i + 1] - '0') << 6) | ((encoded[i + 2] - '0') << 3) |
                                           (encoded[i + 3] - '0'));
                i += 3;
            } else {
                point += encoded[i];
            }
        }
        points.push_back(std::move(point));
    }
    return points;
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
    : shallowRoots_(scope.shallowRoots.begin(), scope.shallowRoots.end()),
      excluded_(scope.excluded.begin(), scope.excluded.end()), latency_(latency < 0 ? 0 : latency), queue_(queue),
      delivery_(std::make_shared<Delivery>())
{
    delivery_->callback = std::move(callback);
    for (auto& root : roots)
        roots_.push_back({std::move(root)});
}

FileEventStream::~FileEventStream()
{
    stop();
    if (inotifyFd_ >= 0)
        ::close(inotifyFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    if (ancestorFd_ >= 0)
        ::close(ancestorFd_);
    if (mountTableFd_ >= 0)
        ::close(mountTableFd_);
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
        if (!watchTree(root.path, true, nullptr, error))
            return false;
    }
    // Without /proc no mount is noticed; the rest works as before.
    mountTableFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountTableFd_ >= 0)
        mountPoints_ = mountPointsBelowRoots();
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
        if (isRoot && folder == top) {
            for (auto& root : roots_) {
                if (root.path == top)
                    root = Root{top, wd, false, false, isMountRoot(top)};
            }
        }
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
        // The mount table signals a change with POLLPRI (POLLERR too); a
        // negative descriptor is passed over.
        pollfd fds[4] = {{inotifyFd_, POLLIN, 0}, {ancestorFd_, POLLIN, 0}, {mountTableFd_, POLLPRI, 0},
            {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 4, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && (fds[3].revents & POLLIN))
            return;  // stopped
        bool wasEmpty = batch.empty();
        if (ready > 0 && (fds[0].revents & POLLIN))
            drain(batch);
        if (ready > 0 && (fds[1].revents & POLLIN))
            drainAncestors(batch);
        if (ready > 0 && (fds[2].revents & (POLLPRI | POLLERR)))
            refreshMounts(batch);
        if (wasEmpty && !batch.empty())
            due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency_));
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
            break;  // EAGAIN: nothing more queued
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every root counts as changed throughout,
                // and folders created meanwhile may still lack a watch.
                for (auto& root : roots_) {
                    if (root.lost)
                        continue;
                    batch.push_back({root.path, FileEventFlag::mustScanSubDirs | FileEventFlag::itemIsDir});
                    // Its own removal may have been among the events lost.
                    if (!watchTree(root.path, true, nullptr, nullptr) && !isDirectory(root.path))
                        loseRoot(root, false, batch);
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
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // Below a root, the parent folder reports a removal or a move;
                // an unmount there shows in the mount table.
                for (auto& root : roots_) {
                    if (!root.lost && root.watch == event->wd)
                        loseRoot(root, (event->mask & IN_UNMOUNT) != 0, batch);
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
    loseUnwatchedRoots(batch);
    if (anyRootLost())
        reattachLostRoots(batch);
}

void FileEventStream::loseRoot(Root& root, bool byUnmount, std::vector<FileEvent>& batch)
{
    batch.push_back({root.path, FileEventFlag::rootChanged | FileEventFlag::itemIsDir});
    // The old folder's watches follow it wherever it went; none of it is at
    // the path any more.
    unwatchTree(root.path);
    root.watch = -1;
    root.lost = true;
    root.lostByUnmount = byUnmount;
}

void FileEventStream::loseUnwatchedRoots(std::vector<FileEvent>& batch)
{
    for (auto& root : roots_) {
        if (!root.lost && !watches_.contains(root.watch))
            loseRoot(root, false, batch);
    }
}

bool FileEventStream::anyRootLost() const
{
    return std::any_of(roots_.begin(), roots_.end(), [](const Root& root) { return root.lost; });
}

void FileEventStream::reattachLostRoots(std::vector<FileEvent>& batch)
{
    std::unordered_set<int> waitingOn;
    for (auto& root : roots_) {
        if (!root.lost)
            continue;
        // Each round either watches the root or waits on a folder above it;
        // one appearing between the look and the watch gives another round.
        for (int round = 0; round < 64 && root.lost; ++round) {
            if (isDirectory(root.path)) {
                // The folder an unmount left at a mount point is watched, but
                // the root has come back only when a volume is there again.
                const bool mountPointLeft = root.lostByUnmount && root.mountRoot && !isMountRoot(root.path);
                // Watched once its own watch is made, even when the watch
                // limit leaves folders below it unwatched.
                watchTree(root.path, true, nullptr, nullptr);
                if (!root.lost) {
                    if (!mountPointLeft) {
                        batch.push_back({root.path, FileEventFlag::rootReturned | FileEventFlag::mustScanSubDirs |
                                                        FileEventFlag::itemIsDir});
                    }
                    break;
                }
            }
            const std::string waitingAt = nearestExistingFolder(root.path);
            // Made when first needed, as each instance counts against a
            // small limit per user; without it the mount table still tells.
            if (ancestorFd_ < 0)
                ancestorFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            int wd = ancestorFd_ < 0 ? -1 : ::inotify_add_watch(ancestorFd_, waitingAt.c_str(), kAncestorMask);
            if (wd >= 0) {
                ancestorWatches_[wd] = waitingAt;
                waitingOn.insert(wd);
            }
            if (waitingAt == root.path || nearestExistingFolder(root.path) == waitingAt)
                break;  // nothing new below it since the watch began: it will tell
        }
    }
    for (auto it = ancestorWatches_.begin(); it != ancestorWatches_.end();) {
        if (waitingOn.contains(it->first)) {
            ++it;
        } else {
            ::inotify_rm_watch(ancestorFd_, it->first);
            it = ancestorWatches_.erase(it);
        }
    }
}

void FileEventStream::drainAncestors(std::vector<FileEvent>& batch)
{
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        ssize_t length = ::read(ancestorFd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_IGNORED)
                ancestorWatches_.erase(event->wd);
        }
    }
    if (anyRootLost())
        reattachLostRoots(batch);
}

std::vector<std::string> FileEventStream::mountPointsBelowRoots()
{
    std::vector<std::string> below;
    for (auto& point : readMountPoints(mountTableFd_)) {
        const bool inRoot = std::any_of(roots_.begin(), roots_.end(), [&](const Root& root) {
            return !shallowRoots_.contains(root.path) && isStrictlyInside(point, root.path);
        });
        const bool inExcluded = std::any_of(excluded_.begin(), excluded_.end(),
            [&](const std::string& excluded) { return isInside(point, excluded); });
        if (inRoot && !inExcluded)
            below.push_back(std::move(point));
    }
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    return below;
}

void FileEventStream::refreshMounts(std::vector<FileEvent>& batch)
{
    // The watch of the folder at `path` now: asking for one gives the watch
    // it has, or a new one for a folder not watched, which is dropped at once
    // (-1). None when nothing can be watched there.
    auto watchAt = [this](const std::string& path, std::uint32_t mask) -> std::optional<int> {
        int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), mask);
        if (wd < 0)
            return std::nullopt;
        if (watches_.contains(wd))
            return wd;
        ::inotify_rm_watch(inotifyFd_, wd);
        return -1;
    };

    for (auto& root : roots_) {
        if (root.lost)
            continue;
        auto watch = watchAt(root.path, kWatchMask);
        if (!watch) {
            loseRoot(root, true, batch);
            continue;
        }
        if (*watch == root.watch)
            continue;
        // A volume mounted at or above the root's path, or one there gone.
        const bool volumeGone = root.mountRoot && !isMountRoot(root.path);
        unwatchTree(root.path);
        if (volumeGone)
            batch.push_back({root.path, FileEventFlag::rootChanged | FileEventFlag::itemIsDir});
        root.watch = -1;
        root.lost = true;
        root.lostByUnmount = volumeGone;
        watchTree(root.path, true, nullptr, nullptr);
        if (!root.lost && !volumeGone) {
            batch.push_back({root.path, FileEventFlag::rootReturned | FileEventFlag::mustScanSubDirs |
                                            FileEventFlag::itemIsDir});
        }
    }
    loseUnwatchedRoots(batch);

    // Mount points below roots, now and at the last look: one mounted is
    // watched and reported; where one went, the folder it leaves is watched.
    auto now = mountPointsBelowRoots();
    std::vector<std::string> points;
    std::set_union(now.begin(), now.end(), mountPoints_.begin(), mountPoints_.end(), std::back_inserter(points));
    if (!points.empty()) {
        std::unordered_set<std::string> watched;
        for (const auto& [wd, folder] : watches_)
            watched.insert(folder);
        for (const auto& point : points) {
            if (!watched.contains(parentOf(point)))
                continue;  // not below a watched folder (a root lost, or an excluded one)
            auto watch = watchAt(point, kWatchMask | IN_DONT_FOLLOW);
            if (!watch || *watch >= 0)
                continue;
            unwatchTree(point);
            watchTree(point, false, nullptr, nullptr);
            if (std::binary_search(now.begin(), now.end(), point))
                batch.push_back({point, FileEventFlag::mustScanSubDirs | FileEventFlag::itemIsDir});
        }
    }
    mountPoints_ = std::move(now);
    if (anyRootLost())
        reattachLostRoots(batch);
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
