// The per-file passes a scan makes before hashing, each against the plainest
// way to do the same work in the same run:
//   - the pattern filter with the default exclude patterns, against fnmatch(3)
//     with FNM_CASEFOLD over the same names;
//   - the same-file skip, against inserting the paths into a hash set;
//   - loading the scan cache from database rows, against filling one hash map
//     by path; and a look-up per path through the cache's queue, against a
//     look-up in a mutex-guarded hash map.
//
//   scan_filters_bench [files]
//
// Prints files per second of both sides and the ratio of their times (ours /
// baseline: above 1 means slower than the baseline).

#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Digest.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

using namespace geminor;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double timed(F&& work)
{
    const double start = now();
    work();
    return now() - start;
}

void report(const char* what, long count, double ours, double baseline)
{
    std::printf("%-26s %12.0f files/s   baseline %12.0f files/s   time ratio %.2f\n", what,
                static_cast<double>(count) / ours, static_cast<double>(count) / baseline, ours / baseline);
}

std::string pathOf(long i)
{
    static const char* extensions[] = {".jpg", ".tmp", ".mov", ".JPG", ".pdf"};
    std::string name = (i % 97 == 0 ? "." : "") + std::string("IMG_") + std::to_string(i) + extensions[i % 5];
    return "/bench/folder" + std::to_string(i % 1000) + "/" + name;
}

}  // namespace

int main(int argc, char** argv)
{
    const long files = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(files));
    for (long i = 0; i < files; ++i)
        paths.push_back(pathOf(i));

    // Pattern filter.
    const std::vector<std::string> excludes = {".*", "*.tmp", ".DS_Store"};
    long keptOurs = 0;
    long keptBaseline = 0;
    double ours = timed([&] {
        for (const auto& path : paths)
            keptOurs += SourceManager::matchesExcludePatterns(path, {}, excludes);
    });
    double baseline = timed([&] {
        for (const auto& path : paths) {
            const char* name = path.c_str() + path.rfind('/') + 1;
            bool excluded = false;
            for (const auto& pattern : excludes)
                excluded = excluded || fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0;
            keptBaseline += !excluded;
        }
    });
    report("pattern filter", files, ours, baseline);
    if (keptOurs != keptBaseline)
        std::printf("  (kept %ld, fnmatch kept %ld)\n", keptOurs, keptBaseline);

    // Same-file skip: one file in a hundred has a second link.
    std::vector<SourceManager::ListedEntry> entries;
    entries.reserve(paths.size());
    for (long i = 0; i < files; ++i)
        entries.push_back({paths[static_cast<std::size_t>(i)], 1, static_cast<std::uint64_t>(i % 100 ? i + 1 : i)});
    std::size_t kept = 0;
    std::size_t unique = 0;
    ours = timed([&] { kept = SourceManager::markRepeatedPaths(entries, {}).kept.size(); });
    baseline = timed([&] {
        std::unordered_set<std::string> seen;
        seen.reserve(entries.size());
        for (const auto& entry : entries)
            seen.insert(entry.path);
        unique = seen.size();
    });
    report("same-file skip", files, ours, baseline);
    std::printf("  (%zu of %zu paths kept)\n", kept, unique);

    // Scan cache load and look-ups.
    ProcessedFilesDatabase::FullCache rows;
    for (long i = 0; i < files; ++i) {
        const std::string assetID = std::to_string(i / 2);
        if (i % 2 == 0) {
            ProcessedFilesDatabase::CachedAsset asset;
            asset.assetID = assetID;
            asset.hashes.md5 = platform::DigestValue::fromBytes(platform::Digest::md5(assetID.data(), assetID.size()));
            rows.assets.push_back(asset);
        }
        rows.paths.push_back({{assetID, static_cast<std::uint64_t>(i % 5000), platform::Date(1000.0), i % 2 == 0, false},
                              paths[static_cast<std::size_t>(i)]});
    }
    ScanCache cache;
    ours = timed([&] { cache.load(rows, cache.epoch(), false); });
    std::unordered_map<std::string, CachedPathRecord> plain;
    baseline = timed([&] {
        plain.reserve(rows.paths.size());
        for (const auto& row : rows.paths)
            plain[row.path] = row;
    });
    report("scan cache load (paths)", files, ours, baseline);

    long found = 0;
    ours = timed([&] {
        for (const auto& path : paths)
            found += cache.assetIDForPath(path).has_value();
    });
    std::mutex mutex;
    baseline = timed([&] {
        for (const auto& path : paths) {
            std::lock_guard lock(mutex);
            found += plain.count(path);
        }
    });
    report("scan cache look-up", files, ours, baseline);
    return found == 2 * files ? 0 : 1;
}
