// Watching through the model on a tree made by bench/scan's
// scan_tree_generator:
//
//   model_watch_bench <tree root> <work folder>
//
// The tree is never changed: the benchmark links it file by file into
// <work folder>/tree (copies where links cannot be made), scans that copy
// once through the model, turns watching on with the watchers' own timing,
// and copies a file that has no duplicate into another folder of the copy.
// It reports the watcher's quiet time (the copy written until the watcher
// hands the folder to the model) apart from the model's part (hand-over until
// the new set is in duplicateGroups: intake, drain, targeted rescan and
// publication), which must stay within 2 s, and checks that the rescan
// listed that folder alone (its totalFiles equals the folder's file count).
// <work folder>/tree and the database are removed at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;
namespace fs = std::filesystem;

namespace {

// Mirrors `from` into `to` with hard links; a file that cannot be linked is
// copied. Links are made again as they are (never followed: one may loop or
// point nowhere); FIFOs, sockets and devices are left out.
std::size_t linkTree(const fs::path& from, const fs::path& to)
{
    std::size_t files = 0;
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative resolves links, so a link would land on its target.
        const auto target = to / it->path().lexically_relative(from);
        const auto type = it->symlink_status().type();
        if (type == fs::file_type::directory) {
            fs::create_directories(target);
        } else if (type == fs::file_type::symlink) {
            fs::copy_symlink(it->path(), target);
        } else if (type == fs::file_type::regular) {
            std::error_code error;
            fs::create_hard_link(it->path(), target, error);
            if (error)
                fs::copy_file(it->path(), target);
            ++files;
        }
    }
    return files;
}

std::int64_t filesBelow(const fs::path& folder)
{
    std::int64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.symlink_status().type() == fs::file_type::regular)
            ++count;
    }
    return count;
}

// A folder holding only regular files with visible names: the scan lists
// every one of them, so its count is the rescan's to match.
bool isPlainLeaf(const fs::path& folder)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.symlink_status().type() != fs::file_type::regular || entry.path().filename().string().starts_with("."))
            return false;
    }
    return !error;
}

