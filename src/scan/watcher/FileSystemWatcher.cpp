/*
 * Turns raw file events into debounced directory rescans, split between two threads. On the
 * watcher's queue, eventCallback unpacks a batch, and handleEvents filters it through shouldIgnore
 * and reduces each remaining event to a directory. The resulting set is posted to the main thread,
 * where mergeAndArmTimers adds it to the pending directories and arms two timers; whichever fires
 * first flushes the set to the delegate. Pending directories, timers and the active flag belong to
 * the main thread and need no lock, while the queue's half reads only fields settled before
 * start().
 */
#include "scan/watcher/FileSystemWatcher.h"

#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "platform/SystemLocations.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace geminor {

namespace {

namespace Flag = platform::FileEventFlag;

// A path as a double-quoted literal with quotes, backslashes and control
// characters escaped, so that a list of paths reads unambiguously in the log.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged; as negative signed
    // chars they would fall under the 0x20 test below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string pathList(const std::vector<std::string>& paths)
{
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i ? ", " : "") + quoted(paths[i]);
    return out + "]";
}

std::string joined(const std::vector<std::string>& paths)
{
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i ? ", " : "") + paths[i];
    return out;
}

// Whether `path` is or lies inside `folder`.
bool isAtOrBelow(std::string_view path, std::string_view folder)
{
    // The slash test keeps siblings apart: with folder /a/b, the paths /a/b and /a/b/c match but
    // /a/bc does not. The folder must come without a trailing slash, or paths inside it fail.
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether a component of `path` is a volume's trash of one user, ".Trash-"
// followed by the user id. Such a folder sits at the top of its volume; the
// name alone is reserved for it, so where it sits is not checked.
bool hasVolumeTrashComponent(std::string_view path)
{
    constexpr std::string_view kPrefix = ".Trash-";
    // In /mnt/usb/.Trash-1000/files the prefix is found at 9, right after a slash, and the
    // component ends at 20, which leaves "1000" as the id. A name such as .Trash-old has a
    // non-digit and the search goes on behind it.
    for (std::size_t at = path.find(kPrefix); at != std::string_view::npos; at = path.find(kPrefix, at + 1)) {
        if (at == 0 || path[at - 1] != '/')
            continue;
        auto end = path.find('/', at);
        auto uid = path.substr(at + kPrefix.size(), end == std::string_view::npos ? end : end - at - kPrefix.size());
        if (!uid.empty() && uid.find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    return false;
}

// The length of the longest of `roots` that `path` is or lies inside; 0 when
// it lies inside none.
std::size_t containingRootLength(std::string_view path, const std::vector<std::string>& roots)
{
    std::size_t longest = 0;
    for (std::string_view root : roots) {
        // Trailing slashes would break both isAtOrBelow and the length callers compare against; a
        // lone "/" is kept.
        while (root.size() > 1 && root.ends_with('/'))
            root.remove_suffix(1);
        // "/" needs its own test: isAtOrBelow would look for a second slash right after the first
        // and reject nearly every path.
        const bool contains = root == "/" ? path.starts_with('/') : isAtOrBelow(path, root);
        if (contains && root.size() > longest)
            longest = root.size();
    }
    return longest;
}

// Whether `path` is or lies inside the lost+found at the top of a mounted
// file system: fsck's, not the user's, and passed over like a trash folder
// where it turns up inside a watched root. One that is the root, or holds
// it, the user chose to watch.
bool isInVolumeLostAndFound(std::string_view path, const std::vector<std::string>& roots)
{
    constexpr std::string_view kComponent = "/lost+found";
    const auto chosen = containingRootLength(path, roots);
    // With /mnt/disk watched, chosen is 9 and the lost+found in /mnt/disk/lost+found/x ends at 20,
    // so it is examined. With /mnt/disk/lost+found itself watched, chosen is 20 as well and the
    // component is passed over. Without a containing root, chosen is 0 and each lost+found
    // component is examined.
    for (auto at = path.find(kComponent); at != std::string_view::npos; at = path.find(kComponent, at + 1)) {
        const auto end = at + kComponent.size();
        if (end != path.size() && path[end] != '/')
            continue;
        if (end <= chosen)
            continue;
        if (FileServices::isVolumeLostAndFound(std::string(path.substr(0, end))))
            return true;
    }
    return false;
}

// False also when the status cannot be read, so handleEvents treats a vanished item like a file
// and takes its parent folder.
bool isExistingDirectory(const std::string& path)
{
    auto status = platform::status(path);
    return status && S_ISDIR(status->st_mode);
}

}  // namespace

std::shared_ptr<FileSystemWatcher> FileSystemWatcher::initWithFolder(const std::filesystem::path& folder, Timing timing)
{
    // The constructor is protected, which rules out make_shared. The shared_ptr must exist before
    // any event arrives, because weak_from_this() yields an empty reference without one and posted
    // work would be dropped.
    std::shared_ptr<FileSystemWatcher> watcher(new FileSystemWatcher({folder.string()}, timing));
    LogManager::info("FileSystemWatcher initialized for: " + folder.string());
    return watcher;
}

std::shared_ptr<FileSystemWatcher> FileSystemWatcher::initWithFolders(std::vector<std::string> paths, Timing timing)
{
    std::shared_ptr<FileSystemWatcher> watcher(new FileSystemWatcher(std::move(paths), timing));
    LogManager::info("FileSystemWatcher initialized for " + std::to_string(watcher->watchPaths_.size()) +
                     " paths: " + joined(watcher->watchPaths_));
    return watcher;
}

std::shared_ptr<FileSystemWatcher> FileSystemWatcher::initWithChildFolders(const std::string& folder,
    std::vector<std::string> children, std::vector<std::string> excluded, Timing timing)
{
    std::shared_ptr<FileSystemWatcher> watcher(new FileSystemWatcher(std::move(children), timing));
    // Both fields are set before the watcher is handed out and must not change after start():
    // handleEvents reads the shallow folder on the queue without a lock.
    watcher->shallowFolder_ = folder;
    watcher->excluded_ = std::move(excluded);
    LogManager::info("FileSystemWatcher initialized for " + folder + " without descending and " +
                     std::to_string(watcher->watchPaths_.size()) + " paths: " + joined(watcher->watchPaths_));
    return watcher;
}

FileSystemWatcher::FileSystemWatcher(std::vector<std::string> paths, Timing timing)
    : watchPaths_(std::move(paths)), timing_(timing)
{
}

// Names this class's stop() outright because a derived override can no longer run here: the
// derived part is already destroyed.
FileSystemWatcher::~FileSystemWatcher()
{
    // The stream calls back into this object without holding it.
    FileSystemWatcher::stop();
}

void FileSystemWatcher::start()
{
    if (isActive_)
        return;
    createStream();
    isActive_ = true;
    LogManager::info("FSEvents monitoring started for " + std::to_string(watchPaths_.size()) + " path(s)");
}

void FileSystemWatcher::stop()
{
    if (!isActive_)
        return;
    // The event source is shut down first, then the timers and the pending set, so a stopped
    // watcher has nothing left to flush. The stream may be absent, since createStream can leave
    // none.
    if (eventStream_) {
        eventStream_->stop();
        eventStream_.reset();
    }
    cancelTimers();
    pendingDirectories_.clear();
    isActive_ = false;
    LogManager::info("FSEvents monitoring stopped for " + std::to_string(watchPaths_.size()) + " path(s)");
}

void FileSystemWatcher::createStream()
{
    // A shallow folder alone is enough to watch: a folder without watchable children still reports
    // changes of its own entries.
    if (watchPaths_.empty() && !shallowFolder_) {
        LogManager::warning("No paths to watch — skipping FSEvents stream setup");
        return;
    }
    auto roots = watchPaths_;
    platform::FileEventStream::Scope scope;
    if (shallowFolder_) {
        // The shallow folder goes into both lists: as a root so that it is watched, and as a
        // shallow root so that the stream does not descend into it.
        roots.push_back(*shallowFolder_);
        scope.shallowRoots.push_back(*shallowFolder_);
        scope.excluded = excluded_;
    }
    auto stream = platform::FileEventStream::create(roots, std::move(scope), timing_.latency, queue_,
        [this](const std::vector<platform::FileEvent>& events) { eventCallback(this, events); });
    if (!stream) {
        LogManager::error("Failed to create FSEvents stream for: " + pathList(watchPaths_));
        return;
    }
    eventStream_ = std::move(stream);
    eventStream_->start();
}

// Splits the batch into two parallel lists; entry i of both describes the same event, which
// handleEvents relies on.
void FileSystemWatcher::eventCallback(FileSystemWatcher* watcher, const std::vector<platform::FileEvent>& events)
{
    std::vector<std::string> paths;
    std::vector<std::uint32_t> flags;
    paths.reserve(events.size());
    flags.reserve(events.size());
    for (const auto& event : events) {
        paths.push_back(event.path);
        flags.push_back(event.flags);
    }
    watcher->handleEvents(events.size(), paths, flags);
}

void FileSystemWatcher::handleEvents(std::size_t count, const std::vector<std::string>& paths,
    const std::vector<std::uint32_t>& flags)
{
    // A set, so many events in one folder cost one rescan: changes to /a/x.jpg and /a/y.jpg both
    // become /a.
    std::set<std::filesystem::path> directories;
    std::size_t ignored = 0;
    // The shallow folder counts as a chosen root too; otherwise a lost+found the user picked as
    // that folder would be ignored.
    auto roots = watchPaths_;
    if (shallowFolder_)
        roots.push_back(*shallowFolder_);
    for (std::size_t i = 0; i < count; ++i) {
        // The stream watches the paths: a watched folder that goes is
        // watched again once a folder is at its path, which then comes whole.
        if (flags[i] & Flag::rootChanged)
            LogManager::warning("FSEvents watched folder went away: " + paths[i] + " — waiting for a folder at its path");
        if (flags[i] & Flag::rootReturned)
            LogManager::info("FSEvents watched folder is back: " + paths[i] + " — handing it over for a scan");
        if (shouldIgnore(flags[i], paths[i], roots)) {
            ++ignored;
            continue;
        }
        // A file, or an item that is gone: its folder is what to rescan.
        if (isExistingDirectory(paths[i]))
            directories.insert(std::filesystem::path(paths[i]));
        else
            directories.insert(std::filesystem::path(paths[i]).parent_path());
    }

    LogManager::debug("FSEvents batch: " + std::to_string(count) + " raw events, " + std::to_string(ignored) +
                      " ignored, " + std::to_string(directories.size()) + " directories to scan");
    for (const auto& directory : directories)
        LogManager::debug("  FSEvent queued: " + directory.string());

    if (directories.empty())
        return;
    // The pending set and the timers are main-thread state, so the batch is moved over instead of
    // being merged here. The weak reference lets the watcher be destroyed while the batch is on
    // its way.
    platform::MainExecutor::shared().post([weak = weak_from_this(), directories = std::move(directories)] {
        if (auto watcher = weak.lock())
            watcher->mergeAndArmTimers(directories);
    });
}

void FileSystemWatcher::mergeAndArmTimers(const std::set<std::filesystem::path>& batch)
{
    // A batch that was on its way when the watcher stopped belongs to the
    // stopped run: stopping discards what is pending, this included.
    if (!isActive_)
        return;
    pendingDirectories_.insert(batch.begin(), batch.end());
    // Each batch restarts the debounce timer but leaves a running maximum wait alone. With the
    // default timing, batches at 0, 3, 6 and 9 s push the debounce to 14 s, yet the flush comes at
    // 10 s; a single batch at 0 s is flushed at 5 s.
    if (debounceTimer_)
        platform::MainExecutor::shared().cancel(*debounceTimer_);
    debounceTimer_ = scheduleTimer(timing_.debounceInterval);
    if (!maxWaitTimer_)
        maxWaitTimer_ = scheduleTimer(timing_.maxWaitInterval);
}

std::optional<platform::MainExecutor::Token> FileSystemWatcher::scheduleTimer(double seconds)
{
    // Holds the watcher weakly while waiting, and strongly during the call, so it cannot be
    // destroyed in the middle of a flush.
    return platform::MainExecutor::shared().postAfter(seconds, [weak = weak_from_this()] {
        if (auto watcher = weak.lock())
            watcher->timerFired();
    });
}

void FileSystemWatcher::timerFired() { flush(); }

void FileSystemWatcher::cancelTimers()
{
    auto& executor = platform::MainExecutor::shared();
    if (debounceTimer_)
        executor.cancel(*debounceTimer_);
    if (maxWaitTimer_)
        executor.cancel(*maxWaitTimer_);
    debounceTimer_.reset();
    maxWaitTimer_.reset();
}

void FileSystemWatcher::flush()
{
    // Whichever timer fired, the other must go too, and both tokens must be cleared:
    // mergeAndArmTimers starts a new maximum wait only when there is no token.
    cancelTimers();
    if (pendingDirectories_.empty())
        return;
    // Emptied before the delegate is called, so that directories merged or discarded during a
    // callback do not touch the set being walked.
    auto directories = std::exchange(pendingDirectories_, {});
    auto delegate = delegate_.lock();
    LogManager::info("FSEvents flushing " + std::to_string(directories.size()) +
                     " debounced directory scan(s) (delegate: " + (delegate ? "set" : "nil") +
                     ", thread: " + (platform::MainExecutor::shared().isMainThread() ? "main" : "background") + ")");
    // This reference served the log line only. Keeping it would hold the delegate alive through
    // the loop and defeat the fresh lock made for each directory.
    delegate.reset();
    for (const auto& directory : directories) {
        LogManager::info("  FSEvent dispatching: " + directory.string());
        auto current = delegate_.lock();
        if (!current) {
            LogManager::warning("  FSEvent delegate is nil — cannot dispatch!");
            continue;
        }
        LogManager::info("  FSEvent calling delegate...");
        current->directoryDidChange(directory);
        LogManager::info("  FSEvent delegate returned");
    }
}

bool FileSystemWatcher::shouldIgnore(std::uint32_t flags, const std::string& path,
                                     const std::vector<std::string>& roots)
{
    static constexpr std::array<std::string_view, 5> kHousekeepingNames{
        ".DS_Store", "Thumbs.db", ".fseventsd", ".Spotlight-V100", ".Trashes"};
    std::string_view whole(path);
    auto slash = whole.rfind('/');
    std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);

    for (auto housekeeping : kHousekeepingNames) {
        if (name == housekeeping)
            return true;
    }
    // The slashes make these tests match whole components: /a/.Trashes and anything in it are
    // dropped, /a/.Trashes2 is not matched here. The second half of each test catches the folder
    // itself.
    if (whole.find("/Geminor-Trash/") != std::string_view::npos || whole.ends_with("/Geminor-Trash"))
        return true;
    if (whole.find("/.Trashes/") != std::string_view::npos || whole.ends_with("/.Trashes"))
        return true;
    if (whole.find("/.Trash/") != std::string_view::npos || whole.ends_with("/.Trash"))
        return true;
    // The trash folders of this platform: the home trash, and on every other
    // volume .Trash-<uid> (its other form, .Trash/<uid>, is matched above).
    if (isAtOrBelow(whole, platform::SystemLocations::homeTrash().lexically_normal().native()) ||
        hasVolumeTrashComponent(whole))
        return true;
    if (isInVolumeLostAndFound(whole, roots))
        return true;
    // Looks at the last component only, so a visible file inside a hidden folder passes this test.
    // A tilde anywhere in the name is enough to drop it.
    if (name.starts_with(".") || name.ends_with(".tmp") || name.ends_with(".lock") ||
        name.find('~') != std::string_view::npos)
        return true;

    // Metadata flags alone drop an event; together with a creation, removal, rename or content
    // change it is kept. For example, itemXattrMod alone is ignored, but itemXattrMod with
    // itemModified is not. An event with none of these flags also passes.
    constexpr std::uint32_t kMetadataOnly = Flag::itemInodeMetaMod | Flag::itemFinderInfoMod | Flag::itemXattrMod;
    bool createdOrRemoved = flags & (Flag::itemCreated | Flag::itemRemoved);
    bool contentOrName = flags & (Flag::itemModified | Flag::itemRenamed);
    if (!createdOrRemoved && (flags & kMetadataOnly) && !contentOrName)
        return true;
    // A root that went away leaves nothing to rescan. One that returned carries rootReturned,
    // which is not tested here, so its folder can go on to a scan.
    return (flags & Flag::rootChanged) != 0;
}

}  // namespace geminor
