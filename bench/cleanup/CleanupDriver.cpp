// Runs cleanups from the command line, for benchmarks and acceptance tests;
// the application itself takes no command line.
//
//   cleanup_driver --database FILE [--home DIR] [--scan] [--no-clean] [--per-set]
//                  [--mode trash|symlink|clone] [--hash-method sha256|md5|multisample]
//                  [--samples N] [--minimum-size BYTES] [--recover-space-immediately]
//                  [--privileged] [--failing-trash] [--no-read-ahead] [--log]
//                  [--kill-after-step STEP] [--helper-socket PATH]
//                  [--export-duplicates FILE | --planned-list FILE]
//                  [--export-report FILE --format csv|pdf] FOLDER...
//                  [--folder-clean KEPT FOLDER... [--include-unmatched]]
//
// Opens the database (created when missing) and, with --scan, scans the
// folders into it first. Then makes a headless model with the stored
// preferences, which the options set (mode, hash method, sample points,
// minimum size, recoverSpaceImmediately, usePrivilegedHelper), and the folders
// stored as its source folders, and cleans every set: with --per-set one quick
// cleanGroup after the other, else one planned run of every cleanable copy of
// every set. It waits for each run's finish and report save, then prints the
// summary line each run logged, the path of each saved report, and the
// cleanup's seconds, files/s, MB/s and the peak resident memory it added,
// and what the whole process read, faulted in and spent in the kernel during
// the cleanup.
// --failing-trash stands in a Trash that always fails, so files go to their
// source folder's recovery folder (or are deleted). --no-read-ahead checks
// each file without the next one read ahead. --kill-after-step ends the
// process with SIGKILL as soon as a replacement has passed STEP (one of the
// replacement's step names, "exchanged" for example), or the run has passed
// the writing of its next files' Trash records ("trash-records-written") or
// their sync ("trash-records-synced"), as a crash there would, for the crash
// tests. --helper-socket sends the helper's calls to the
// helper listening at PATH and takes it as available, as the application does
// once its helper answered. --no-clean stops after
// the scan. --folder-clean checks the folders after it against KEPT, as the
// window's identical-folders mode does, prints the plan or the refusal, and
// cleans them (removing those it empties in trash mode) instead of every
// set; the source FOLDERs come before it. --include-unmatched lets unscanned
// items without an identical counterpart go with their folders.
//
// --export-duplicates writes the duplicates report of every set to FILE
// instead of cleaning; --planned-list writes the list of what the planned run
// would clean (in the stored mode) instead of cleaning; --export-report exports
// the run's report to FILE in the given format after the run. Each goes
// through the model as the window's command does, with a save panel that
// answers FILE.
//
// HOME and the XDG folders are those of the environment, unless --home
// points them at DIR.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "cleanup/CleanupEngine.h"
#include "cleanup/PlannedCleanupList.h"
#include "../scan/DriverSupport.h"
#include "foundation/AppSettings.h"
#include "foundation/BookmarkManager.h"
#include "foundation/HelperAvailability.h"
#include "foundation/LogManager.h"
#include "foundation/XPCService.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"
#include "platform/Trash.h"
#include "platform/UserDefaults.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

using namespace geminor;
using geminor::bench::logLinesSince;
using geminor::bench::logSize;
using geminor::bench::readCounters;
using geminor::bench::statusKiB;
using geminor::bench::useHome;

namespace {

// What the whole process read and spent, for the figures of the cleanup.
struct Usage {
    long long readBytes = 0;  // rchar of /proc/self/io: every read, the page cache's too
    long long readCalls = 0;  // syscr
    long long minorFaults = 0;
    double userSeconds = 0;
    double systemSeconds = 0;

