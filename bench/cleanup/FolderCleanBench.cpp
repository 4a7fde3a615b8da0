// Times the folder clean check of two identical folders against `find
// -printf` listing both, and counts its scan-cache round trips.
//
//   folder_clean_bench [--entries N] [--runs N] [--work DIR]
//
// Makes kept/ and other/ under a temporary folder (in DIR when given), each
// holding N entries (default 100,000): folders of 99 small files each. Every
// file pair is one duplicate set whose primary lies in other/, recorded in a
// scan cache loaded directly (no scan is timed or needed). Then runs the
// check and `find kept other -printf '%y %s %p\n'` alternately, `runs` times
// each (default 3), and prints the best time of each, their ratio, and the
// check's scan-cache look-ups and content comparisons.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/FolderClean.h"
#include "platform/Date.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: folder_clean_bench [--entries N] [--runs N] [--work DIR]\n");
    std::exit(2);
}

void writeSmallFile(const std::string& path, const std::string& contents)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(contents.data(), 1, contents.size(), file) != contents.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(file);
}

}  // namespace

int main(int argc, char** argv)
{
    long entries = 100'000;
    int runs = 3;
    std::string workParent = std::filesystem::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (argument == "--entries")
            entries = std::strtol(value, nullptr, 10);
        else if (argument == "--runs")
            runs = std::atoi(value);
        else if (argument == "--work")
            workParent = value;
        else
            usage();
    }
    if (entries < 100 || runs < 1)
        usage();

    std::string work = workParent + "/geminor-folder-clean-XXXXXX";
    if (!::mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string kept = work + "/kept";
    const std::string other = work + "/other";
    const long folders = entries / 100;

    ProcessedFilesDatabase::FullCache rows;
    std::vector<std::shared_ptr<const DuplicateGroup>> groups;
    for (long folder = 0; folder < folders; ++folder) {
        const std::string relativeFolder = "d" + std::to_string(folder);
        for (const auto& side : {kept, other})
            std::filesystem::create_directories(side + "/" + relativeFolder);
        for (int file = 0; file < 99; ++file) {
            const std::string relative = relativeFolder + "/f" + std::to_string(file) + ".dat";
            const std::string contents = "entry " + relative + "\n";
            const std::string assetID = "asset-" + relative;
            std::vector<DuplicatePath> copies;
            for (const auto& side : {other, kept}) {
                const auto path = side + "/" + relative;
                writeSmallFile(path, contents);
                ProcessedFilesDatabase::CachedPath row;
                row.path = path;
                row.assetID = assetID;
                row.fileSize = contents.size();
                rows.paths.push_back(row);
                DuplicatePath copy;
                copy.path = path;
                copy.fileSize = contents.size();
                copy.isPrimary = side == other;
                copies.push_back(copy);
            }
            ProcessedFilesDatabase::CachedAsset asset;
            asset.assetID = assetID;
            asset.primaryPath = other + "/" + relative;
            rows.assets.push_back(asset);
            groups.push_back(std::make_shared<const DuplicateGroup>(
                makeDuplicateGroup(assetID, "f.dat", other + "/" + relative, std::move(copies))));
        }
    }
    ScanCache cache;
    cache.load(std::move(rows), cache.epoch(), true);
    std::printf("two folders of %ld entries each (%zu duplicate sets) in %s\n", folders * 100, groups.size(),
                work.c_str());

    const std::string find = "find '" + kept + "' '" + other + "' -printf '%y %s %p\\n' > /dev/null";
    double bestCheck = 1e30, bestFind = 1e30;
    FolderCleanCheckCounts counts;
    std::size_t items = 0;
    for (int run = 0; run < runs; ++run) {
        counts = {};
        const double start = platform::monotonicSeconds();
        const auto check = makeFolderCleanCheck(
            kept, {other}, groups, cache, {work}, AppSettings::CleanupMode::trash,
            [](const std::string&, const std::string&, std::uint64_t) { return false; }, &counts);
        bestCheck = std::min(bestCheck, platform::monotonicSeconds() - start);
        if (!check.isReady()) {
            std::printf("refused: %s\n", check.refusal.c_str());
            return 1;
        }
        items = check.plan->summary.filesToProcess.size();

        const double findStart = platform::monotonicSeconds();
        if (std::system(find.c_str()) != 0) {
            std::printf("find failed\n");
            return 1;
        }
        bestFind = std::min(bestFind, platform::monotonicSeconds() - findStart);
    }
    std::printf("check: %.3f s (%zu items, %lld scan-cache look-ups, %lld content comparisons)\n", bestCheck, items,
                static_cast<long long>(counts.cacheLookups), static_cast<long long>(counts.contentComparisons));
    std::printf("find -printf over both: %.3f s\n", bestFind);
    std::printf("ratio check / find: %.2f\n", bestCheck / bestFind);
    std::filesystem::remove_all(work);
    return 0;
}
