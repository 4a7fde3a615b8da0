#include "foundation/FileServices.h"

#include "foundation/FileServices+Internal.h"
#include "foundation/FileServices+Stoppable.h"
#include "platform/FileIO.h"
#include "platform/Date.h"
#include "platform/FileDescriptor.h"
#include "platform/HeapSettings.h"
#include "platform/VolumeInfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "platform/UserDefaults.h"

// How the walk works
//
// One task per folder. A task opens its folder relative to its parent's open
// descriptor (openat with O_NOFOLLOW), so a folder swapped for a link while the
// walk runs is never followed, and reads the names with getdents64 into a
// buffer of the worker's own. Folders are recognised from the entry type the
// listing gives; every other entry costs one fstatat without following links,
// and a symbolic link one more stat that follows it for its target's device
// and inode. No per-entry allocation except the file's path, and none at all
// for a file below the caller's minimum size, which is only counted.
//
// Tasks wait on a stack (last in, first out), so the walk goes deep first.
// A waiting task holds its folder's name only, beside its parent: a listed
// folder whose subfolders wait is kept as its name and its own parent, so
// what waits costs the same at any depth, and a worker makes the path of the
// folder it lists in a buffer of its own. Such a folder keeps its descriptor
// open while its subfolders wait, but a walk keeps at most kMostOpenFolders
// of them: beyond that the one opened first is closed, and a subfolder whose
// parent is closed is reached again from the nearest open folder above, one
// name at a time and without links, as the walk reached it the first time.
// The folders passed on the way are kept open for their own waiting
// subfolders, at most kMostReopened of them, so a deep walk going back up
// pays for each descent once every few levels. A folder that cannot be opened
// for want of descriptors or memory ends the walk with that error: it is no
// unreadable folder. Each worker keeps its files in a list of its own; the
// lists are joined once at the end. The one lock guards the stack, the open
// folders, the counters, the unreadable list and the folders being listed,
// and is taken a few times per folder and once per batch of findings, never
// per file.
//
// What the walk holds is counted as it is found, in batches of a few tens of
// kibibytes per worker, and a list's larger room before it is taken: a caller
// that bounds the walk's memory (the helper) sees it grow batch by batch,
// however many entries one folder has, and can end it there.

