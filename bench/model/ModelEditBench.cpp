// The model's in-place edits and its background verification at library
// scale:
//
//   model_edit_bench [sets to verify]
//
// 1. applyGroupMutations of 200 edits (removals, clone marks and renames) on
//    100,000 published sets, timed on the main thread (the filter pass it
//    starts runs afterwards and is not counted).
// 2. Background verification of N sets (default 10,000) of two 4 KiB copies
//    each in a temporary folder, first without stored hashes, then again with
//    the hashes the first run stored: the time of each run and the bytes this
//    process read meanwhile (rchar of /proc/self/io, SQLite's reads included).
//    MD5, because the scan already stores a SHA-256 for every file it hashes
//    whole, which would leave a SHA-256 run nothing to read.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ModelDataGenerator.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

using namespace geminor;
using geminor::bench::ModelDataGenerator;
using geminor::bench::ModelDataShape;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t bytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

void settle()
{
    for (int step = 0; step < 3; ++step) {
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }
}

void benchMutations(ProcessedFilesDatabase& database)
{
    ModelDataShape shape;
    shape.seed = 42;
    shape.sets = 100'000;
    auto groups = ModelDataGenerator(shape).groups("/Library Root");
    auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), AppSettings::Preferences{});
    model->setDuplicateGroups(groups);
    model->totalDuplicates.set(1'000'000);
    model->duplicateSetsTotal.set(100'000);
    // As in the window, where the list is shown before anything is edited.
    model->applyFilter();
    settle();
    std::vector<GroupMutation> edits;
    for (std::size_t i = 0; i < 200; ++i) {
        const auto& group = groups[(i * 499) % groups.size()];
        const auto& copy = group.paths.back().path;
        switch (i % 3) {
        case 0: edits.push_back(GroupMutation::removePath(group.id, copy)); break;
        case 1: edits.push_back(GroupMutation::markClone(group.id, copy)); break;
        default: edits.push_back(GroupMutation::renamePath(group.id, copy, copy + ".renamed")); break;
        }
    }
    // For scale: one copy of the published sets.
    auto copyStart = Clock::now();
    auto copy = model->duplicateGroups().value();
    const double copyTime = std::chrono::duration<double>(Clock::now() - copyStart).count();
    copy.clear();
    const auto start = Clock::now();
    model->applyGroupMutations(edits);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("applyGroupMutations: 200 edits on %zu sets in %.1f ms (one copy of the sets: %.1f ms)\n",
                groups.size(), elapsed * 1000, copyTime * 1000);
    settle();
}

void benchVerification(ProcessedFilesDatabase& database, const std::filesystem::path& root, std::size_t sets)
{
    std::string contents(4096, 'v');
    for (std::size_t i = 0; i < sets; ++i) {
        const auto text = std::to_string(i);
        contents.replace(0, text.size() + 1, text + "\n");
        for (const char* side : {"a", "b"}) {
            const auto folder = root / side / std::to_string(i / 1000);
            std::filesystem::create_directories(folder);
            std::ofstream(folder / (text + ".dat"), std::ios::binary) << contents;
        }
    }
    ScanCache cache;
    SourceManager::ScanRequest request;
    request.roots.push_back(ScanRoot{root.string()});
    SourceManager::ScanServices services{database, cache};
    SourceManager::runScan(request, services);

    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 1;
    auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), preferences);
    model->sourceRootPaths = {root.string()};
    model->refreshDuplicates();
    platform::MainExecutor::shared().pumpUntil([&] { return !model->isRefreshingDuplicates; }, 120);
    std::printf("verification: %zu sets published\n", model->duplicateGroups().value().size());

    for (const char* pass : {"cold", "with stored hashes"}) {
        database.databaseQueue().sync([] {});
        const auto before = bytesRead();
        const auto start = Clock::now();
        model->startBackgroundVerification(model->duplicateGroups().value(), AppSettings::HashVerification::md5);
        settle();
        database.databaseQueue().sync([] {});
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("verification %s: %.2f s, %.1f MB read\n", pass, elapsed,
                    static_cast<double>(bytesRead() - before) / 1e6);
    }
    model.reset();
    settle();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t sets = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 10'000;
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    const auto folder = std::filesystem::temp_directory_path() / ("geminor-edit-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(folder / "bench.sqlite", 5000, notice);
        benchMutations(database);
        benchVerification(database, folder / "tree", sets);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
