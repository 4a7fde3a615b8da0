// The evaluation of hashed files against a real database and the scan cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "support/LogCapture.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::EvaluationOutcome;
using Kind = SourceManager::EvaluationOutcome::Kind;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The common starting point for dates: evaluate() uses it by default, so a file counts as
// unchanged unless a test shifts the date or the size.
const platform::Date recordedDate(1'700'000'000.0);
// The limit for small files handed to the evaluation. The default size of 1000 bytes is below it,
// and cases with sampled hashes use twice the limit to be above it.
constexpr std::uint64_t smallLimit = 1024 * 1024;

ContentHashes md5Of(const std::string& value)
{
    ContentHashes hashes;
    hashes.md5 = digestOf(value);
    return hashes;
}

// Hashes as a large file gets them. The default of 3 samples equals the number evaluate() passes
// on, so such a set counts as complete; another number makes it incomplete.
ContentHashes sampled(const std::string& head, const std::string& tail, const std::string& multisample,
                      std::int64_t samples = 3)
{
    ContentHashes hashes;
    hashes.head = digestOf(head);
    hashes.tail = digestOf(tail);
    hashes.multisample = digestOf(multisample);
    hashes.samples = samples;
    return hashes;
}

// Keeps a real database and a scan cache side by side. record() fills both with the same state,
// evaluate() runs the code under test on them, and the database helpers read back what was stored.
class Evaluation : public DatabaseFixture {
protected:
    void SetUp() override
    {
        // The base fixture has to be ready before the database can be opened.
        DatabaseFixture::SetUp();
        open();
    }

    // An asset with `paths` (each of `size` bytes, recorded at recordedDate)
    // in the database and the cache.
    void record(const std::string& assetID, const std::vector<std::string>& paths, const ContentHashes& hashes,
                std::uint64_t size = 1000)
    {
        database->beginBatch();  // one commit: each commit waits for the disk
        onQueue([&] {
            database->insertAsset(paths.front(), std::nullopt, assetID, hashes,
                                  size, recordedDate);
            for (std::size_t i = 1; i < paths.size(); ++i)
                database->addPath(assetID, paths[i], size, recordedDate);
        });
        ASSERT_TRUE(database->endBatch());
        // The cache does not learn of the rows written above, so the same asset is entered here by
        // hand. The first path is the primary one and the second is flagged as a clone, which
        // later tests rely on.
        cache.addAsset(assetID, "name", hashes, std::nullopt, paths.front(), size, recordedDate, true, false);
        for (std::size_t i = 1; i < paths.size(); ++i)
            cache.renamePath(paths[i], assetID, size, recordedDate, false, i == 1);
    }

    EvaluationOutcome evaluate(const std::string& path, const ContentHashes& hashes, std::uint64_t size = 1000,
                               platform::Date date = recordedDate, HashKind kind = HashKind::md5)
    {
        auto outcome = SourceManager::evaluateHashedFiles(path, size, date, *database, cache, hashes, smallLimit, kind,
                                                          3, /*onShare=*/false);
        onQueue([] {});  // the queued writes have run
        return outcome;
    }

    // Paths of each asset in the database: asset -> sorted paths.
    std::map<std::string, std::vector<std::string>> databaseAssets()
    {
        std::map<std::string, std::vector<std::string>> assets;
        auto rows = database->loadFullCache();
        // Creates an entry even for an asset without paths. Otherwise an orphaned asset would be
        // missing from the map instead of appearing with an empty list.
        for (const auto& asset : rows.assets)
            assets[asset.assetID];
        for (const auto& path : rows.paths)
            assets[path.assetID].push_back(path.path);
        for (auto& [id, paths] : assets)
            std::sort(paths.begin(), paths.end());
        return assets;
    }

    // Returns a copy, because the loaded rows live only as long as the loop.
    std::optional<ProcessedFilesDatabase::CachedAsset> databaseAsset(const std::string& assetID)
    {
        for (const auto& asset : database->loadFullCache().assets)
            if (asset.assetID == assetID)
                return asset;
        return std::nullopt;
    }

    ScanCache cache;
};

}  // namespace