namespace geminor {

namespace {

using fileservices::pathExtension;

constexpr std::string_view kRecoveryFolderName = "Geminor-Trash";
constexpr std::string_view kLostAndFoundName = "lost+found";
constexpr std::size_t kListingBufferSize = 64 * 1024;
// More workers than this would only contend for the same disk and lock.
constexpr std::int64_t kMostWorkers = 256;
// Findings a worker gathers before it adds them to what the walk holds.
constexpr std::int64_t kBatchBytes = 64 * 1024;

// Folders a walk keeps open for the subfolders waiting in them, beside its
// root; and folders a worker keeps open as it reaches a folder again.
constexpr std::size_t kMostOpenFolders = 32;
constexpr std::size_t kMostReopened = 16;

// Whether an open failed for want of descriptors or memory, which says
// nothing about the folder.
bool isShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// A listed folder whose subfolders wait to be listed.
struct Folder {
    std::shared_ptr<Folder> parent;  // none for the root
    std::string name;                // in its parent; the root's whole path
    // Its part of what the walk holds, given back when it goes.
    std::int64_t charged = 0;
    std::atomic<std::int64_t>* freed = nullptr;
    // Guarded by the walk's lock:
    int fd = -1;                      // -1 while closed
    std::size_t waiting = 0;          // subfolders queued and not opened yet
    std::size_t users = 0;            // workers opening from its descriptor now
    std::list<std::shared_ptr<Folder>>::iterator opened;  // while open, except the root

    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
        if (freed)
            freed->fetch_add(charged, std::memory_order_relaxed);
        // A deep chain goes one folder at a time, not by a recursion as deep.
        while (parent && parent.use_count() == 1) {
            std::shared_ptr<Folder> next = std::move(parent->parent);
            parent = std::move(next);
        }
    }
};

struct Task {
    // The listed folder it is in; none for the root.
    std::shared_ptr<Folder> parent;
    // Its name in the parent; the root's path.
    std::string name;
    bool inProtectedContainer = false;
    // The root folder opened by the caller (-1: open `name`); the walk
    // takes a copy of it, the caller keeps its own.
    int openedRoot = -1;
    // A subfolder's part of what the walk holds while it waits.
    std::int64_t charged = 0;
};

// A subfolder waiting to be listed, beside its name's characters: its name in
// the worker's list and its task on the stack, each with the room a growing
// list keeps for as many again.
constexpr std::int64_t kQueuedFolderBytes = 2 * sizeof(std::string) + 2 * sizeof(Task) + 64;
// A listed folder kept for its waiting subfolders, beside its name's
// characters: the folder and its shared count.
constexpr std::int64_t kListedFolderBytes = sizeof(Folder) + 64;

// Per-worker scratch space, reused from folder to folder.
struct Worker {
    std::vector<FileServices::EnumeratedFile> files;
    std::int64_t filesBelowMinimum = 0;
    // Found since the walk's counts last took them in.
    std::int64_t unpublishedFiles = 0;
    std::int64_t unpublishedBytes = 0;
    std::unique_ptr<char[]> listing{new char[kListingBufferSize]};
    std::vector<std::string> subfolders;
    std::vector<bool> subfolderProtected;
    // The path of the folder being listed, and the folder (kept for its
    // subfolders) whose path it is once listed: the next folder's path is
    // this one's, longer by a name, as often as the walk goes down.
    std::string path;
    std::shared_ptr<Folder> pathFolder;
    std::string scratch;
    std::vector<const Folder*> chain;
    std::vector<std::shared_ptr<Folder>> closed;
};

// The root's descriptor: a copy of the caller's, or its path opened.
int openRootFolder(const Task& task)
{
    if (task.openedRoot >= 0)
        return ::fcntl(task.openedRoot, F_DUPFD_CLOEXEC, 0);
    return platform::openDescriptorAt(AT_FDCWD, task.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY);
}

int openSubfolder(int folder, const std::string& name)
{
    return platform::openDescriptorAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY);
}

bool statEntry(int folder, const char* name, struct ::stat& status, int flags)
{
    return platform::statusAt(folder, name, status, flags);
}

std::int32_t deviceNumber(dev_t device)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(device));
}

std::string childPath(const std::string& folder, std::string_view name)
{
    std::string path;
    const bool atTop = folder.size() == 1;  // "/"
    path.reserve(folder.size() + 1 + name.size());
    path.append(atTop ? std::string_view() : std::string_view(folder));
    path.push_back('/');
    path.append(name);
    return path;
}

// The absolute form of `path` with "." and ".." taken out and every link of
// the longest prefix that exists resolved: how a root that realpath cannot
// resolve (it does not exist) is still reported under a stable name.
std::string resolveLinksAsFarAsPossible(const std::string& path)
{
    std::vector<std::string> parts;
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        absolute = std::string(cwd ? cwd : "/") + "/" + path;
        std::free(cwd);
    }
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        std::string part = absolute.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string resolved = "/";
    std::size_t used = 0;
    for (std::size_t count = parts.size(); count > 0; --count) {
        std::string prefix;
        for (std::size_t i = 0; i < count; ++i)
            prefix += "/" + parts[i];
        if (auto real = platform::realPath(prefix)) {
            resolved = std::move(*real);
            used = count;
            break;
        }
    }
    for (std::size_t i = used; i < parts.size(); ++i) {
        if (resolved.size() > 1)
            resolved += '/';
        resolved += parts[i];
    }
    return resolved;
}

std::string resolveRoot(const std::string& root)
{
    if (auto resolved = platform::realPath(root))
        return std::move(*resolved);
    return resolveLinksAsFarAsPossible(root);
}

