#pragma once

#include "platform/FileEventStream.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace geminor {

// Receives the directories a watcher found changed. Called on the main thread,
// once per directory of a flush.
class FileSystemWatcherDelegate {
public:
    virtual ~FileSystemWatcherDelegate() = default;
    virtual void directoryDidChange(const std::filesystem::path& directory) = 0;
};

// A watcher's intervals, in seconds; tests shorten them.
struct FileSystemWatcherTiming {
    double latency = 0.5;           // how long the event source coalesces a batch
    double debounceInterval = 5.0;  // quiet time after the last batch before a flush
    double maxWaitInterval = 10.0;  // longest wait after the first batch of a burst
};

// Turns the file events below one or more folders into a debounced set of
// directories to rescan and hands them to its delegate on the main thread:
// 5 s after the last batch of events, at the latest 10 s after the first batch
// of a burst. Events that cannot matter to a duplicate scan are dropped.
//
// Created, started, stopped and destroyed on the main thread; events are
// reduced on the queue "app.norvale.geminor.fswatcher". Always owned by a
// shared_ptr: work posted to the main thread holds it weakly.
class FileSystemWatcher : public std::enable_shared_from_this<FileSystemWatcher> {
public:
    using Timing = FileSystemWatcherTiming;

    static std::shared_ptr<FileSystemWatcher> initWithFolder(const std::filesystem::path& folder, Timing timing = {});
    static std::shared_ptr<FileSystemWatcher> initWithFolders(std::vector<std::string> paths, Timing timing = {});
    // Watches `children` throughout and `folder` itself without descending,
    // so that changes of the folder's own entries are reported too; a folder
    // that appears in it later is watched throughout unless it is one of
    // `excluded` (the source folders nested in it, which have watchers of
    // their own).
    static std::shared_ptr<FileSystemWatcher> initWithChildFolders(const std::string& folder,
        std::vector<std::string> children, std::vector<std::string> excluded, Timing timing = {});

    virtual ~FileSystemWatcher();  // stops first
    FileSystemWatcher(const FileSystemWatcher&) = delete;
    FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

    // Set by the owner before start(); held weakly.
    void setDelegate(std::weak_ptr<FileSystemWatcherDelegate> delegate) { delegate_ = std::move(delegate); }

    virtual void start();
    virtual void stop();

    bool isActive() const { return isActive_; }
    const std::vector<std::string>& watchPaths() const { return watchPaths_; }
    // The folder watched without descending, when there is one.
    const std::optional<std::string>& shallowFolder() const { return shallowFolder_; }
    // Directories waiting for the next flush; main thread; for tests.
    std::size_t pendingDirectoryCount() const { return pendingDirectories_.size(); }

    // True for events that cannot matter to a duplicate scan: housekeeping,
    // temporary and lock files, trash folders, a file system's lost+found
    // inside the watched root `path` lies in (of `roots`; with none, any),
    // metadata-only changes and changes of a watched root itself.
    static bool shouldIgnore(std::uint32_t flags, const std::string& path, const std::vector<std::string>& roots = {});

protected:
    FileSystemWatcher(std::vector<std::string> paths, Timing timing);

    // Creates and starts the event stream; logs and leaves none when it cannot.
    virtual void createStream();
    // Reduces one batch to the directories to rescan and posts them to the
    // main thread. Runs on the watcher's queue and reads no mutable field.
    virtual void handleEvents(std::size_t count, const std::vector<std::string>& paths,
        const std::vector<std::uint32_t>& flags);
    // Hands the pending directories to the delegate. Main thread.
    virtual void flush();

    void mergeAndArmTimers(const std::set<std::filesystem::path>& batch);
    void timerFired();
    static void eventCallback(FileSystemWatcher* watcher, const std::vector<platform::FileEvent>& events);

private:
    void cancelTimers();
    std::optional<platform::MainExecutor::Token> scheduleTimer(double seconds);

    std::weak_ptr<FileSystemWatcherDelegate> delegate_;
    const std::vector<std::string> watchPaths_;
    std::optional<std::string> shallowFolder_;
    std::vector<std::string> excluded_;
    platform::SerialQueue queue_{"app.norvale.geminor.fswatcher"};  // outlives the stream
    std::unique_ptr<platform::FileEventStream> eventStream_;
    std::set<std::filesystem::path> pendingDirectories_;  // main thread only
    std::optional<platform::MainExecutor::Token> debounceTimer_;
    const Timing timing_;
    std::optional<platform::MainExecutor::Token> maxWaitTimer_;
    bool isActive_ = false;
};

}  // namespace geminor