// Half a second of difference in the date still counts as unchanged, so neither the cache nor the
// database may be touched.
TEST_F(Evaluation, AnUnchangedRecordWithCompleteHashesIsMatchedAndNothingIsWritten)
{
    record("A", {"/t/a"}, md5Of("aa"));
    // Reads through a connection of its own, so it sees what was really committed to the file.
    Connection other(databasePath);
    auto changesBefore = other.integer("SELECT last_action_date FROM assets WHERE asset_id = 'A';");

    EXPECT_EQ(evaluate("/t/a", md5Of("aa"), 1000, recordedDate.addingTimeInterval(0.5)),
              (EvaluationOutcome{Kind::matched, std::nullopt}));
    EXPECT_EQ(cache.stampForPath("/t/a")->modificationDate, recordedDate) << "not refreshed";
    EXPECT_EQ(other.integer("SELECT last_action_date FROM assets WHERE asset_id = 'A';"), changesBefore);
}

// The other side of the tolerance: a full second is a change. The content is the same, so the path
// stays with its asset and only its recorded date moves on.
TEST_F(Evaluation, ASecondOffIsAChangeThatStillMatchesItsOwnAsset)
{
    record("A", {"/t/a"}, md5Of("aa"));
    auto later = recordedDate.addingTimeInterval(1.0);
    EXPECT_EQ(evaluate("/t/a", md5Of("aa"), 1000, later), (EvaluationOutcome{Kind::matched, std::nullopt}));
    EXPECT_EQ(cache.stampForPath("/t/a")->modificationDate, later) << "refreshed";
    EXPECT_TRUE(cache.pathRecord("/t/a")->isPrimary) << "keeps its flags";
}

TEST_F(Evaluation, AChangedFileThatStillMatchesItsAssetOfSeveralPathsKeepsItAndItsFlags)
{
    record("A", {"/t/a", "/t/b"}, md5Of("aa"), 1000);
    EXPECT_EQ(evaluate("/t/b", md5Of("aa"), 1000, recordedDate.addingTimeInterval(10)),
              (EvaluationOutcome{Kind::matched, std::nullopt}));
    auto record = cache.pathRecord("/t/b");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->assetID, "A");
    // /t/b was recorded second, which made it the clone. Refreshing the date must not reset that
    // flag.
    EXPECT_TRUE(record->isClone);
    EXPECT_EQ(record->modificationDate, recordedDate.addingTimeInterval(10));
}

TEST_F(Evaluation, AChangedFileMatchingAnotherAssetMovesToIt)
{
    record("A", {"/t/a"}, md5Of("aa"));
    record("B", {"/t/b"}, md5Of("bb"));
    // The second part of the outcome names the asset the path has left, here A. It stays empty
    // when the path does not leave a recorded asset.
    EXPECT_EQ(evaluate("/t/a", md5Of("bb"), 1000, recordedDate.addingTimeInterval(5)),
              (EvaluationOutcome{Kind::duplicate, std::string("A")}));
    EXPECT_EQ(cache.assetIDForPath("/t/a"), "B");
    EXPECT_THAT(databaseAssets(), (std::map<std::string, std::vector<std::string>>{{"A", {}}, {"B", {"/t/a", "/t/b"}}}))
        << "the previous asset is left without paths for the orphan cleanup";
}

TEST_F(Evaluation, AChangedFileMatchingNothingBecomesANewAssetNamedAfterIt)
{
    record("A", {"/t/a", "/t/b"}, md5Of("aa"));
    auto outcome = evaluate("/t/dir/b.jpg", md5Of("new"), 1000, recordedDate);
    EXPECT_EQ(outcome, (EvaluationOutcome{Kind::newAsset, std::nullopt}));
    auto assetID = cache.assetIDForPath("/t/dir/b.jpg");
    ASSERT_TRUE(assetID);
    EXPECT_EQ(databaseAsset(*assetID)->assetName, "b.jpg");
    EXPECT_EQ(databaseAsset(*assetID)->hashes.md5, digestOf("new"));

    // A recorded path whose content changed to something new leaves its asset.
    EXPECT_EQ(evaluate("/t/b", md5Of("other"), 1000, recordedDate.addingTimeInterval(3)),
              (EvaluationOutcome{Kind::newAsset, std::string("A")}));
    EXPECT_THAT(cache.pathsForAsset("A"), UnorderedElementsAre("/t/a"));
}