class Enumeration {
public:
    Enumeration(std::vector<std::string> excluded, const FileServices::CancellationTest* isCancelled,
                std::uint64_t minimumFileSize, const fileservices::HoldingTest* mayHold)
        : isCancelled_(isCancelled), mayHold_(mayHold && *mayHold ? mayHold : nullptr),
          minimumFileSize_(minimumFileSize)
    {
        // Stored without the trailing "/" every excluded path gets, so a folder
        // path is looked up as it stands.
        for (auto& path : excluded) {
            if (path.empty() || path.back() != '/')
                path.push_back('/');
            path.pop_back();
            excluded_.insert(std::move(path));
        }
    }

    void run(std::string root, std::int64_t workerCount, int openedRoot = -1)
    {
        Task rootTask;
        rootTask.openedRoot = openedRoot;
        rootTask.inProtectedContainer = FileServices::isPathInProtectedContainer(root);
        rootTask.name = std::move(root);
        stack_.push_back(std::move(rootTask));

        const auto width = static_cast<std::size_t>(std::clamp<std::int64_t>(workerCount, 1, kMostWorkers));
        workers_.resize(width);
        std::vector<std::thread> threads;
        threads.reserve(width - 1);
        for (std::size_t i = 1; i < width; ++i) {
            try {
                threads.emplace_back([this, i] { work(workers_[i]); });
            } catch (...) {
                break;  // no more threads to be had: the ones running will do
            }
        }
        work(workers_[0]);
        for (auto& thread : threads)
            thread.join();
        // Whatever a stopped walk left open closes now.
        std::list<std::shared_ptr<Folder>> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(openFolders_);
            stack_.clear();
        }
    }

    bool cancelled() const
    {
        return refused_.load(std::memory_order_relaxed) || shortage_.load(std::memory_order_relaxed) != 0 ||
               (isCancelled_ && *isCancelled_ && (*isCancelled_)());
    }

    // The errno of the open that failed for want of descriptors or memory, 0 when none did.
    int shortage() const { return shortage_.load(std::memory_order_relaxed); }

    FileServices::EnumerationResult takeResult()
    {
        FileServices::EnumerationResult result;
        // The largest list becomes the result, so the common case of one busy
        // worker (or one worker) copies nothing.
        auto largest = std::max_element(workers_.begin(), workers_.end(), [](const Worker& a, const Worker& b) {
            return a.files.size() < b.files.size();
        });
        std::size_t total = 0;
        for (const auto& worker : workers_) {
            total += worker.files.size();
            result.filesBelowMinimum += worker.filesBelowMinimum;
        }
        result.files = std::move(largest->files);
        result.files.reserve(total);
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (it == largest)
                continue;
            std::move(it->files.begin(), it->files.end(), std::back_inserter(result.files));
            platform::releaseStorage(it->files);
        }
        result.unreadableDirectories = std::move(unreadable_);
        return result;
    }

    FileServices::EnumerationProgress snapshot()
    {
        const double now = platform::monotonicSeconds();
        FileServices::EnumerationProgress progress;
        std::lock_guard lock(mutex_);
        const InFlight* oldest = nullptr;
        for (const auto& entry : inFlight_) {
            if (!oldest || entry.start < oldest->start)
                oldest = &entry;
        }
        progress.filesFound = filesFound_;
        progress.bytesHeld = bytesHeld_;
        progress.directoriesListed = directoriesListed_;
        progress.directoriesQueued = static_cast<std::int64_t>(stack_.size() + running_);
        if (oldest) {
            progress.oldestInFlightPath = *oldest->path;
            progress.oldestInFlightSeconds = now - oldest->start;
        }
        return progress;
    }

