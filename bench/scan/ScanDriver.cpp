// Runs one scan from the command line, for benchmarks and tests; the
// application itself takes no command line.
//
//   scan_driver --database FILE [--home DIR] [--enumeration-workers N]
//               [--hash-workers N] [--minimum-size BYTES]
//               [--hash-method sha256|md5|multisample] [--samples N]
//               [--threshold-kb N] [--sets FILE|-] [--log] [--progress]
//               [--memory] [--nas-agent URL --nas-share MOUNT] FOLDER...
//   scan_driver --database FILE [--home DIR] --import-herdline EXPORT
//               [--herdline-root DIR] [--kill-after-step STEP]
//
// Scans the folders into the database (created when missing) with the
// default preferences changed by the options given, then prints the scan's
// summary lines, the number of duplicate sets and of copies (paths beyond the
// first of each set), the time taken to open the database and load the scan
// cache, to scan, and to list the sets, and the process's read counters from
// /proc/self/io before and after the scan. A database that was found damaged
// and set aside at open is reported first, and one that can't be written
// stops the scan with its error. The sets are listed only with --sets, which
// writes them to FILE (or prints them with "-"): the paths of each set
// sorted, one a line, sets separated by an empty line and sorted by their
// first path. --log turns debug logging on and prints every line the scan
// wrote to the log. --progress gives the scan a progress closure, as a manual
// scan of the application has, runs this thread as the main thread that
// receives its posts and counts them. --memory prints the scan's memory
// floor (with the program's pages the scan pages in), its peak against the target (the floor + 4 MiB), where the process's
// resident memory lay at the peak and once the scan has ended, and with
// --progress the peak of each phase (see MemoryReport.h).
// --nas-agent and --nas-share list and hash the folders through the NAS agent
// at URL, which serves the share mounted at MOUNT; its access code is read
// from the variable GEMINOR_CODE, never from the command line.
//
// --import-herdline imports the Herdline export EXPORT into the database
// instead, through the model as the window's menu command does: DIR is the
// answer to the question for the local folder (without it the question is
// cancelled). It prints the question and every alert ("question: <text>",
// "alert: <title>: <text>") and the number of sets shown, and exits 0 when
// the sets were imported, 1 when the import refused or ended without them.
// --kill-after-step ends the process with SIGKILL as soon as the import's
// database write has passed STEP ("reset", "writing" or "committed"), as a crash there
// would, for the crash tests.
//
// The preferences and the log live under --home, by default "<FILE>.home"
// beside the database: HOME and the XDG folders are pointed there, so the
// driver never touches the settings of the user running it.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DriverSupport.h"
#include "MemoryReport.h"
#include "foundation/AppSettings.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "model/UiPrompts.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"
#include "platform/Date.h"
#include "platform/UserDefaults.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperInstall.h"
#include "scan/engine/HashingEngine.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

using namespace geminor;
using geminor::bench::logLinesSince;
using geminor::bench::logSize;
using geminor::bench::readCounters;
using geminor::bench::useHome;

