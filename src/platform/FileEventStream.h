#pragma once

#include "platform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace geminor::platform {

// The kinds of change one event reports, as bits of FileEvent::flags.
namespace FileEventFlag {
inline constexpr std::uint32_t mustScanSubDirs = 0x1;  // events were lost: rescan this whole folder
inline constexpr std::uint32_t rootChanged = 0x20;     // a watched root itself was removed, moved or unmounted
inline constexpr std::uint32_t rootReturned = 0x40;    // a folder is watched again at a root's path (with mustScanSubDirs)
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemInodeMetaMod = 0x400;  // owner, mode, times, links or extended attributes
inline constexpr std::uint32_t itemRenamed = 0x800;
inline constexpr std::uint32_t itemModified = 0x1000;
inline constexpr std::uint32_t itemFinderInfoMod = 0x2000;  // never reported here; kept for the flag tests
inline constexpr std::uint32_t itemXattrMod = 0x8000;       // reported as itemInodeMetaMod (inotify cannot tell)
inline constexpr std::uint32_t itemIsFile = 0x10000;
inline constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace FileEventFlag

struct FileEvent {
    std::string path;
    std::uint32_t flags = 0;
};

// Reports changes to files and folders anywhere below a set of folders, in
// batches delivered on a serial queue. Built on inotify: one watch per folder,
// with watches added as folders appear. The first event of a batch is held
// for `latency` seconds so that the events following it come in the same
// batch. When the kernel's event queue overflows, every root is reported with
// mustScanSubDirs. Items created inside a new folder before its watch existed
// are reported as created when the folder is found. Folders that cannot be
// watched once the stream runs (the watch limit reached) are left unwatched.
//
// A root is a path, not the folder that was there at the start. When the
// folder at a root's path is removed, moved away or its volume unmounted, the
// root is reported with rootChanged and nothing of the old folder is reported
// any more, wherever it went; once a folder is there again (made, moved in or
// mounted), it is watched and the root reported with rootReturned and
// mustScanSubDirs. The folder a mount point shows while its volume is away is
// watched meanwhile, but not reported as the root's return. A volume mounted
// on a folder below a root is reported with mustScanSubDirs the same way. The
// ancestors of a missing root and the system's mount table are watched for
// its return.
//
// Thread-safe to create, start and stop from one owner thread; the callback
// runs only on `queue`, one batch at a time.
class FileEventStream {
public:
    using Callback = std::function<void(const std::vector<FileEvent>& events)>;

    // Sets up the watches of every folder below `roots`. Returns nullptr, and
    // the reason in `error`, when that is impossible: no inotify instance, a
    // root that cannot be watched, or the system's watch limit reached. The
    // stream must not outlive `queue`.
    static std::unique_ptr<FileEventStream> create(const std::vector<std::string>& roots, double latency,
        SerialQueue& queue, Callback callback, std::string* error = nullptr);

    // Which of the roots are watched without descending, and which folders
    // are never watched below any root.
    struct Scope {
        std::vector<std::string> shallowRoots;  // also listed in the roots
        std::vector<std::string> excluded;
    };
    // As above. A shallow root reports the changes of its own entries; a
    // folder that appears in it later is watched throughout, like a root,
    // unless it is excluded.
    static std::unique_ptr<FileEventStream> create(const std::vector<std::string>& roots, Scope scope,
        double latency, SerialQueue& queue, Callback callback, std::string* error = nullptr);

    ~FileEventStream();  // stops
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // Starts reporting; does nothing when already started. A stopped stream
    // does not start again: create a new one.
    void start();
    // Stops reporting. Once it returns no callback of this stream runs (when
    // called from the callback itself, none after the running one).
    void stop();

    // Folders currently watched; for tests.
    std::size_t watchCount() const;

private:
    struct Delivery;

    FileEventStream(std::vector<std::string> roots, Scope scope, double latency, SerialQueue& queue,
        Callback callback);
    bool open(std::string* error);
    // Adds a watch for `top` and every folder below it. Items found below
    // `top` are appended to `found` as created (when it is given). False only
    // when the system's watch limit was reached, or `top` is a root that
    // cannot be watched.
    bool watchTree(const std::string& top, bool isRoot, std::vector<FileEvent>* found, std::string* error);
    void unwatchTree(const std::string& top);
    void readLoop();
    // Reads what the kernel has queued and appends it to `batch`.
    void drain(std::vector<FileEvent>& batch);
    void deliver(std::vector<FileEvent> batch);

    struct Root {
        std::string path;
        int watch = -1;              // its own watch, while watched
        bool lost = false;           // no folder watched at its path
        bool lostByUnmount = false;  // its folder went with its volume
        bool mountRoot = false;      // the folder watched is the top of a volume
    };
    // Marks `root` and its watch as gone and reports it.
    void loseRoot(Root& root, bool byUnmount, std::vector<FileEvent>& batch);
    // Roots whose own watch has gone (with a folder above them) are lost too.
    void loseUnwatchedRoots(std::vector<FileEvent>& batch);
    // Watches the folder at each lost root's path where there is one, else
    // waits on the nearest existing folder above it.
    void reattachLostRoots(std::vector<FileEvent>& batch);
    // Reads what the ancestors of lost roots report, then tries them again.
    void drainAncestors(std::vector<FileEvent>& batch);
    // After a change of the mount table: the folders at the roots' paths and
    // at mount points below them that are no longer the ones watched are
    // watched in their place.
    void refreshMounts(std::vector<FileEvent>& batch);
    std::vector<std::string> mountPointsBelowRoots();
    bool anyRootLost() const;

    std::vector<Root> roots_;
    std::unordered_set<std::string> shallowRoots_;
    std::unordered_set<std::string> excluded_;
    double latency_;
    SerialQueue& queue_;
    std::shared_ptr<Delivery> delivery_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::unordered_map<int, std::string> watches_;  // watch descriptor -> folder; reader thread once started
    int ancestorFd_ = -1;  // a second instance, made when a root is first lost: the folders above lost roots
    std::unordered_map<int, std::string> ancestorWatches_;
    int mountTableFd_ = -1;                  // polled for changes of the mount table; -1 without /proc
    std::vector<std::string> mountPoints_;  // the mount points below roots at the last look
    std::atomic<std::size_t> watchCount_{0};
    std::thread reader_;
    bool started_ = false;
};

}  // namespace geminor::platform
