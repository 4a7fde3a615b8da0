// The duplicates report at the size of a large library: a generated database
// of SETS sets of COPIES copies each (100,000 × 10 = 1,000,000 rows by
// default), every asset with a SHA-256 match key and every path with a
// verification hash. Times GeminorModel::writeDuplicatesReport over the sets
// and both maps, and reports the peak resident memory it adds to what the
// sets and the maps already hold (the 10,000-row buffer and one set's
// ordering, if the writer streams as it should).
//
//   duplicates_report_bench [SETS] [COPIES]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../scan/DriverSupport.h"
#include "ModelDataGenerator.h"
#include "model/GeminorModel.h"
#include "platform/Date.h"
#include "platform/Digest.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "support/TestFiles.h"

using namespace geminor;
using geminor::bench::statusKiB;

namespace {

// The SHA-256 of `seed`: a digest of the right length that differs per seed.
platform::DigestValue digestOf(const std::string& seed)
{
    const auto bytes = platform::Digest::sha256(seed.data(), seed.size());
    return *platform::DigestValue::fromBytes(bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ModelDataShape shape;
    shape.sets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    shape.copiesPerSet = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
    testing::TempFolder folder("geminor-report-bench");
    const std::string root = (folder.path() / "library").string();

    double generated = platform::monotonicSeconds();
    {
        ProcessedFilesDatabase database(folder.path() / "bench.sqlite");
        bench::ModelDataGenerator generator(shape);
        const auto rows = generator.rows(root);
        const auto now = platform::Date::now();
        constexpr std::size_t batchSize = 5000;
        for (std::size_t first = 0; first < rows.size(); first += batchSize) {
            database.beginBatch();
            database.databaseQueue().sync([&] {
                for (std::size_t i = first; i < std::min(rows.size(), first + batchSize); ++i) {
                    const auto& row = rows[i];
                    ContentHashes hashes{.sha256 = digestOf(row.assetID)};
                    const auto& head = row.paths.front();
                    database.insertAsset(head.path, row.assetName, row.assetID, hashes, head.fileSize, now);
                    for (std::size_t copy = 1; copy < row.paths.size(); ++copy)
                        database.addPath(row.assetID, row.paths[copy].path, row.paths[copy].fileSize, now);
                    for (const auto& path : row.paths)
                        database.storeVerifyHash(HashKind::sha256, digestOf(path.path),
                                                 FileStamp{path.fileSize, 1, now.timeIntervalSince1970()}, path.path);
                }
            });
            if (!database.endBatch()) {
                std::fprintf(stderr, "a batch failed to commit\n");
                return 1;
            }
        }
        generated = platform::monotonicSeconds() - generated;

        // The same seed gives the same sets the database holds.
        const auto sets = bench::ModelDataGenerator(shape).groups(root);
        const auto hashes = database.duplicateReportHashes();
        std::ofstream("/proc/self/clear_refs") << "5";
        const long long baselineKiB = statusKiB("VmRSS");
        const double start = platform::monotonicSeconds();
        const auto written =
            GeminorModel::writeDuplicatesReport(sets, hashes.hashKeyByAsset, hashes.verificationKeyByPath,
                                                {GeminorModel::minimumSizeDescription(102'400)},
                                                folder.path() / "report.csv");
        const double seconds = platform::monotonicSeconds() - start;
        const long long peakKiB = statusKiB("VmHWM") - baselineKiB;
        std::printf("database of %zu sets, %zu paths generated in %.1f s; %zu match keys, %zu verification hashes\n",
                    sets.size(), rows.size() * shape.copiesPerSet, generated, hashes.hashKeyByAsset.size(),
                    hashes.verificationKeyByPath.size());
        std::printf("duplicates report: %lld rows in %.3f s (%.0f rows/s), %.1f MB; peak RSS above the sets and "
                    "maps %lld KiB\n",
                    static_cast<long long>(written), seconds, seconds > 0 ? static_cast<double>(written) / seconds : 0,
                    static_cast<double>(std::filesystem::file_size(folder.path() / "report.csv")) / 1e6, peakKiB);
    }
    return 0;
}