    static Usage now()
    {
        Usage usage;
        const auto counters = readCounters();
        usage.readBytes = counters.contains("rchar") ? counters.at("rchar") : 0;
        usage.readCalls = counters.contains("syscr") ? counters.at("syscr") : 0;
        rusage own{};
        ::getrusage(RUSAGE_SELF, &own);
        usage.minorFaults = own.ru_minflt;
        usage.userSeconds = static_cast<double>(own.ru_utime.tv_sec) + static_cast<double>(own.ru_utime.tv_usec) / 1e6;
        usage.systemSeconds =
            static_cast<double>(own.ru_stime.tv_sec) + static_cast<double>(own.ru_stime.tv_usec) / 1e6;
        return usage;
    }
};

struct Options {
    std::filesystem::path database;
    std::filesystem::path home;
    std::vector<std::string> folders;
    bool scan = false;
    bool clean = true;
    bool perSet = false;
    std::optional<AppSettings::CleanupMode> mode;
    std::optional<AppSettings::HashVerification> hashMethod;
    std::optional<std::int64_t> samples;
    std::optional<std::uint64_t> minimumSize;
    bool recoverSpaceImmediately = false;
    bool privileged = false;
    bool failingTrash = false;
    bool readAhead = true;
    bool log = false;
    std::optional<std::string> killAfterStep;
    std::optional<std::string> helperSocket;
    std::optional<std::string> exportDuplicates;
    std::optional<std::string> plannedList;
    std::optional<std::string> exportReport;
    std::optional<AppSettings::ReportFormat> format;
    std::optional<std::string> folderCleanKept;
    std::vector<std::string> foldersToClean;
    bool includeUnmatched = false;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: cleanup_driver --database FILE [--home DIR] [--scan] [--no-clean] [--per-set]\n"
                 "                      [--mode trash|symlink|clone] [--hash-method sha256|md5|multisample]\n"
                 "                      [--samples N] [--minimum-size BYTES] [--recover-space-immediately]\n"
                 "                      [--privileged] [--failing-trash] [--no-read-ahead] [--log]\n"
                 "                      [--kill-after-step STEP] [--helper-socket PATH]\n"
                 "                      [--export-duplicates FILE | --planned-list FILE]\n"
                 "                      [--export-report FILE --format csv|pdf] FOLDER...\n"
                 "                      [--folder-clean KEPT FOLDER... [--include-unmatched]]\n");
    std::exit(2);
}

std::int64_t number(const char* text)
{
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0)
        usage();
    return value;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0) {
            auto path = std::filesystem::absolute(argument).lexically_normal().string();
            if (!options.folderCleanKept)
                options.folders.push_back(std::move(path));
            else if (options.folderCleanKept->empty())
                options.folderCleanKept = std::move(path);
            else
                options.foldersToClean.push_back(std::move(path));
            continue;
        }
        if (argument == "--folder-clean") {
            options.folderCleanKept = std::string();
            continue;
        }
        if (argument == "--include-unmatched") {
            options.includeUnmatched = true;
            continue;
        }
        if (argument == "--scan")
            options.scan = true;
        else if (argument == "--no-clean")
            options.clean = false;
        else if (argument == "--per-set")
            options.perSet = true;
        else if (argument == "--recover-space-immediately")
            options.recoverSpaceImmediately = true;
        else if (argument == "--privileged")
            options.privileged = true;
        else if (argument == "--failing-trash")
            options.failingTrash = true;
        else if (argument == "--no-read-ahead")
            options.readAhead = false;
        else if (argument == "--log")
            options.log = true;
        else {
            if (i + 1 >= argc)
                usage();
            const char* value = argv[++i];
            if (argument == "--database")
                options.database = std::filesystem::absolute(value);
            else if (argument == "--home")
                options.home = std::filesystem::absolute(value);
            else if (argument == "--mode") {
                options.mode = cleanupModeFromRawValue(value);
                if (!options.mode)
                    usage();
            } else if (argument == "--hash-method") {
                options.hashMethod = hashVerificationFromRawValue(value);
                if (!options.hashMethod)
                    usage();
            } else if (argument == "--samples")
                options.samples = number(value);
            else if (argument == "--minimum-size")
                options.minimumSize = static_cast<std::uint64_t>(number(value));
            else if (argument == "--kill-after-step")
                options.killAfterStep = value;
            else if (argument == "--helper-socket")
                options.helperSocket = value;
            else if (argument == "--export-duplicates")
                options.exportDuplicates = std::filesystem::absolute(value).string();
            else if (argument == "--planned-list")
                options.plannedList = std::filesystem::absolute(value).string();
            else if (argument == "--export-report")
                options.exportReport = std::filesystem::absolute(value).string();
            else if (argument == "--format") {
                options.format = reportFormatFromRawValue(value);
                if (!options.format)
                    usage();
            } else
                usage();
        }
    }
    if (options.database.empty() || options.folders.empty() || (options.exportDuplicates && options.plannedList)
        || (options.plannedList && options.perSet)
        || options.exportReport.has_value() != options.format.has_value())
        usage();
    if (options.folderCleanKept && options.foldersToClean.empty())
        usage();
    return options;
}