private:
    struct InFlight {
        const std::string* path;
        double start;
    };

    void work(Worker& worker)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !stack_.empty() || running_ == 0; });
            if (stack_.empty())
                break;  // nothing queued and nothing running: the walk is over
            Task task = std::move(stack_.back());
            stack_.pop_back();
            ++running_;
            lock.unlock();
            scanDirectory(task, worker);
            worker.unpublishedBytes -= task.charged;
            task = Task();  // let the parent go outside the lock
            lock.lock();
            --running_;
            if (running_ == 0 && stack_.empty())
                wake_.notify_all();
        }
        lock.unlock();
        worker.pathFolder.reset();
    }

    void cancelPending()
    {
        std::vector<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(stack_);
        }
        // Folders close here, outside the lock.
    }

    // Closes the descriptor of a folder whose subfolders all left, or that
    // makes room for others, unless a worker opens from it now. Under the lock.
    void closeLocked(Folder& folder)
    {
        if (folder.fd < 0 || folder.users != 0 || !folder.parent)
            return;
        ::close(folder.fd);
        folder.fd = -1;
        openFolders_.erase(folder.opened);  // may destroy `folder`
    }

    // Keeps `fd` open for the subfolders waiting in `folder`, closing the
    // folder opened first beyond the bound. Under the lock.
    void keepOpenLocked(const std::shared_ptr<Folder>& folder, int fd)
    {
        folder->fd = fd;
        folder->opened = openFolders_.insert(openFolders_.end(), folder);
        for (auto it = openFolders_.begin(); openFolders_.size() > kMostOpenFolders && it != openFolders_.end();) {
            Folder& candidate = **it;
            ++it;
            if (candidate.users == 0)
                closeLocked(candidate);
        }
    }

    // Opens the task's folder: the root, or a subfolder from its parent's
    // descriptor, reaching a closed parent again from the nearest open folder
    // above it. -1 with errno when it cannot be opened.
    int openTaskFolder(const Task& task, Worker& worker)
    {
        if (!task.parent)
            return openRootFolder(task);
        Folder& parent = *task.parent;
        std::unique_lock lock(mutex_);
        auto& closed = worker.closed;
        closed.clear();
        // (The root is open as long as the walk runs.)
        std::shared_ptr<Folder> above = task.parent;
        while (above->fd < 0) {
            closed.push_back(above);
            above = above->parent;
        }
        Folder* anchor = above.get();
        ++anchor->users;
        const int from = anchor->fd;
        lock.unlock();

        // Down from the open folder, one name at a time: the last few passed
        // on the way stay open for the subfolders waiting in them.
        std::deque<std::pair<std::shared_ptr<Folder>, platform::FileDescriptor>> passed;
        int error = 0;
        int at = from;
        for (std::size_t i = closed.size(); i-- > 0;) {
            platform::FileDescriptor next(openSubfolder(at, closed[i]->name));
            if (!next.valid()) {
                error = errno;
                break;
            }
            at = next.get();
            passed.emplace_back(std::move(closed[i]), std::move(next));
            if (passed.size() > kMostReopened)
                passed.pop_front();
        }
        closed.clear();
        int fd = error == 0 ? openSubfolder(at, task.name) : -1;
        if (fd < 0 && error == 0)
            error = errno;

        lock.lock();
        --anchor->users;
        for (auto& [folder, descriptor] : passed) {
            if (folder->fd < 0 && folder->waiting > 0)
                keepOpenLocked(folder, descriptor.release());
        }
        if (anchor->waiting == 0)
            closeLocked(*anchor);
        // This subfolder is no longer waiting in its parent.
        if (--parent.waiting == 0)
            closeLocked(parent);
        lock.unlock();
        passed.clear();
        errno = error;
        return fd;
    }

    // Takes the worker's unpublished findings into the walk's counts and,
    // when they grew, asks whether the walk may hold that much. False (and
    // the walk stops) when it may not.
    bool publishLocked(Worker& worker)
    {
        filesFound_ += worker.unpublishedFiles;
        bytesHeld_ += worker.unpublishedBytes - freed_.exchange(0, std::memory_order_relaxed);
        const bool grew = worker.unpublishedBytes > 0;
        worker.unpublishedFiles = 0;
        worker.unpublishedBytes = 0;
        if (grew && mayHold_ && !refused_.load(std::memory_order_relaxed) &&
            !(*mayHold_)(static_cast<std::size_t>(std::max<std::int64_t>(bytesHeld_, 0))))
            refused_ = true;
        return !refused_.load(std::memory_order_relaxed);
    }

    bool publish(Worker& worker)
    {
        std::lock_guard lock(mutex_);
        return publishLocked(worker);
    }

    // Adds findings to the worker's batch, publishing it once it is large
    // enough; false when the walk may hold no more.
    bool note(Worker& worker, std::int64_t files, std::int64_t bytes)
    {
        worker.unpublishedFiles += files;
        worker.unpublishedBytes += bytes;
        return worker.unpublishedBytes < kBatchBytes || publish(worker);
    }

    void finishFolder(Worker& worker, bool unreadable)
    {
        std::lock_guard lock(mutex_);
        for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
            if (it->path == &worker.path) {
                inFlight_.erase(it);
                break;
            }
        }
        ++directoriesListed_;
        if (unreadable) {
            unreadable_.push_back(worker.path);
            // The copy, with room for as many again in the list.
            worker.unpublishedBytes +=
                static_cast<std::int64_t>(platform::heapBytes(unreadable_.back()) + 2 * sizeof(std::string));
        }
        publishLocked(worker);
    }

    // Ends the walk for want of descriptors or memory: what it found is not
    // the whole tree, and no folder of it is unreadable.
    void runShort(int error)
    {
        int none = 0;
        shortage_.compare_exchange_strong(none, error);
        cancelPending();
    }

    // The path of the task's folder, in the worker's buffer.
    void makePath(const Task& task, Worker& worker)
    {
        auto& path = worker.path;
        if (!task.parent) {
            path = task.name;
            worker.pathFolder.reset();
            return;
        }
        if (task.parent != worker.pathFolder) {
            // Up to the root, then its names in order.
            worker.chain.clear();
            for (const Folder* folder = task.parent.get(); folder; folder = folder->parent.get())
                worker.chain.push_back(folder);
            path = worker.chain.back()->name;
            for (std::size_t i = worker.chain.size() - 1; i-- > 0;)
                appendName(path, worker.chain[i]->name);
        }
        appendName(path, task.name);
        worker.pathFolder.reset();
    }

    static void appendName(std::string& path, std::string_view name)
    {
        if (path.size() != 1)  // "/"
            path.push_back('/');
        path.append(name);
    }

    // Lists one folder: records its files and queues its subfolders.
    void scanDirectory(Task& task, Worker& worker)
    {
        if (cancelled()) {
            cancelPending();
            return;
        }
        makePath(task, worker);
        {
            std::lock_guard lock(mutex_);
            inFlight_.push_back({&worker.path, platform::monotonicSeconds()});
        }
        const int fd = openTaskFolder(task, worker);
        if (fd < 0) {
            const int error = errno;
            finishFolder(worker, !isShortage(error));
            if (isShortage(error))
                runShort(error);
            return;
        }
        platform::FileDescriptor folder(fd);
        const std::size_t filesBefore = worker.files.size();
        const std::int64_t belowMinimumBefore = worker.filesBelowMinimum;
        worker.subfolders.clear();
        worker.subfolderProtected.clear();
        const int failure = listEntries(task, fd, worker);
        if (failure != 0) {
            // What the folder gave before it failed is dropped: the list
            // keeps its room, the rest goes.
            std::int64_t dropped = 0;
            for (std::size_t i = filesBefore; i < worker.files.size(); ++i)
                dropped += static_cast<std::int64_t>(platform::heapBytes(worker.files[i].path) +
                                                     sizeof(FileServices::EnumeratedFile));
            for (const auto& subfolder : worker.subfolders)
                dropped += static_cast<std::int64_t>(platform::heapBytes(subfolder)) + kQueuedFolderBytes;
            worker.unpublishedFiles -= static_cast<std::int64_t>(worker.files.size() - filesBefore) +
                                       (worker.filesBelowMinimum - belowMinimumBefore);
            worker.unpublishedBytes -= dropped;
            worker.files.resize(filesBefore);
            worker.filesBelowMinimum = belowMinimumBefore;
            worker.subfolders.clear();
            finishFolder(worker, !isShortage(failure));
            if (isShortage(failure))
                runShort(failure);
            return;
        }
        finishFolder(worker, false);
        if (cancelled()) {
            cancelPending();
            return;
        }
        if (worker.subfolders.empty())
            return;
        // The folder stays, by its name, for its subfolders' paths, and open
        // (within the bound) for their opening.
        auto listed = std::make_shared<Folder>();
        listed->parent = task.parent;
        listed->charged = static_cast<std::int64_t>(platform::heapBytes(task.name)) + kListedFolderBytes;
        listed->freed = &freed_;
        listed->name = std::move(task.name);
        // (The task gives back what it was charged as it ends.)
        worker.unpublishedBytes += listed->charged;
        const std::size_t count = worker.subfolders.size();
        {
            std::lock_guard lock(mutex_);
            listed->waiting = count;
            if (listed->parent) {
                keepOpenLocked(listed, folder.release());
            } else {
                listed->fd = folder.release();  // the root, open until the walk ends
            }
            // Reversed, so that the first subfolder listed is taken first.
            for (std::size_t i = count; i-- > 0;) {
                const auto charged =
                    static_cast<std::int64_t>(platform::heapBytes(worker.subfolders[i])) + kQueuedFolderBytes;
                stack_.push_back(
                    Task{listed, std::move(worker.subfolders[i]), worker.subfolderProtected[i], -1, charged});
            }
            publishLocked(worker);
        }
        worker.pathFolder = std::move(listed);
        if (count == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
    }

    // 0, or the errno of a listing that cannot be read to its end. A walk
    // refused more memory ends the listing early; its findings are never used.
    int listEntries(const Task& task, int fd, Worker& worker)
    {
        char* buffer = worker.listing.get();
        for (;;) {
            if (refused_.load(std::memory_order_relaxed))
                return 0;
            ssize_t length = platform::retryOnInterrupt([&] { return ::getdents64(fd, buffer, kListingBufferSize); });
            if (length < 0)
                return errno != 0 ? errno : EIO;
            if (length == 0)
                return 0;
            for (ssize_t offset = 0; offset < length;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                if (entry->d_name[0] == '.')
                    continue;  // hidden, and "." and ".."
                if (!addEntry(task, fd, entry->d_name, entry->d_type, worker))
                    return 0;
            }
        }
    }

    // Makes room for one more file in the worker's list, counting the larger
    // room before it is taken; false when the walk may not hold it.
    bool roomForOneMoreFile(Worker& worker)
    {
        auto& files = worker.files;
        if (files.size() < files.capacity())
            return true;
        const std::size_t larger = std::max<std::size_t>(256, 2 * files.capacity());
        worker.unpublishedBytes +=
            static_cast<std::int64_t>((larger - files.capacity()) * sizeof(FileServices::EnumeratedFile));
        if (!publish(worker))
            return false;
        files.reserve(larger);
        return true;
    }

    // False when the walk may hold no more.
    bool addEntry(const Task& task, int fd, const char* name, unsigned char type, Worker& worker)
    {
        // A folder needs no status: the listing's entry type says what it is
        // (file systems that leave the type unknown get the fstatat below).
        const std::string_view nameView(name);
        if (type == DT_DIR)
            return addSubfolder(task, fd, nameView, worker);
        struct ::stat status;
        if (!statEntry(fd, name, status, AT_SYMLINK_NOFOLLOW)) {
            if (isShortage(errno)) {
                runShort(errno);
                return false;
            }
            return true;  // vanished or unreadable: skipped
        }
        if (S_ISDIR(status.st_mode))
            return addSubfolder(task, fd, nameView, worker);
        const auto kind = S_ISLNK(status.st_mode) ? platform::FileKind::symbolicLink : platform::FileKind::file;
        if (platform::isBelowMinimumSize(kind, static_cast<std::uint64_t>(status.st_size), minimumFileSize_)) {
            ++worker.filesBelowMinimum;
            return note(worker, 1, 0);
        }
        if (!roomForOneMoreFile(worker))
            return false;
        FileServices::EnumeratedFile file;
        file.path = childPath(worker.path, nameView);
        file.fileSize = static_cast<std::uint64_t>(status.st_size);
        file.modificationDate = platform::Date(static_cast<double>(status.st_mtim.tv_sec)
                                               + static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
        file.kind = kind;
        file.isInProtectedContainer =
            task.inProtectedContainer || fileservices::isLibraryPackageExtension(pathExtension(nameView));
        if (file.isSymbolicLink()) {
            struct ::stat target;
            if (statEntry(fd, name, target, 0)) {
                file.deviceID = deviceNumber(target.st_dev);
                file.inode = target.st_ino;
            }
        } else {
            file.deviceID = deviceNumber(status.st_dev);
            file.inode = status.st_ino;
        }
        // Its path's characters, and its record once more for the room the
        // lists are joined into at the end.
        const auto bytes = static_cast<std::int64_t>(platform::heapBytes(file.path) +
                                                     sizeof(FileServices::EnumeratedFile));
        worker.files.push_back(std::move(file));
        return note(worker, 1, bytes);
    }

    bool addSubfolder(const Task& task, int fd, std::string_view name, Worker& worker)
    {
        if (!excluded_.empty()) {
            worker.scratch = worker.path;
            appendName(worker.scratch, name);
            if (excluded_.count(worker.scratch) != 0)
                return true;
        }
        if (name == kRecoveryFolderName || FileServices::isVolumeLostAndFound(fd, name))
            return true;
        const std::string_view extension = pathExtension(name);
        if (fileservices::isPackageExtension(extension))
            return true;
        // Its name only: its path is made when it is listed.
        worker.subfolders.emplace_back(name);
        const auto bytes = static_cast<std::int64_t>(platform::heapBytes(worker.subfolders.back())) + kQueuedFolderBytes;
        worker.subfolderProtected.push_back(task.inProtectedContainer
                                            || fileservices::isLibraryPackageExtension(extension));
        return note(worker, 0, bytes);
    }

    const FileServices::CancellationTest* isCancelled_;
    const fileservices::HoldingTest* mayHold_;
    const std::uint64_t minimumFileSize_;
    std::unordered_set<std::string> excluded_;
    // What listed folders gave back as they went, for the next count; they
    // all go before the walk does.
    std::atomic<std::int64_t> freed_{0};
    std::vector<Worker> workers_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> stack_;
    std::size_t running_ = 0;
    std::vector<InFlight> inFlight_;
    std::int64_t filesFound_ = 0;
    std::int64_t bytesHeld_ = 0;
    std::int64_t directoriesListed_ = 0;
    std::vector<std::string> unreadable_;
    // Listed folders open for their waiting subfolders, the first opened
    // first (the root apart).
    std::list<std::shared_ptr<Folder>> openFolders_;
    // Set once the walk was refused more memory: it stops as if cancelled.
    std::atomic<bool> refused_{false};
    // The errno of an open that failed for want of descriptors or memory.
    std::atomic<int> shortage_{0};
};

FileServices::EnumerationResult runEnumeration(const std::string& root,
                                               const std::vector<std::string>& excludedPaths,
                                               std::int64_t workerCount,
                                               const FileServices::CancellationTest* isCancelled,
                                               const FileServices::ProgressCallback* progress,
                                               double progressInterval, std::uint64_t minimumFileSize,
                                               int openedRoot = -1,
                                               const fileservices::HoldingTest* mayHold = nullptr)
{
    Enumeration enumeration(excludedPaths, isCancelled, minimumFileSize, mayHold);

    // The progress thread: fires every interval from the start, never late
    // firings in a row; stopped and joined before the result is returned, so
    // no snapshot can arrive after this function has returned.
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool timerStopped = false;
    std::thread timer;
    if (progress && *progress && progressInterval > 0) {
        try {
            timer = std::thread([&] {
                using Clock = std::chrono::steady_clock;
                const auto interval = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(progressInterval));
                auto next = Clock::now() + interval;
                std::unique_lock lock(timerMutex);
                for (;;) {
                    if (timerWake.wait_until(lock, next, [&] { return timerStopped; }))
                        return;
                    lock.unlock();
                    (*progress)(enumeration.snapshot());
                    lock.lock();
                    const auto now = Clock::now();
                    while (next <= now)
                        next += interval;  // skip firings missed while delivering
                }
            });
        } catch (...) {
            // No thread for progress: the walk runs without snapshots.
        }
    }

    // A root the caller opened is named as given: it was reached without links.
    enumeration.run(openedRoot >= 0 ? root : resolveRoot(root), workerCount, openedRoot);

    if (timer.joinable()) {
        {
            std::lock_guard lock(timerMutex);
            timerStopped = true;
        }
        timerWake.notify_all();
        timer.join();
    }

    if (enumeration.shortage() != 0) {
        FileServices::EnumerationResult result;
        result.shortage = enumeration.shortage();
        return result;
    }
    if (enumeration.cancelled())
        return {};
    return enumeration.takeResult();
}

}  // namespace