// The MD5 matches B and the sampled set matches A. B was recorded first, so joining A shows that
// the identifier decides and not the order of recording.
TEST_F(Evaluation, ANewPathMatchingTwoAssetsJoinsTheOneWithTheSmallerIdentifier)
{
    record("B", {"/t/b"}, md5Of("aa"));
    record("A", {"/t/a"}, sampled("h", "t", "m"));
    ContentHashes both = sampled("h", "t", "m");
    both.md5 = digestOf("aa");
    EXPECT_EQ(evaluate("/t/new", both), (EvaluationOutcome{Kind::duplicate, std::nullopt}));
    EXPECT_EQ(cache.assetIDForPath("/t/new"), "A");
}

// Neither file is recorded beforehand. The first evaluation must leave its hash where the second
// can find it, or one scan would create two assets for equal files.
TEST_F(Evaluation, TwoEqualNewFilesMakeOneAssetAndOneDuplicate)
{
    EXPECT_EQ(evaluate("/t/1", md5Of("cc")).kind, Kind::newAsset);
    EXPECT_EQ(evaluate("/t/2", md5Of("cc")), (EvaluationOutcome{Kind::duplicate, std::nullopt}));
    EXPECT_EQ(cache.assetIDForPath("/t/1"), cache.assetIDForPath("/t/2"));
}

TEST_F(Evaluation, AnUnchangedFileUpgradesItsAssetAndMergesItIntoTheOneWithMorePaths)
{
    // The asset has only an MD5 while small files now get a SHA-256.
    record("A", {"/t/a"}, md5Of("aa"));
    ContentHashes strong;
    strong.sha256 = digestOf("55");
    record("B", {"/t/b1", "/t/b2"}, strong);
    // Size and date are unchanged, but A lacks the SHA-256. Storing it reveals that B has the same
    // content, and A's one path moves to B with its two.
    EXPECT_EQ(evaluate("/t/a", strong, 1000, recordedDate, HashKind::sha256),
              (EvaluationOutcome{Kind::duplicate, std::nullopt}));
    EXPECT_THAT(cache.pathsForAsset("B"), UnorderedElementsAre("/t/a", "/t/b1", "/t/b2"));
    EXPECT_FALSE(cache.pathRecord("/t/a")->isPrimary);
    // A's row is still there after the merge and carries the new hash, although its path has gone
    // to B.
    EXPECT_EQ(databaseAsset("A")->hashes.sha256, digestOf("55")) << "stored before the merge";
    EXPECT_THAT(databaseAssets()["B"], ElementsAre("/t/a", "/t/b1", "/t/b2"));
}

TEST_F(Evaluation, AnUpgradeOnEqualPathCountsKeepsTheUpgradedAsset)
{
    record("B", {"/t/b"}, md5Of("bb"));
    ContentHashes strong;
    strong.sha256 = digestOf("55");
    record("A", {"/t/a"}, strong);
    // True means that a merge took place. With one path on each side the asset being upgraded
    // wins, even though A has the smaller identifier.
    EXPECT_TRUE(SourceManager::upgradeAssetHashes("B", "/t/b", *database, cache, strong));
    onQueue([] {});
    EXPECT_THAT(cache.pathsForAsset("B"), UnorderedElementsAre("/t/a", "/t/b"));
    EXPECT_TRUE(cache.pathsForAsset("A").empty());
}

TEST_F(Evaluation, AnUpgradeWithASampledHashWithoutSampleCountStoresNoCount)
{
    record("A", {"/t/a"}, md5Of("aa"));
    ContentHashes hashes;
    hashes.multisample = digestOf("ms");
    hashes.head = digestOf("h");
    hashes.tail = digestOf("t");
    // False because no other asset shares the new hashes: they were stored, but nothing was
    // merged.
    EXPECT_FALSE(SourceManager::upgradeAssetHashes("A", "/t/a", *database, cache, hashes));
    onQueue([] {});
    EXPECT_EQ(databaseAsset("A")->hashes.multisample, digestOf("ms"));
    EXPECT_EQ(databaseAsset("A")->hashes.samples, std::nullopt);
    EXPECT_EQ(databaseAsset("A")->hashes.md5, digestOf("aa")) << "absent hashes leave the stored ones";
    EXPECT_EQ(cache.hashesForAsset("A")->samples, std::nullopt) << "the cache agrees with the database";
    // A missing count must stay missing. If the cache took it for 0, this lookup with 0 samples
    // would find the asset.
    EXPECT_TRUE(cache.matchingAssets(sampled("h", "t", "ms", 0)).empty()) << "no key the database never makes";
}

