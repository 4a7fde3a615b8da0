// What happens between the hashing stages: grouping, the lone-file rule,
// failed NAS agents and the order in which hashed files are evaluated.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::HashedFile;
using SourceManager::LoneFileRecord;
using SourceManager::StagedFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// A whole second on purpose: on a local volume sameRecordedTime lets a recorded time without a
// fraction stand for every time within that second. The offsets in the tests below rest on this,
// so 0.5 s later still matches and 1.0 s later does not. A fraction here would change those
// outcomes.
const platform::Date recordedDate(1'700'000'000.0);

// Fills only the head digest, so two staged files differ in their stage hash exactly when the
// given strings differ. Callers pass short labels such as "h1", which digestOf turns into digests.
StagedFile staged(const std::string& path, std::uint64_t size, const std::string& stageHash)
{
    StagedFile file;
    file.path = path;
    file.fileSize = size;
    file.modificationDate = recordedDate;
    file.stageHashes.head = digestOf(stageHash);
    return file;
}

std::vector<std::string> pathsOf(const std::vector<StagedFile>& files)
{
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file.path);
    return paths;
}

class Stages : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        open();
    }

    // Puts the same asset into the database and the cache, so that a test starts with the two in
    // agreement. The functions under test are handed both, and a record present in only one would
    // make their result meaningless.
    void record(const std::string& assetID, const std::string& path, std::uint64_t size, const ContentHashes& hashes,
                platform::Date date = recordedDate)
    {
        onQueue([&] {
            database->insertAsset(path, std::nullopt, assetID, hashes, size,
                                  date);
        });
        cache.addAsset(assetID, "name", hashes, std::nullopt, path, size, date, false, false);
    }

    std::vector<std::string> databasePaths()
    {
        // The empty job lets writes that were queued earlier finish before the tables are read.
        onQueue([] {});
        std::vector<std::string> paths;
        // Each entry is the path, a space and the first character of the asset ID, for example
        // "/t/dir/f.bin A". Asset IDs made during a test are not predictable, so callers build the
        // expected text from the ID the cache reports.
        for (const auto& row : database->loadFullCache().paths)
            paths.push_back(row.path + " " + row.assetID.substr(0, 1));
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    ScanCache cache;
};

}  // namespace

TEST(GroupByStageKey, GroupsBySizeAndStageHashInArrivalOrder)
{
    // The key is size and hash together: /a and /d share (10, h1), while /c has the same hash but
    // size 11 and stands alone. Groups come in the order of their first member, so /d joins the
    // first group although it arrives last.
    auto groups = SourceManager::groupByStageKey({staged("/a", 10, "h1"), staged("/b", 10, "h2"),
                                                  staged("/c", 11, "h1"), staged("/d", 10, "h1")});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_THAT(pathsOf(groups[0]), ElementsAre("/a", "/d"));
    EXPECT_THAT(pathsOf(groups[1]), ElementsAre("/b"));
    EXPECT_THAT(pathsOf(groups[2]), ElementsAre("/c"));
}

TEST(CollectHashFailures, AddsEachShareOnceToTheErrorsInOrder)
{
    std::set<std::string> failed;
    std::vector<std::string> errors = {"Photos: listing failed"};
    std::vector<std::string> roots = {"/mnt/photos"};
    // The second share has a trailing slash. Its label in the errors is still the last folder
    // name, "video", while the failed set and the roots keep the path exactly as given. Entries
    // already in errors and roots stay in front.
    SourceManager::collectHashFailures({{"/mnt/music", "timed out"}, {"/mnt/video/", "refused"}}, failed, errors,
                                       roots);
    EXPECT_THAT(failed, UnorderedElementsAre("/mnt/music", "/mnt/video/"));
    EXPECT_THAT(errors, ElementsAre("Photos: listing failed", "music (hashing): timed out",
                                    "video (hashing): refused"));
    EXPECT_THAT(roots, ElementsAre("/mnt/photos", "/mnt/music", "/mnt/video/"));
}