namespace {

struct Options {
    std::filesystem::path database;
    std::filesystem::path home;
    std::vector<std::string> folders;
    std::optional<std::int64_t> enumerationWorkers;
    std::optional<std::int64_t> hashWorkers;
    std::optional<std::uint64_t> minimumSize;
    std::optional<AppSettings::HashVerification> hashMethod;
    std::optional<std::int64_t> samples;
    std::optional<std::int64_t> thresholdKB;
    std::optional<std::string> sets;
    bool log = false;
    bool progress = false;
    bool memory = false;
    std::string nasAgent;
    std::string nasShare;
    std::string herdlineExport;
    std::optional<std::string> herdlineRoot;
    std::optional<std::string> killAfterStep;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: scan_driver --database FILE [--home DIR] [--enumeration-workers N] [--hash-workers N]\n"
                 "                   [--minimum-size BYTES] [--hash-method sha256|md5|multisample] [--samples N]\n"
                 "                   [--threshold-kb N] [--sets FILE|-] [--log] [--progress] [--memory]\n"
                 "                   [--nas-agent URL --nas-share MOUNT] FOLDER...\n"
                 "       scan_driver --database FILE [--home DIR] --import-herdline EXPORT [--herdline-root DIR]\n"
                 "                   [--kill-after-step STEP]\n");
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
        if (argument == "--log" || argument == "--progress" || argument == "--memory") {
            (argument == "--log" ? options.log : argument == "--progress" ? options.progress : options.memory) = true;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            options.folders.push_back(std::filesystem::absolute(argument).lexically_normal().string());
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (argument == "--database")
            options.database = std::filesystem::absolute(value);
        else if (argument == "--home")
            options.home = std::filesystem::absolute(value);
        else if (argument == "--enumeration-workers")
            options.enumerationWorkers = number(value);
        else if (argument == "--hash-workers")
            options.hashWorkers = number(value);
        else if (argument == "--minimum-size")
            options.minimumSize = static_cast<std::uint64_t>(number(value));
        else if (argument == "--hash-method") {
            options.hashMethod = hashVerificationFromRawValue(value);
            if (!options.hashMethod)
                usage();
        } else if (argument == "--samples")
            options.samples = number(value);
        else if (argument == "--threshold-kb")
            options.thresholdKB = number(value);
        else if (argument == "--sets")
            options.sets = value;
        else if (argument == "--nas-agent")
            options.nasAgent = value;
        else if (argument == "--nas-share")
            options.nasShare = std::filesystem::absolute(value).lexically_normal().string();
        else if (argument == "--import-herdline")
            options.herdlineExport = std::filesystem::absolute(value).string();
        else if (argument == "--herdline-root")
            options.herdlineRoot = std::filesystem::absolute(value).lexically_normal().string();
        else if (argument == "--kill-after-step")
            options.killAfterStep = value;
        else
            usage();
    }
    const bool importing = !options.herdlineExport.empty();
    if (options.database.empty() || options.folders.empty() != importing ||
        options.nasAgent.empty() != options.nasShare.empty() || ((options.herdlineRoot || options.killAfterStep) && !importing))
        usage();
    if (options.home.empty())
        options.home = options.database.string() + ".home";
    return options;
}

AppSettings::Preferences storePreferences(const Options& options)
{
    AppSettings settings;
    auto& preferences = settings.preferences;
    if (options.enumerationWorkers)
        preferences.enumerationWorkers = *options.enumerationWorkers;
    if (options.hashWorkers)
        preferences.hashWorkers = *options.hashWorkers;
    if (options.minimumSize)
        preferences.minimumFileSize = *options.minimumSize;
    if (options.hashMethod)
        preferences.hashVerification = *options.hashMethod;
    if (options.samples)
        preferences.samplePoints = *options.samples;
    if (options.thresholdKB)
        preferences.fullHashThresholdKB = *options.thresholdKB;
    // Written only when they changed, so that a run with the same options
    // spends nothing on storing them.
    auto& defaults = platform::UserDefaults::standard();
    const nlohmann::json encoded = settings.encode();
    if (defaults.object(AppSettings::userDefaultsKey) != encoded)
        defaults.set(AppSettings::userDefaultsKey, encoded);
    return preferences;
}

// The window's questions for an import run from the command line: the folder
// question gets the folder given (or is cancelled), every text is printed.
class DriverPrompts : public UiPrompts {
public:
    explicit DriverPrompts(std::optional<std::string> folder) : folder_(std::move(folder)) {}

    void chooseFile(const std::string&, const std::string&, const std::string&,
                    std::function<void(std::optional<std::string>)> done) override
    {
        answer(std::move(done), std::nullopt);
    }
    void chooseFolder(const std::string&, const std::string&, const std::string& message,
                      std::function<void(std::optional<std::string>)> done) override
    {
        std::printf("question: %s\n", message.c_str());
        answer(std::move(done), folder_);
    }
    void alert(AlertStyle, const std::string& title, const std::string& informativeText,
               std::function<void()> done) override
    {
        std::printf("alert: %s: %s\n", title.c_str(), informativeText.c_str());
        platform::MainExecutor::shared().post(std::move(done));
    }
    void chooseSaveFile(const SaveFileRequest&, std::function<void(std::optional<std::string>)> done) override
    {
        answer(std::move(done), std::nullopt);
    }
    void openFolder(const std::string&) override {}

private:
    static void answer(std::function<void(std::optional<std::string>)> done, std::optional<std::string> chosen)
    {
        platform::MainExecutor::shared().post([done = std::move(done), chosen = std::move(chosen)] { done(chosen); });
    }
    std::optional<std::string> folder_;
};