// Identifiers begin with their creation time: only their ends tell assets
// of one run apart in a log line.
TEST_F(Evaluation, DebugLinesNameAnAssetByTheEndOfItsIdentifier)
{
    // The setting belongs to the shared LogManager, so it is switched off again below, before
    // other tests run.
    LogManager::shared().setDebugEnabled(true);
    record("01900000-0000-7000-8000-00000000000a", {"/t/a"}, md5Of("aa"));
    record("01900000-0000-7000-8000-00000000000b", {"/t/b"}, md5Of("bb"));
    geminor::testing::LogCapture log;
    evaluate("/t/a2", md5Of("aa"));
    evaluate("/t/b2", md5Of("bb"));
    LogManager::shared().setDebugEnabled(false);
    // The identifiers differ only in their last character. The line shows the last eight, which is
    // enough to tell the two assets apart.
    EXPECT_THAT(log.linesContaining("DEBUG", "Duplicate confirmed"),
                ElementsAre("Duplicate confirmed (hash match): a2 matches asset …0000000a",
                            "Duplicate confirmed (hash match): b2 matches asset …0000000b"));
}

TEST_F(Evaluation, FreshHashesThatContradictTheRecordedOnesMakeTheFileChanged)
{
    struct Case {
        const char* name;
        ContentHashes recorded;
        ContentHashes fresh;
        std::uint64_t size;
    };
    // In the last case the record has 5 samples and the fresh set 3, so the sampled digests cannot
    // be compared. The differing head alone proves that the content changed.
    const std::vector<Case> cases = {
        {"a complete small-file hash", md5Of("old"), md5Of("new"), 1000},
        {"a complete sampled set", sampled("h", "t", "m1"), sampled("h", "t", "m2"), 2 * smallLimit},
        {"an incomplete sampled set whose head differs", sampled("h1", "t", "m", 5), sampled("h2", "t", "m"),
         2 * smallLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case records the same asset and paths, so both the database and the cache must
        // start empty.
        freshDatabase();
        cache.clear();
        // Two paths of the asset; one of them has other content now, with its
        // size and time unchanged.
        record("A", {"/t/a", "/t/b"}, c.recorded, c.size);
        auto outcome = evaluate("/t/b", c.fresh, c.size);
        EXPECT_EQ(outcome, (EvaluationOutcome{Kind::newAsset, std::string("A")}));
        // Writing the fresh hashes to A would describe /t/a wrongly, since that path still has the
        // old content.
        EXPECT_EQ(cache.hashesForAsset("A"), c.recorded) << "the asset keeps the hashes of its other path";
        EXPECT_NE(cache.assetIDForPath("/t/b"), "A");
        EXPECT_THAT(cache.pathsForAsset("A"), UnorderedElementsAre("/t/a"));
    }
}

// A contradiction needs a hash that both sides have and that differs. Absent hashes prove nothing,
// so an empty set contradicts no other.
TEST(HashesContradict, OnlyHashesBothSidesCarryAreCompared)
{
    struct Case {
        const char* name;
        ContentHashes a;
        ContentHashes b;
        bool contradict;
    };
    ContentHashes sha;
    sha.sha256 = digestOf("s1");
    // With 3 and 5 samples the digests cover different parts of a file, so m1 against m2 says
    // nothing. Head and tail do not depend on the count, which is why the last case contradicts
    // despite its unequal counts.
    const std::vector<Case> cases = {
        {"equal", md5Of("x"), md5Of("x"), false},
        {"other md5", md5Of("x"), md5Of("y"), true},
        {"disjoint kinds", md5Of("x"), sha, false},
        {"empty", ContentHashes{}, md5Of("x"), false},
        {"samples of other counts", sampled("h", "t", "m1", 3), sampled("h", "t", "m2", 5), false},
        {"samples of one count", sampled("h", "t", "m1", 3), sampled("h", "t", "m2", 3), true},
        {"other tail", sampled("h", "t1", "m", 3), sampled("h", "t2", "m", 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SourceManager::hashesContradict(c.a, c.b), c.contradict);
        // Asked the other way round as well, because the answer must not depend on which side is
        // the recorded one.
        EXPECT_EQ(SourceManager::hashesContradict(c.b, c.a), c.contradict);
    }
}

}  // namespace geminor::test