AppSettings::Preferences storePreferences(const Options& options)
{
    AppSettings settings;
    auto& preferences = settings.preferences;
    if (options.mode)
        preferences.cleanupMode = *options.mode;
    if (options.hashMethod)
        preferences.hashVerification = *options.hashMethod;
    if (options.samples)
        preferences.samplePoints = *options.samples;
    if (options.minimumSize)
        preferences.minimumFileSize = *options.minimumSize;
    preferences.recoverSpaceImmediately = options.recoverSpaceImmediately;
    preferences.usePrivilegedHelper = options.privileged;
    if (options.format)
        preferences.reportFormat = *options.format;
    platform::UserDefaults::standard().set(AppSettings::userDefaultsKey, settings.encode());
    return preferences;
}

// A Trash the volume does not offer, as on a share or a removable disk.
class FailingTrash final : public platform::Trash {
public:
    platform::TrashMove moveToTrash(const std::string&, const std::string&) override
    {
        return {platform::FileResult{ENOTSUP, "Trashing not supported on this volume"}, {}, {}};
    }
};

// A save panel that answers with the path given on the command line; the
// alerts and the folder the model shows go to the output.
class AnsweringPrompts final : public UiPrompts {
public:
    explicit AnsweringPrompts(std::string answer) : answer_(std::move(answer)) {}

    void chooseFile(const std::string&, const std::string&, const std::string&,
                    std::function<void(std::optional<std::string>)> done) override
    {
        done(std::nullopt);
    }
    void chooseFolder(const std::string&, const std::string&, const std::string&,
                      std::function<void(std::optional<std::string>)> done) override
    {
        done(std::nullopt);
    }
    void alert(AlertStyle, const std::string& title, const std::string& informativeText,
               std::function<void()> done) override
    {
        std::printf("alert: %s: %s\n", title.c_str(), informativeText.c_str());
        if (done)
            done();
    }
    void chooseSaveFile(const SaveFileRequest& request, std::function<void(std::optional<std::string>)> done) override
    {
        std::printf("save panel: %s, proposing %s\n", request.title.c_str(), request.proposedName.c_str());
        done(answer_);
    }
    void openFolder(const std::string& path) override { std::printf("open folder: %s\n", path.c_str()); }

private:
    std::string answer_;
};

// Lets the model's background work and the outcomes it posts run out.
void settleModel()
{
    for (int round = 0; round < 5; ++round) {
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }
}

// The copies cleanGroup would take: neither primary, clone nor protected.
std::vector<CleanupItem> cleanableItems(const DuplicateGroup& group)
{
    std::vector<CleanupItem> items;
    if (!group.primaryPath)
        return items;
    for (const auto& copy : group.paths) {
        if (copy.isPrimary || copy.isClone || copy.protection.kind != DuplicatePath::ProtectionReason::Kind::none)
            continue;
        items.push_back(CleanupItem{copy.path, group.id, *group.primaryPath, copy.fileSize});
    }
    return items;
}

// Pumps the main thread until `done`, with no time limit: a benchmark's run
// takes as long as it takes.
void pumpUntil(const std::function<bool()>& done)
{
    while (!platform::MainExecutor::shared().pumpUntil(done, 60.0)) {
    }
}

