#pragma once

#include "scan/watcher/FileSystemWatcher.h"

#include <filesystem>
#include <memory>

namespace geminor {

// What the duplicate model offers the watchers: it queues each changed
// directory for a targeted rescan. Called on the main thread; returns at once
// and reports no failure.
class FSEventDirectoryReceiver {
public:
    virtual ~FSEventDirectoryReceiver() = default;
    virtual void handleFSEventDirectories(const std::filesystem::path& directory) = 0;
};

// The model's delegate of every watcher: passes each changed directory on to
// the model while the model exists. Main thread.
class FileEventHandler : public FileSystemWatcherDelegate {
public:
    explicit FileEventHandler(std::weak_ptr<FSEventDirectoryReceiver> model) : model_(std::move(model)) {}

    void directoryDidChange(const std::filesystem::path& directory) override;

private:
    std::weak_ptr<FSEventDirectoryReceiver> model_;
};

}  // namespace geminor