FileServices::EnumerationResult FileServices::enumerateFiles(const std::string& root,
                                                            const std::vector<std::string>& excludedPaths,
                                                            std::int64_t workerCount,
                                                            const CancellationTest& isCancelled,
                                                            const ProgressCallback& progress,
                                                            double progressInterval,
                                                            std::uint64_t minimumFileSize)
{
    return runEnumeration(root, excludedPaths, workerCount, &isCancelled, &progress, progressInterval,
                          minimumFileSize);
}

bool FileServices::isVolumeLostAndFound(int folder, std::string_view name)
{
    return name == kLostAndFoundName && platform::isMountRoot(folder);
}

bool FileServices::isVolumeLostAndFound(const std::string& path)
{
    std::string_view folder(path);
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    const auto slash = folder.rfind('/');
    if (slash == std::string_view::npos || folder.substr(slash + 1) != kLostAndFoundName)
        return false;
    return platform::isMountRoot(slash == 0 ? std::string("/") : std::string(folder.substr(0, slash)));
}

std::int64_t FileServices::enumerationWorkerCount(const std::filesystem::path& helperDefaultsFile)
{
    const platform::UserDefaults defaults(helperDefaultsFile);
    const auto workers = defaults.integer("enumerationWorkers");
    return workers && *workers >= 1 ? *workers : 2;
}

FileServices::EnumerationResult FileServices::enumerateFilesForHelper(const std::string& root,
                                                                     const std::vector<std::string>& excludedPaths,
                                                                     const std::filesystem::path& helperDefaultsFile,
                                                                     int openedRoot)
{
    return fileservices::enumerateFilesForHelper(root, excludedPaths, helperDefaultsFile, openedRoot, nullptr);
}

FileServices::EnumerationResult fileservices::enumerateFilesForHelper(const std::string& root,
                                                                     const std::vector<std::string>& excludedPaths,
                                                                     const std::filesystem::path& helperDefaultsFile,
                                                                     int openedRoot,
                                                                     const FileServices::CancellationTest& isCancelled,
                                                                     const HoldingTest& mayHold)
{
    return runEnumeration(root, excludedPaths, FileServices::enumerationWorkerCount(helperDefaultsFile), &isCancelled,
                          nullptr, 0, 0, openedRoot, &mayHold);
}

}  // namespace geminor
