// Lists or scans a share through its NAS agent in a process of its own and
// prints what came of it as one JSON object, so that a test can hold the
// process to a memory cap and read its peak without risking its own memory.
//
//   nas_discovery_probe [--listing-bytes N] [--record-seconds S]
//       discover|scan BASE_URL SHARE DATABASE [FOLDER...]
//
// The access code comes from the variable GEMINOR_CODE. "discover" lists the
// share through the function a scan is given to list NAS roots with; "scan"
// runs a whole scan of the share, and of the local FOLDERs beside it, into
// DATABASE (both open it); "discover" also prints how many folders keep
// their results ("unreadable"). The options set the agent client's limits of the
// same names (the defaults otherwise). Both print the resident memory after
// the call ("residentKiB") and the activity list ("activities", newest first)
// beside their outcome, the most SQLite held at once ("sqlitePeakKiB": a
// scan's database page cache, whatever it scans) and the resident memory once
// the scan cache, with the records the call left in it, is gone as well
// ("residentWithoutRecordsKiB").

#include "foundation/LogManager.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperInstall.h"
#include "platform/HeapSettings.h"
#include "platform/MainExecutor.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace geminor;
using nlohmann::json;

namespace {

[[noreturn]] void usage()
{
    std::cerr << "usage: nas_discovery_probe [--listing-bytes N] [--record-seconds S] discover|scan BASE_URL SHARE "
                 "DATABASE [FOLDER...]\n";
    std::exit(2);
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

json discover(const RemoteScanSource& source, const std::string& share, SourceManager::ScanServices& services)
{
    auto found = services.discoverThroughHelper(share, source, {}, 0, 4, nullptr, [] { return false; });
    json out = {{"files", found.records.size()}, {"unreadable", found.unreadableDirectories.size()}};
    if (found.error)
        out["error"] = *found.error;
    return out;
}

json scan(const RemoteScanSource& source, const std::string& share, const std::vector<std::string>& folders,
          SourceManager::ScanServices& services)
{
    SourceManager::ScanRequest request;
    request.roots = {ScanRoot{.url = share, .remote = source}};
    for (const auto& folder : folders)
        request.roots.push_back(ScanRoot{.url = folder});
    request.remoteRoots = HashingEngine::remoteRoots({source});
    platform::MainExecutor::shared().bindToCurrentThread();
    SourceManager::ScanResults results;
    std::thread thread([&] { results = SourceManager::runScan(request, services); });
    thread.join();
    platform::MainExecutor::shared().runPending();
    return {{"files", results.totalFiles},
            {"helperErrors", results.helperErrors},
            {"helperFailedShareRoots", results.helperFailedShareRoots}};
}

}  // namespace

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();  // as the application does
    std::vector<std::string> a(argv + 1, argv + argc);
    NASHelperLimits limits;
    while (a.size() >= 2 && a[0].starts_with("--")) {
        if (a[0] == "--listing-bytes")
            limits.listingBytes = std::stoull(a[1]);
        else if (a[0] == "--record-seconds")
            limits.recordSeconds = std::stol(a[1]);
        else
            usage();
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.size() < 4 || (a[0] != "scan" && a[0] != "discover") || (a[0] == "discover" && a.size() != 4))
        usage();
    const char* code = std::getenv("GEMINOR_CODE");
    RemoteScanSource source{std::make_shared<NASHelperClient>(a[1], code ? code : "", limits), a[2]};
    ProcessedFilesDatabase files(a[3]);
    std::optional<ScanCache> cache(std::in_place);
    cache->load(files.loadFullCache(), cache->epoch(), false);
    SourceManager::ScanServices services{files, *cache};
    installNASHelper(services);
    json out = a[0] == "scan" ? scan(source, a[2], {a.begin() + 4, a.end()}, services) : discover(source, a[2], services);
    out["residentKiB"] = residentKiB();
    out["sqlitePeakKiB"] = sqlite3_memory_highwater(0) / 1024;
    json activities = json::array();
    for (const auto& event : LogManager::shared().activityEvents())
        activities.push_back({{"path", event.filePath}, {"text", event.displayText()}, {"details", event.details}});
    out["activities"] = std::move(activities);
    cache.reset();
    platform::releaseFreeHeapPages();
    out["residentWithoutRecordsKiB"] = residentKiB();
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    return 0;
}