// The file to copy and the folder to copy it into, both among what the first
// scan recorded (a tree holds hidden folders, packages and other entries the
// scan skips, whose changes it never sees): the file in no set and sharing
// its inode with no other recorded path, the folder a plain leaf other than
// the file's own. Empty paths when the tree has none.
std::pair<fs::path, fs::path> pickCopy(const std::vector<ScanCache::PathEntry>& recorded,
                                       const std::set<std::string>& inSets)
{
    std::vector<std::string> paths;
    std::map<std::pair<dev_t, ino_t>, int> links;
    for (const auto& entry : recorded) {
        struct ::stat status;
        if (::lstat(entry.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        paths.push_back(entry.path);
        ++links[{status.st_dev, status.st_ino}];
    }
    std::sort(paths.begin(), paths.end());
    fs::path original;
    for (const auto& path : paths) {
        struct ::stat status;
        if (::lstat(path.c_str(), &status) == 0 && status.st_size > 0 && !inSets.contains(path) &&
            links[{status.st_dev, status.st_ino}] == 1) {
            original = path;
            break;
        }
    }
    if (original.empty())
        return {};
    for (const auto& path : paths) {
        const auto folder = fs::path(path).parent_path();
        if (folder != original.parent_path() && isPlainLeaf(folder))
            return {original, folder};
    }
    return {original, {}};
}

// Notes when the first directory reaches the model, then hands it on.
struct TimedDelegate : FileSystemWatcherDelegate {
    std::shared_ptr<FileEventHandler> next;
    std::optional<double> handedOver;
    void directoryDidChange(const fs::path& directory) override
    {
        if (!handedOver)
            handedOver = platform::monotonicSeconds();
        next->directoryDidChange(directory);
    }
};

// Turns watching on, copies `original` into `destination` and times the
// copy's way into a published set; 0 when within the limits.
int watchOneCopy(GeminorModel& model, const fs::path& original, const fs::path& destination)
{
    auto& executor = platform::MainExecutor::shared();
    int status = 0;
    double t = platform::monotonicSeconds();
    model.startWatchingAll();
    executor.pumpUntil([&] { return !model.fsWatchers.empty(); }, 600);
    std::printf("watching started: %.1f s\n", platform::monotonicSeconds() - t);
    auto delegate = std::make_shared<TimedDelegate>();
    delegate->next = model.fsEventHandler;
    for (auto& [id, watcher] : model.fsWatchers)
        watcher->setDelegate(delegate);

    const auto placed = destination / ("copy of " + original.filename().string());
    const double writeStart = platform::monotonicSeconds();
    fs::copy_file(original, placed);
    const double written = platform::monotonicSeconds();
    const std::set<std::string> expected{original.string(), placed.string()};
    auto published = [&] {
        for (const auto& group : model.duplicateGroups().value()) {
            std::set<std::string> paths;
            for (const auto& path : group.paths)
                paths.insert(path.path);
            if (paths == expected)
                return true;
        }
        return false;
    };
    const bool found = executor.pumpUntil(published, 120);
    const double done = platform::monotonicSeconds();
    GeminorModel::waitUntilScanJobsEnded();
    TaskRunner::shared().waitUntilIdle();
    executor.runPending();

    std::printf("copied %s into %s (%.3f s to write)\n", original.c_str(), destination.c_str(), written - writeStart);
    if (!found || !delegate->handedOver) {
        std::printf("FAILED: the new set was not published within 120 s\n");
        status = 1;
    } else {
        const double modelPart = done - *delegate->handedOver;
        std::printf("watcher quiet time (copy written to hand-over): %.3f s\n", *delegate->handedOver - written);
        std::printf("hand-over to the new set in duplicateGroups: %.3f s (limit 2 s) %s\n", modelPart,
                    modelPart <= 2.0 ? "ok" : "FAILED");
        if (modelPart > 2.0)
            status = 1;
    }
    const auto expectedFiles = filesBelow(destination);
    const auto listed = model.lastTargetedScanResults ? model.lastTargetedScanResults->totalFiles : -1;
    std::printf("rescan totalFiles %lld, files in %s %lld: %s\n", static_cast<long long>(listed),
                destination.c_str(), static_cast<long long>(expectedFiles), listed == expectedFiles ? "ok" : "FAILED");
    if (listed != expectedFiles)
        status = 1;

    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <tree root> <work folder>\n", argv[0]);
        return 2;
    }
    const fs::path tree = fs::absolute(argv[1]).lexically_normal();
    const fs::path work = fs::absolute(argv[2]).lexically_normal();
    const fs::path copy = work / "tree";
    if (fs::exists(copy)) {
        std::fprintf(stderr, "%s exists already: give an empty work folder\n", copy.c_str());
        return 2;
    }
    const fs::path databaseFile = work / ("model-watch-bench-" + std::to_string(::getpid()) + ".sqlite");
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    int status = 0;
    {
        double t = platform::monotonicSeconds();
        const auto linked = linkTree(tree, copy);
        std::printf("tree linked into %s: %zu files in %.1f s\n", copy.c_str(), linked, platform::monotonicSeconds() - t);

        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        const auto cache = std::make_shared<ScanCache>();
        auto model = GeminorModel::create(database, cache, preferences);
        model->addSourceFolder(copy.string());
        t = platform::monotonicSeconds();
        model->requestScan();
        executor.pumpUntil([&] { return !model->isScanning.value(); }, 3600);
        GeminorModel::waitUntilScanJobsEnded();
        std::printf("first scan: %.1f s, %zu sets\n", platform::monotonicSeconds() - t,
                    model->duplicateGroups().value().size());
        // The scan's change notice and what it starts are not part of the figure.
        TaskRunner::shared().waitUntilIdle();
        executor.pumpUntil([] { return false; }, 3.0);
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();

        // A file in no set, and a folder other than its own to copy it into.
        std::set<std::string> inSets;
        for (const auto& group : model->duplicateGroups().value()) {
            for (const auto& path : group.paths)
                inSets.insert(path.path);
        }
        const auto [original, destination] = pickCopy(cache->allPaths(), inSets);
        if (original.empty() || destination.empty()) {
            std::fprintf(stderr, "no file without a duplicate, or no second folder of plain files, in the tree\n");
            status = 1;
        } else {
            status = watchOneCopy(*model, original, destination);
        }
        model.reset();
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
    }
    fs::remove_all(copy);
    fs::remove(databaseFile);
    fs::remove(databaseFile.string() + "-wal");
    fs::remove(databaseFile.string() + "-shm");
    return status;
}