TEST(RecordedTime, ExactOnALocalVolumeWithinASecondOnANetworkShare)
{
    const double recordedSecond = 1'700'000'000.0;
    struct Case {
        const char* name;
        double recorded;  // seconds since 1970
        double listed;
        bool onShare;
        bool same;
    };
    // Three rules are covered. A local time recorded with a fraction must match exactly; a local
    // whole second S accepts times from S up to but not including S + 1; on a share any difference
    // below one second, in either direction, is the same time. Near 1.7 billion a double resolves
    // about 0.24 microseconds, so the step of 0.5 microseconds survives in the listed value.
    const Case cases[] = {
        {"local, the recorded fraction", recordedSecond + 0.12, recordedSecond + 0.12, false, true},
        {"local, 0.78 s later in the same second", recordedSecond + 0.12, recordedSecond + 0.9, false, false},
        {"local, a nanosecond-sized step", recordedSecond + 0.12, recordedSecond + 0.1200005, false, false},
        {"local, a whole recorded second and a time in it", recordedSecond, recordedSecond + 0.9, false, true},
        {"local, a whole recorded second and the next one", recordedSecond, recordedSecond + 1.0, false, false},
        {"local, a whole recorded second and a time before it", recordedSecond, recordedSecond - 0.1, false, false},
        {"share, 0.78 s later", recordedSecond + 0.12, recordedSecond + 0.9, true, true},
        {"share, 0.999 s earlier", recordedSecond, recordedSecond - 0.999, true, true},
        {"share, a second later", recordedSecond + 0.12, recordedSecond + 1.12, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The listed time goes first and the recorded one second. The order matters because only a
        // recorded whole second is lenient: swapping the two would fail the case with a listed
        // time of S + 0.9.
        EXPECT_EQ(sameRecordedTime(platform::Date(c.listed), platform::Date(c.recorded), c.onShare), c.same);
    }
}

TEST(ShareScope, HoldsThePathsBelowAShareMountPointByItsRealPath)
{
    TempFolder folder;
    std::filesystem::create_directories(folder / "mnt/nas");
    std::filesystem::create_directory_symlink(folder / "mnt/nas", folder / "nas-link");
    // Resolved as well because the temporary folder may itself lie behind a symbolic link, and the
    // scope compares real paths.
    const auto real = std::filesystem::canonical(folder / "mnt/nas").string();
    const ShareScope shares({(folder / "nas-link").string(), "/not/mounted"});
    EXPECT_TRUE(shares.contains(real + "/photos/a.jpg"));
    EXPECT_TRUE(shares.contains("/not/mounted/a.jpg")) << "a mount point that does not resolve counts as given";
    // Guards against a bare prefix comparison, which would take the sibling folder "nas-other" for
    // part of "nas".
    EXPECT_FALSE(shares.contains(real + "-other/a.jpg"));
    EXPECT_FALSE(shares.contains(real)) << "the mount point itself is no file on the share";
    EXPECT_FALSE(ShareScope().contains(real + "/photos/a.jpg"));
}

TEST_F(Stages, TheLoneFileRuleKeepsAFittingRecordAndReplacesAStaleOne)
{
    struct Case {
        const char* name;
        std::uint64_t size;
        double secondsOff;
        LoneFileRecord outcome;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"same size, half a second off", 500, 0.5, LoneFileRecord::recordStands, false},
        {"same size, a second off", 500, 1.0, LoneFileRecord::insertedNewAsset, true},
        {"another size", 600, 0, LoneFileRecord::insertedNewAsset, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same path and the ID "A", so both stores have to be emptied or the
        // previous case would decide the outcome.
        freshDatabase();
        cache.clear();
        record("A", "/t/dir/f.bin", 500, {});
        bool removed = false;
        auto outcome = SourceManager::recordUniqueSizeFile(
            {"/t/dir/f.bin", c.size, recordedDate.addingTimeInterval(c.secondsOff)}, *database, cache, &removed);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(removed, c.replaced);
        auto assetID = cache.assetIDForPath("/t/dir/f.bin");
        ASSERT_TRUE(assetID);
        EXPECT_EQ(*assetID != "A", c.replaced);
        EXPECT_EQ(cache.stampForPath("/t/dir/f.bin")->fileSize, c.size);
        // Exactly one row may remain: replacing a stale record has to remove the old path row, not
        // add a second one beside it.
        EXPECT_THAT(databasePaths(), ElementsAre("/t/dir/f.bin " + assetID->substr(0, 1)));
        if (c.replaced) {
            EXPECT_EQ(cache.assetRecord(*assetID)->assetName, "f.bin");
            EXPECT_EQ(cache.hashesForAsset(*assetID), ContentHashes{}) << "recorded without hashes";
        }
    }
}

TEST_F(Stages, TheLoneFileRuleKeepsTheStageHashesOfAFileASetApart)
{
    ContentHashes stage;
    stage.head = digestOf("h");
    stage.tail = digestOf("t");
    struct Case {
        const char* name;
        std::optional<ContentHashes> recorded;  // none: the path is not recorded
        LoneFileRecord outcome;
        bool replaced;
    };
    // Size and time fit in every recorded case, so the hashes alone decide. A missing hash is no
    // conflict and is filled in under the old asset ID; a head that differs shows other content
    // and leads to a new asset.
    const std::vector<Case> cases = {
        {"not recorded", std::nullopt, LoneFileRecord::insertedNewAsset, false},
        {"recorded without hashes", ContentHashes{}, LoneFileRecord::recordStands, false},
        {"recorded with the head only", ContentHashes{.head = digestOf("h")}, LoneFileRecord::recordStands, false},
        {"recorded with another head", ContentHashes{.head = digestOf("other")}, LoneFileRecord::insertedNewAsset, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshDatabase();
        cache.clear();
        if (c.recorded)
            record("A", "/t/f.bin", 500, *c.recorded);
        SourceManager::LoneFile file{"/t/f.bin", 500, recordedDate};
        file.stageHashes = stage;
        bool removed = false;
        database->beginBatch();
        EXPECT_EQ(SourceManager::recordUniqueSizeFile(file, *database, cache, &removed), c.outcome);
        EXPECT_TRUE(database->endBatch());
        // The flag reports that an old record was removed, not that an asset was inserted: the
        // unrecorded path gets a new asset and still leaves it false.
        EXPECT_EQ(removed, c.replaced);
        auto assetID = cache.assetIDForPath("/t/f.bin");
        ASSERT_TRUE(assetID);
        EXPECT_EQ(*assetID == "A", c.recorded && !c.replaced);
        // For the asset recorded with the head only, this means the tail was added to it.
        EXPECT_EQ(cache.hashesForAsset(*assetID), stage);
        // What a later scan reads back.
        ScanCache stored;
        // Loading into a second cache proves that the hashes reached the database and not just the
        // cache that was updated in place.
        stored.load(database->loadFullCache(), stored.epoch(), false);
        EXPECT_EQ(stored.hashesForAsset(*assetID), stage);
    }
}

TEST_F(Stages, ALoneFileGoesOnWhenItsAssetIsToBeUpgradedOrASampledAssetHasItsSize)
{
    ContentHashes sampledHashes;
    sampledHashes.multisample = digestOf("m");
    sampledHashes.samples = 3;
    record("S", "/elsewhere/s.bin", 3000, sampledHashes);
    record("U", "/t/upgrade.bin", 2000, {});

    // One group for each outcome. The pair goes on because two files share size and head; the file
    // of 2000 bytes because it is named in the set of upgrades; the one of 3000 because asset S
    // has that size and only a sampled hash. Nothing holds back the file of 4000, so it is
    // recorded and dropped.
    std::vector<std::vector<StagedFile>> groups = {
        {staged("/t/pair1", 1000, "h"), staged("/t/pair2", 1000, "h")},
        {staged("/t/upgrade.bin", 2000, "h")},
        {staged("/t/sampledPeer", 3000, "h")},
        {staged("/t/alone", 4000, "h")},
    };
    SourceManager::StageRecordCounters counters;
    std::vector<StagedFile> next;
    database->beginBatch();
    SourceManager::recordStageUniques(groups, {"/t/upgrade.bin"}, {}, cache, *database, counters, next);
    EXPECT_TRUE(database->endBatch());

    EXPECT_THAT(pathsOf(next), ElementsAre("/t/pair1", "/t/pair2", "/t/upgrade.bin", "/t/sampledPeer"));
    EXPECT_EQ(counters.skipped, 1);
    EXPECT_EQ(counters.newAssets, 1);
    EXPECT_TRUE(cache.assetIDForPath("/t/alone"));
    // Files that go on are not recorded yet, since a later stage still has to tell whether they
    // are duplicates.
    EXPECT_FALSE(cache.assetIDForPath("/t/pair1"));
}

TEST_F(Stages, HashedFilesAreEvaluatedUnchangedFirstThenChangedThenNew)
{
    record("A", "/t/same", 100, {});
    record("B", "/t/later", 100, {});
    record("C", "/t/resized", 100, {});
    record("D", "/share/same", 100, {});
    record("E", "/t/earlier", 100, {});
    auto hashed = [](const std::string& path, std::uint64_t size, double secondsOff) {
        HashedFile file;
        file.path = path;
        file.fileSize = size;
        file.modificationDate = recordedDate.addingTimeInterval(secondsOff);
        return file;
    };
    // A share's times are coarse: there a time less than a second off is the same.
    const std::vector<HashedFile> files = {hashed("/t/new1", 100, 0),      hashed("/t/later", 100, 1.0),
                                           hashed("/t/same", 100, 0.5),    hashed("/share/same", 100, -0.999),
                                           hashed("/t/earlier", 100, -0.999), hashed("/t/resized", 200, 0),
                                           hashed("/t/new2", 100, 0)};
    // The result holds indexes into files, not copies: run 0 is unchanged, run 1 changed and run 2
    // new. Within a run the input order is kept, which is why /t/later precedes /t/earlier and
    // /t/resized.
    auto runs = SourceManager::partitionByCacheState(files, cache, ShareScope({"/share"}));
    auto paths = [&files](const std::vector<std::size_t>& run) {
        std::vector<std::string> result;
        for (auto at : run)
            result.push_back(files.at(at).path);
        return result;
    };
    EXPECT_THAT(paths(runs[0]), ElementsAre("/t/same", "/share/same"));
    EXPECT_THAT(paths(runs[1]), ElementsAre("/t/later", "/t/earlier", "/t/resized"));
    EXPECT_THAT(paths(runs[2]), ElementsAre("/t/new1", "/t/new2"));
}

}  // namespace geminor::test