// Imports the export through a model of this database; 0 when it was imported.
int importHerdline(const Options& options, ProcessedFilesDatabase& database)
{
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    const std::uintmax_t logStart = logSize();
    // The window's model, on the stored preferences: it keeps the source
    // folders and the static flag under --home, as the window does.
    auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), std::nullopt);
    model->uiPrompts = std::make_shared<DriverPrompts>(options.herdlineRoot);
    if (options.killAfterStep)
        model->herdlineImportStepObserver = [step = *options.killAfterStep](std::string_view passed) {
            if (passed == step)
                ::raise(SIGKILL);
        };
    constexpr double hour = 3600;
    executor.pumpUntil([&] { return !model->isLoadingResults.value(); }, hour);
    TaskRunner::shared().waitUntilIdle();
    executor.runPending();
    const double start = platform::monotonicSeconds();
    model->importHerdlineExport(options.herdlineExport);
    executor.pumpUntil([&] { return !model->isImportingHerdline.value() && !model->isScanning.value(); }, hour);
    TaskRunner::shared().waitUntilIdle();
    executor.runPending();
    const double seconds = platform::monotonicSeconds() - start;
    bool imported = false;
    for (const auto& line : logLinesSince(logStart))
        imported = imported || line.find(" Herdline duplicate sets (job ") != std::string::npos;
    std::printf("duplicate sets: %zu\n", model->duplicateGroups().value().size());
    std::printf("seconds: import %.3f\n", seconds);
    model.reset();
    TaskRunner::shared().waitUntilIdle();
    executor.runPending();
    return imported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();  // as the application does
    const Options options = parse(argc, argv);
    useHome(options.home);
    const AppSettings::Preferences preferences = storePreferences(options);
    if (options.log)
        LogManager::shared().setDebugEnabled(true);
    const std::uintmax_t logStart = logSize();

    const double openStart = platform::monotonicSeconds();
    ProcessedFilesDatabase database(options.database);
    const double openedAt = platform::monotonicSeconds();
    if (auto notice = database.takeDamageNotice())
        std::printf("database notice: %s\n", notice->c_str());
    if (!options.herdlineExport.empty())
        return importHerdline(options, database);
    ScanCache cache;
    const std::int64_t epoch = cache.epoch();
    cache.load(database.loadFullCache(), epoch, false);
    const double openSeconds = platform::monotonicSeconds() - openStart;

    auto request = SourceManager::ScanRequest::fromPreferences(preferences);
    request.extraExcludedDirectories = preferences.excludedDirectories;
    SourceManager::ScanServices services{database, cache};
    std::optional<RemoteScanSource> remote;
    if (!options.nasAgent.empty()) {
        installNASHelper(services);
        const char* code = std::getenv("GEMINOR_CODE");
        remote = RemoteScanSource{std::make_shared<NASHelperClient>(options.nasAgent, code ? code : ""),
                                  options.nasShare};
        request.remoteRoots = HashingEngine::remoteRoots({*remote});
    }
    for (const auto& folder : options.folders)
        request.roots.push_back(ScanRoot{.url = folder, .remote = remote});

    // The scan runs on a thread of its own, as in the application; this thread
    // is the main thread, where progress is delivered. Without --progress the
    // scan is given no progress closure and nothing needs to run here.
    auto& executor = platform::MainExecutor::shared();
    executor.bindToCurrentThread();
    std::vector<double> progressTimes;
    std::optional<bench::PeakSampler> peakSampler;
    if (options.progress)
        request.progress = [&](const ScanProgressInfo& info) {
            progressTimes.push_back(platform::monotonicSeconds());
            if (peakSampler)
                peakSampler->setPhase(info.phase);
        };
    std::mutex wakeLock;
    std::condition_variable wake;
    bool workPosted = false;
    bool scanEnded = false;
    executor.setWakeHandler([&] {
        std::lock_guard lock(wakeLock);
        workPosted = true;
        wake.notify_one();
    });

    const long long beforeScanKiB = options.memory ? bench::statusKiB("VmRSS") : 0;
    const double fileBackedBeforeScan = options.memory ? bench::fileBackedResident() : 0;
    bench::SQLiteAtStart sqliteAtStart;
    if (options.memory) {
        sqliteAtStart.start();
        peakSampler.emplace();
    }
    const auto countersBefore = readCounters();
    const double scanStart = platform::monotonicSeconds();
    SourceManager::ScanResults results;
    std::thread scan([&] {
        results = SourceManager::runScan(request, services);
        std::lock_guard lock(wakeLock);
        scanEnded = true;
        wake.notify_one();
    });
    for (;;) {
        executor.runPending();
        std::unique_lock lock(wakeLock);
        wake.wait(lock, [&] { return workPosted || scanEnded; });
        if (scanEnded && !workPosted)
            break;
        workPosted = false;
    }
    scan.join();
    executor.setWakeHandler(nullptr);  // it refers to this function's locals
    executor.runPending();  // posts made just before the end
    const double scanSeconds = platform::monotonicSeconds() - scanStart;
    const auto countersAfter = readCounters();
    std::string memory;
    if (peakSampler) {
        peakSampler->stop();
        // Code of the program and its libraries that only the scan runs is
        // paged in during it: the floor counts it with the program.
        const double pagedInMiB =
            std::max(peakSampler->peakFileBacked() - fileBackedBeforeScan, 0.0) / 1048576.0;
        memory = bench::memoryReport(beforeScanKiB, pagedInMiB, sqliteAtStart, options.database.string()) +
                 peakSampler->line() + "\n";
        if (options.progress)
            memory += peakSampler->phaseLine() + "\n";
        // What the cache the scan filled holds: the heap in use before and
        // after it is emptied (the rest of the run reads the database).
        const std::size_t cachedPaths = cache.allPaths().size();
        auto heapInUse = [] {
            const struct mallinfo2 heap = ::mallinfo2();
            return static_cast<double>(heap.uordblks + heap.hblkhd);
        };
        const double withCache = heapInUse();
        cache.load({}, cache.epoch(), true);
        const double cacheBytes = withCache - heapInUse();
        char line[200];
        std::snprintf(line, sizeof line, "memory: the scan cache holds %.1f MiB for %zu paths (%.0f bytes a path)\n",
                      cacheBytes / 1048576.0, cachedPaths,
                      cachedPaths > 0 ? cacheBytes / static_cast<double>(cachedPaths) : 0.0);
        memory += line;
    }

    const double listStart = platform::monotonicSeconds();
    std::vector<std::vector<std::string>> sets;
    std::size_t copies = 0;
    if (options.sets) {
        for (const auto& row : database.duplicateRows()) {
            std::vector<std::string> paths;
            for (const auto& path : row.paths)
                paths.push_back(path.path);
            std::sort(paths.begin(), paths.end());
            copies += paths.size() - 1;
            sets.push_back(std::move(paths));
        }
        std::sort(sets.begin(), sets.end());
    }
    const double listSeconds = platform::monotonicSeconds() - listStart;

    const auto lines = logLinesSince(logStart);
    bool inSummary = false;
    for (const auto& line : lines) {
        if (line.find("Scan of '") != std::string::npos)
            inSummary = true;
        else if (inSummary && line.find("  Pipeline: ") == std::string::npos &&
                 line.find("  Timing: ") == std::string::npos && line.find("  Workers: ") == std::string::npos &&
                 line.find("  Data: ") == std::string::npos)
            inSummary = false;
        if (options.log || inSummary)
            std::printf("%s\n", line.c_str());
    }
    if (results.databaseError)
        std::printf("database error: %s\n", results.databaseError->c_str());
    if (options.sets)
        std::printf("duplicate sets: %zu, copies: %zu\n", sets.size(), copies);
    std::printf("seconds: open and load cache %.3f, scan %.3f, list sets %.3f; of the first, opening the database "
                "%.3f\n", openSeconds, scanSeconds, listSeconds, openedAt - openStart);
    if (options.progress) {
        // Posts that reached this thread: in all, and the most in any one
        // second counted from the scan's start.
        std::map<long long, int> perSecond;
        for (const double at : progressTimes)
            ++perSecond[static_cast<long long>(at - scanStart)];
        int most = 0;
        for (const auto& [second, count] : perSecond)
            most = std::max(most, count);
        std::printf("progress posts: %zu, %.1f per second of the scan, at most %d in one second\n",
                    progressTimes.size(), scanSeconds > 0 ? static_cast<double>(progressTimes.size()) / scanSeconds : 0,
                    most);
    }
    std::fputs(memory.c_str(), stdout);
    std::printf("reads during the scan (whole process): rchar %lld, syscr %lld, read_bytes %lld\n",
                countersAfter.at("rchar") - countersBefore.at("rchar"),
                countersAfter.at("syscr") - countersBefore.at("syscr"),
                countersAfter.at("read_bytes") - countersBefore.at("read_bytes"));

    if (options.sets) {
        std::FILE* out = *options.sets == "-" ? stdout : std::fopen(options.sets->c_str(), "w");
        if (!out) {
            std::perror(options.sets->c_str());
            return 1;
        }
        for (std::size_t i = 0; i < sets.size(); ++i) {
            if (i > 0)
                std::fputc('\n', out);
            for (const auto& path : sets[i])
                std::fprintf(out, "%s\n", path.c_str());
        }
        if (out != stdout)
            std::fclose(out);
    }
    return results.databaseError || results.stoppedEarly ? 1 : 0;
}
