// One Herdline import of a generated export, step by step, to show that the
// decoder's limits leave room:
//
//   herdline_import_bench [sets] [paths per set]
//
// Writes an export of 100,000 sets of 3 paths (default) under a temporary
// folder, then times its decoding, the resolution of its paths under a local
// root, the database batch and the publication of the sets through the model,
// and prints the process's peak resident memory. Everything is removed at
// the end.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/GeminorModel.h"
#include "model/HerdlineExport.h"
#include "model/HerdlineImport.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakResidentMiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    const long sets = argc > 1 ? std::atol(argv[1]) : 100'000;
    const long perSet = argc > 2 ? std::atol(argv[2]) : 3;
    const auto folder = std::filesystem::temp_directory_path() / ("geminor-herdline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "local");
    const auto exportFile = folder / "export.json";
    {
        std::ofstream out(exportFile);
        out << R"({"job_id": 1, "side": "source", "filesystem_root": {"kind": "posix", "subpath": "", "worker_mount": "/mnt/bench"}, "sets": [)";
        for (long s = 0; s < sets; ++s) {
            out << (s ? "," : "") << R"({"hash": "h)" << s << R"(", "size": 4096, "count": )" << perSet << R"(, "paths": [)";
            for (long p = 0; p < perSet; ++p)
                out << (p ? "," : "") << "\"/folder" << (s % 1000) << "/copy" << p << "/file" << s << ".bin\"";
            out << "]}";
        }
        out << "]}";
    }
    std::printf("export: %ld sets, %ld paths, %.1f MiB\n", sets, sets * perSet,
                static_cast<double>(std::filesystem::file_size(exportFile)) / (1024.0 * 1024.0));

    auto start = std::chrono::steady_clock::now();
    auto decoded = HerdlineDuplicateExport::decodeFile(exportFile);
    if (!decoded) {
        std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
        return 1;
    }
    std::printf("decode: %.2f s\n", secondsSince(start));

    start = std::chrono::steady_clock::now();
    const auto resolution = HerdlineImport::resolveGroups(*decoded, (folder / "local").string());
    std::printf("resolve: %.2f s (%zu groups)\n", secondsSince(start), resolution.groups.size());

    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    {
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(folder / "bench.sqlite", 5000, notice);
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 0;
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), preferences);
        model->setImportSourceFolder((folder / "local").string());

        start = std::chrono::steady_clock::now();
        const bool committed = GeminorModel::importIntoDatabase(database, resolution.groups, platform::Date::now());
        std::printf("commit: %.2f s (%s)\n", secondsSince(start), committed ? "committed" : "FAILED");

        start = std::chrono::steady_clock::now();
        model->isScanning.set(true);
        model->publishScanResults(false);
        executor.pumpUntil([&] { return !model->isScanning.value(); }, 600.0);
        std::printf("publish: %.2f s (%zu sets shown)\n", secondsSince(start), model->duplicateGroups().value().size());
        TaskRunner::shared().waitUntilIdle();
        executor.runPending();
    }
    std::printf("peak resident memory: %ld MiB\n", peakResidentMiB());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
