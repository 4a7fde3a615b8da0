// The scan's summary lines and the short duration texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::ScanResults;
using SourceManager::ScanSummaryFigures;
using ::testing::ElementsAre;

namespace {

// The counts are picked so that the derived figures come out even: 700 files hashed in 7.0 s make
// 10.0 ms per file, and 3 MiB plus half a MiB print as 3.5 MB.
ScanResults results()
{
    ScanResults r;
    r.totalFiles = 1200;
    r.matchedFiles = 1000;
    r.skippedUniqueSize = 300;
    r.filesToHash = 700;
    r.newAssets = 650;
    r.duplicatesFound = 40;
    r.filesEvaluated = 680;
    r.totalDuration = 12.345;
    r.enumerationDuration = 1.5;
    r.hashDuration = 7.0;
    r.dbEvalDuration = 0.25;
    r.enumerationWorkers = 2;
    r.hashWorkers = 4;
    r.totalDataBytes = 3 * 1'048'576 + 524'288;
    return r;
}

// The sample count and the NAS fields keep their defaults, which the tests rely on: 3 sample
// points and no NAS part in the workers line. Of the 700 files to hash, 500 are small, which
// leaves 200 for the staged path.
ScanSummaryFigures figures()
{
    ScanSummaryFigures f;
    f.rootNames = {"Photos", "Music"};
    f.smallFiles = 500;
    f.skippedByHead = 120;
    f.skippedByTail = 30;
    return f;
}

}  // namespace

// The pipeline line subtracts stage by stage: 200 staged - 120 by head - 30 by tail = 50 left for
// the middle. The seek rate divides by the hash time, not the total time: 930 / 7.0 s = 132.9,
// shown as 133.
TEST(ScanSummary, CompletedScan)
{
    // seeks = 500 + 200 + (200 - 120) + (200 - 120 - 30) × 3 = 930
    EXPECT_THAT(SourceManager::scanSummaryLines(results(), figures()),
                ElementsAre("Scan of 'Photos, Music' complete: 1200 total, 1000 matched, 300 skipped (unique size), "
                            "700 hashed, 650 new, 40 duplicates",
                            "  Pipeline: 700 (500 full-hashed, 200 staged) → head: -120 → tail: -30 → middle: 50",
                            "  Timing: 12.35s total (enum 1.50s, hash 7.00s, db eval 0.25s)",
                            "  Workers: 2 enum, 4 hash, 3 sample points",
                            "  Data: 3.5 MB, 930 seeks, 133 seeks/sec, 10.0 ms/file"));
}

// When a scan stops early, the first line reports filesEvaluated (680) against filesToHash (700),
// where a completed scan gives filesToHash alone. There are still five lines.
TEST(ScanSummary, StoppedScanAndNASWorkers)
{
    auto r = results();
    r.stoppedEarly = true;
    auto f = figures();
    f.hasNASRoot = true;
    f.nasEnumerationWorkers = 6;
    f.nasHashWorkers = 16;
    f.sampleCount = 5;
    auto lines = SourceManager::scanSummaryLines(r, f);
    // This has to be an ASSERT: the indexing below would read past the end of a shorter list.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "Scan of 'Photos, Music' STOPPED before it finished — results are partial: 1200 total, 1000 matched, "
              "300 skipped (unique size), 680 of 700 needing a hash were hashed and saved, 650 new, 40 duplicates. "
              "The rest are hashed by the next scan.");
    EXPECT_EQ(lines[3], "  Workers: 2 enum, 4 hash; NAS helper 6 enum, 16 hash, 5 sample points");
}

// With no files hashed and no hash time, both the seek rate and the time per file would have a
// zero divisor. They must print as 0, not as inf or nan.
TEST(ScanSummary, NothingHashedDividesByNothing)
{
    ScanResults r;
    r.matchedFiles = 4;
    r.totalDataBytes = 1'048'576;
    r.enumerationWorkers = 2;
    r.hashWorkers = 4;
    ScanSummaryFigures f;
    f.rootNames = {"only"};
    auto lines = SourceManager::scanSummaryLines(r, f);
    EXPECT_EQ(lines[1], "  Pipeline: 0 (0 full-hashed, 0 staged) → head: -0 → tail: -0 → middle: 0");
    EXPECT_EQ(lines[3], "  Workers: 2 enum, 4 hash, 3 sample points");
    EXPECT_EQ(lines[4], "  Data: 1.0 MB, 0 seeks, 0 seeks/sec, 0.0 ms/file");
}

// Below a minute the seconds are rounded, and the unit is chosen before rounding, so 59.6 gives
// "60s" and not "1m 0s". From a minute on the rest is cut off: 3599.9 stays "59m 59s", and 3725 (1
// h 2 min 5 s) loses its seconds.
TEST(FormatDuration, ShortTexts)
{
    struct Case {
        double seconds;
        const char* text;
    };
    for (const auto& c : {Case{0.4, "0s"}, Case{59.4, "59s"}, Case{59.6, "60s"}, Case{60, "1m 0s"}, Case{90, "1m 30s"},
                          Case{3599.9, "59m 59s"}, Case{3725, "1h 2m"}, Case{7200, "2h 0m"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SourceManager::formatDuration(c.seconds), c.text);
    }
}

}  // namespace geminor::test