// Checks the folders to clean against the kept one, prints the plan or the
// refusal, then runs it and waits for its report; false when refused.
bool cleanFoldersAgainstKept(GeminorModel& model, const Options& options, AppSettings::CleanupMode mode,
                             std::size_t& files, std::uint64_t& bytes)
{
    std::optional<FolderCleanCheck> answer;
    model.checkFolderClean(*options.folderCleanKept, options.foldersToClean,
                           [&](FolderCleanCheck value) { answer = std::move(value); });
    pumpUntil([&] { return answer.has_value(); });
    if (!answer->isReady()) {
        std::printf("refused: %s\n", answer->refusal.c_str());
        return false;
    }
    const auto& plan = *answer->plan;
    files = plan.summary.filesToProcess.size();
    bytes = plan.summary.totalBytes;
    std::printf("folder clean: %zu file(s) to clean, %zu primary change(s), %zu unscanned matched, "
                "%zu unscanned unmatched\n",
                files, plan.primaryPlan.changes.size(), plan.unscannedMatched.size(), plan.unscannedUnmatched.size());
    model.cleanFolders(plan, mode, options.includeUnmatched);
    // The run starts once the primaries are stored; its report marks its end.
    pumpUntil([&] { return model.lastCleanupReport.value().has_value() || model.lastErrorMessage.value().has_value(); });
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();  // as the application does
    const Options options = parse(argc, argv);
    if (!options.home.empty())
        useHome(options.home);
    const auto preferences = storePreferences(options);
    if (options.log)
        LogManager::shared().setDebugEnabled(true);
    const std::uintmax_t logStart = logSize();
    platform::MainExecutor::shared().bindToCurrentThread();
    if (options.helperSocket) {
        XPCService::Configuration configuration;
        configuration.socketPath = *options.helperSocket;
        XPCService::configure(configuration);
        isHelperAvailable.store(true);
    }

    ProcessedFilesDatabase database(options.database);
    auto cache = std::make_shared<ScanCache>();
    cache->load(database.loadFullCache(), cache->epoch(), false);

    if (options.scan) {
        auto request = SourceManager::ScanRequest::fromPreferences(preferences);
        request.extraExcludedDirectories = preferences.excludedDirectories;
        for (const auto& folder : options.folders)
            request.roots.push_back(ScanRoot{.url = folder});
        SourceManager::ScanServices services{database, *cache};
        SourceManager::ScanResults results;
        std::thread scan([&] { results = SourceManager::runScan(request, services); });
        scan.join();
        if (results.databaseError) {
            std::printf("database error: %s\n", results.databaseError->c_str());
            return 1;
        }
        std::printf("scanned: %zu folder(s)\n", options.folders.size());
    }
    if (!options.clean)
        return 0;

    // Stored as the application stores them, so that the model's launch load
    // keeps the folders' records.
    auto stored = nlohmann::json::array();
    for (const auto& folder : options.folders) {
        const auto bookmark = BookmarkManager().createBookmark(folder);
        if (!bookmark) {
            std::fprintf(stderr, "cannot make a bookmark of %s\n", folder.c_str());
            return 1;
        }
        stored.push_back({{"bookmark", platform::UserDefaults::encodeData(*bookmark)}, {"path", folder}});
    }
    platform::UserDefaults::standard().set(GeminorModel::sourceFoldersKey, stored);

    auto model = GeminorModel::create(database, cache, std::nullopt);
    pumpUntil([&] { return !model->isLoadingResults.value(); });
    FailingTrash failingTrash;
    model->prepareCleanupJob = [&](CleanupJob& job) {
        if (options.failingTrash)
            job.services.trash = &failingTrash;
        job.readAhead = options.readAhead;
        if (options.killAfterStep) {
            job.services.stepObserver = [step = *options.killAfterStep](std::string_view passed) {
                if (passed == step)
                    ::raise(SIGKILL);
            };
        }
    };
    model->refreshDuplicates();
    pumpUntil([&] { return !model->isRefreshingDuplicates; });
    const auto groups = model->duplicateGroups().value();

    if (options.exportDuplicates) {
        model->uiPrompts = std::make_shared<AnsweringPrompts>(*options.exportDuplicates);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long long baselineKiB = statusKiB("VmRSS");
        const double start = platform::monotonicSeconds();
        model->exportDuplicatesReport();
        settleModel();
        const double seconds = platform::monotonicSeconds() - start;
        for (const auto& line : logLinesSince(logStart))
            if (line.find("uplicates report") != std::string::npos)
                std::printf("%s\n", line.c_str());
        std::printf("duplicates report in %.3f s; peak RSS above the sets %lld KiB\n", seconds,
                    statusKiB("VmHWM") - baselineKiB);
        const bool failed = model->lastErrorMessage.value().has_value();
        model.reset();
        return failed ? 1 : 0;
    }

    std::size_t files = 0;
    std::uint64_t bytes = 0;
    auto runEnded = [&] { return !model->isCleaningUp.value(); };
    // The peak resident size counts from here (writing 5 resets it).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long baselineKiB = statusKiB("VmRSS");
    const auto usageBefore = Usage::now();
    const double start = platform::monotonicSeconds();
    if (options.folderCleanKept) {
        if (!cleanFoldersAgainstKept(*model, options, model->cleanupMode(), files, bytes))
            return 1;
    } else if (options.perSet) {
        for (const auto& group : groups) {
            for (const auto& item : cleanableItems(group)) {
                ++files;
                bytes += item.fileSize;
            }
            model->cleanGroup(group);
            pumpUntil(runEnded);
        }
    } else {
        CleanupSummary summary;
        for (const auto& group : groups) {
            for (auto& item : cleanableItems(group)) {
                summary.totalBytes += item.fileSize;
                summary.filesToProcess.push_back(std::move(item));
            }
        }
        files = summary.filesToProcess.size();
        bytes = summary.totalBytes;
        if (options.plannedList) {
            try {
                writePlannedCleanupList(summary, model->cleanupMode(), *options.plannedList);
                LogManager::info("Cleanup list saved: " + std::to_string(files) + " files to " + *options.plannedList);
                std::printf("Cleanup list saved: %zu files to %s\n", files, options.plannedList->c_str());
                // The log writes on a queue of its own: the line is in the file once it has run.
                LogManager::shared().flush();
                return 0;
            } catch (const std::exception& error) {
                LogManager::error("Couldn't save the cleanup list to " + *options.plannedList + ": " + error.what());
                std::printf("error: %s\n", error.what());
                LogManager::shared().flush();
                return 1;
            }
        }
        model->performCleanup(model->cleanupMode(), std::nullopt, std::move(summary), false);
        pumpUntil(runEnded);
    }
    const double seconds = platform::monotonicSeconds() - start;
    const auto usageAfter = Usage::now();
    const long long peakKiB = statusKiB("VmHWM");
    GeminorModel::waitUntilCleanupRunsEnded();
    GeminorModel::waitUntilReportSavesEnded();
    pumpUntil([&] { return model->cleanupReportsSaving == 0; });
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    database.databaseQueue().sync([] {});

    if (options.exportReport) {
        model->uiPrompts = std::make_shared<AnsweringPrompts>(*options.exportReport);
        model->exportCleanupReport();
        settleModel();
    }

    for (const auto& line : logLinesSince(logStart)) {
        const bool summaryLine = line.find("Cleanup complete: ") != std::string::npos ||
                                 line.find("Cleanup cancelled after ") != std::string::npos;
        const bool exportLine = line.find("Cleanup report exported to: ") != std::string::npos;
        if (options.log || summaryLine || exportLine)
            std::printf("%s\n", line.c_str());
        if (const auto at = line.find("Cleanup report saved: "); at != std::string::npos) {
            auto report = line.substr(at + std::string("Cleanup report saved: ").size());
            report = report.substr(0, report.rfind(" ("));
            std::printf("report: %s\n", report.c_str());
        }
    }
    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("cleaned %zu file(s), %.1f MB in %.3f s: %.0f files/s, %.1f MB/s; peak RSS above baseline %lld KiB\n",
                files, megabytes, seconds, seconds > 0 ? static_cast<double>(files) / seconds : 0.0,
                seconds > 0 ? megabytes / seconds : 0.0, peakKiB - baselineKiB);
    std::printf("during the cleanup (whole process): read %lld bytes in %lld calls, %lld minor faults, "
                "user %.3f s, system %.3f s\n",
                usageAfter.readBytes - usageBefore.readBytes, usageAfter.readCalls - usageBefore.readCalls,
                usageAfter.minorFaults - usageBefore.minorFaults, usageAfter.userSeconds - usageBefore.userSeconds,
                usageAfter.systemSeconds - usageBefore.systemSeconds);
    const bool failed = model->lastErrorMessage.value().has_value();
    if (failed)
        std::printf("error: %s\n", model->lastErrorMessage.value()->c_str());
    model.reset();
    return failed ? 1 : 0;
}
