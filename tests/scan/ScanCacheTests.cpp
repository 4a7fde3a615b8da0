/*
 * Checks an in-memory cache that ties paths to assets and assets to hashes, with lookups by size
 * and by hash key kept in step with both. The short tests build a few records through addAsset and
 * renamePath, change them and read the result back through the lookups. Longer ones run the cache
 * beside a plain model, or push enough text through it to make its storage compact itself. The
 * load tests fill it from database rows, where an epoch raised by clear decides whether rows read
 * earlier still count. The last test covers the text storage alone.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "scan/database/ScanCache.h"

namespace geminor::test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

constexpr std::uint64_t limit = 1000;  // small-file limit of these tests
// A whole second, so adding 0.5 s stays within the same second while taking away 0.999 s falls
// into the one before. The time cases of GroupNeedsHashing rest on this.
const platform::Date t0(1'000'000.0);

// The paths a scan listed itself, as the cache asks of them.
std::function<bool(std::string_view)> listed(std::set<std::string, std::less<>> paths)
{
    // The returned function owns the set, so a temporary set passed in lives as long as the
    // function does. The set's transparent comparison lets it be asked with a string_view without
    // building a string.
    return [paths = std::move(paths)](std::string_view path) { return paths.contains(path); };
}
const auto nothingListed = listed({});

ContentHashes md5Only(const std::string& md5) { return ContentHashes{.md5 = digestOf(md5)}; }
// Hashes of a sampled large file: multisample, sample count, head and tail, with md5 and sha256
// left empty. The digests depend on the id alone, so sampled("b") and sampled("b", 4) differ in
// nothing but the count.
ContentHashes sampled(const std::string& id, std::int64_t samples = 3)
{
    return ContentHashes{digestOf("ms-" + id), samples, digestOf("h-" + id), digestOf("t-" + id), {}, {}};
}

// Works on its own copy, so that results can be compared without relying on the order in which the
// cache returns them.
std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// A cache with a few assets, the way a scan would record them.
class ScanCacheTest : public ::testing::Test {
protected:
    void add(const std::string& assetID, const std::string& path, std::uint64_t size, const ContentHashes& hashes = {},
             platform::Date date = t0)
    {
        // The last two arguments are the path's primary and clone flags. With no primary path
        // given, the asset's record takes this path as its primary, although the path's own flag
        // stays false.
        cache.addAsset(assetID, "name", hashes, std::nullopt, path, size, date, false, false);
    }

    ScanCache cache;
};

}  // namespace

TEST_F(ScanCacheTest, LookupsCopyOutTheRecordedFields)
{
    cache.addAsset("A", "a.bin", md5Only("m1"), std::nullopt, "/r/a.bin", 10, t0, true, true);
    EXPECT_EQ(cache.assetIDForPath("/r/a.bin"), "A");
    EXPECT_EQ(cache.stampForPath("/r/a.bin"), (ScanCache::Stamp{10, t0}));
    EXPECT_EQ(cache.pathRecord("/r/a.bin"), (CachedPathRecord{"A", 10, t0, true, true}));
    EXPECT_EQ(cache.hashesForAsset("A"), md5Only("m1"));
    EXPECT_THAT(cache.pathsForAsset("A"), UnorderedElementsAre("/r/a.bin"));
    EXPECT_EQ(cache.assetRecord("A")->primaryPath, "/r/a.bin") << "no primary given: the path becomes it";

    // Unknown paths and assets are an ordinary answer, an empty optional or an empty list, and not
    // an error.
    EXPECT_EQ(cache.assetIDForPath("/r/none"), std::nullopt);
    EXPECT_EQ(cache.stampForPath("/r/none"), std::nullopt);
    EXPECT_EQ(cache.pathRecord("/r/none"), std::nullopt);
    EXPECT_EQ(cache.hashesForAsset("B"), std::nullopt);
    EXPECT_THAT(cache.pathsForAsset("B"), IsEmpty());
}

TEST_F(ScanCacheTest, ClearEmptiesEverythingAndRaisesTheEpoch)
{
    add("A", "/r/a", 10, md5Only("m1"));
    EXPECT_EQ(cache.epoch(), 0);
    cache.clear();
    EXPECT_EQ(cache.epoch(), 1);
    EXPECT_EQ(cache.assetIDForPath("/r/a"), std::nullopt);
    EXPECT_EQ(cache.hashesForAsset("A"), std::nullopt);
    EXPECT_FALSE(cache.sizeHasOtherPath(10, "/r/other"));
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), IsEmpty());
    EXPECT_THAT(cache.allPaths(), IsEmpty());
    // Asset records are dropped by clear as well; had they only lost their paths, A would be
    // reported here as an empty asset.
    EXPECT_THAT(cache.removeEmptyAssets(), IsEmpty());
    // The epoch counts calls to clear, not changes, so clearing an empty cache raises it too.
    cache.clear();
    EXPECT_EQ(cache.epoch(), 2);
}

TEST_F(ScanCacheTest, RemovingPathsKeepsTheIndexesFreeOfEmptySets)
{
    add("A", "/r/a1", 10, md5Only("m1"));
    // renamePath also records a path the cache has not seen before, which is how these tests give
    // an asset a second path. It adds no asset record and leaves the asset's primary path alone.
    cache.renamePath("/r/a2", "A", 20, t0, false, false);
    add("B", "/r/b", 20);

    cache.removePath("A", "/r/none");  // not cached: nothing changes
    EXPECT_THAT(cache.pathsForAsset("A"), UnorderedElementsAre("/r/a1", "/r/a2"));

    cache.removePath("A", "/r/a1");  // the last path of size 10
    // The asked path /r/x is not cached itself, so any path left in the set for this size would
    // make the answer true.
    EXPECT_FALSE(cache.sizeHasOtherPath(10, "/r/x"));
    EXPECT_TRUE(cache.sizeHasOtherPath(20, "/r/x"));
    EXPECT_EQ(cache.assetRecord("A")->primaryPath, std::nullopt) << "its primary path went";
    // An asset keeps matching by hash while it has any path at all; losing the primary path does
    // not matter for that.
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), ElementsAre("A"));

    cache.removePath("A", "/r/a2");  // the last path of asset A
    EXPECT_THAT(cache.pathsForAsset("A"), IsEmpty());
    EXPECT_TRUE(cache.hashesForAsset("A").has_value()) << "the asset stays until removeEmptyAssets";
    // The hashes are still in the record at this point, but an asset without paths must not be
    // offered as a match, since there would be no file to stand for it.
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), IsEmpty());

    // The call returns the identifiers it dropped, so a second call right after it has nothing to
    // report.
    EXPECT_THAT(cache.removeEmptyAssets(), ElementsAre("A"));
    EXPECT_EQ(cache.hashesForAsset("A"), std::nullopt);
    EXPECT_THAT(cache.removeEmptyAssets(), IsEmpty());
    // Asset B is untouched.
    EXPECT_EQ(cache.assetIDForPath("/r/b"), "B");
}

TEST_F(ScanCacheTest, RemovingAnotherPathKeepsThePrimary)
{
    add("A", "/r/a1", 10);
    cache.renamePath("/r/a2", "A", 10, t0, false, false);
    // Only removing the primary path itself clears the asset's primary; a path that merely shares
    // the asset leaves it as it was.
    cache.removePath("A", "/r/a2");
    EXPECT_EQ(cache.assetRecord("A")->primaryPath, "/r/a1");
}

TEST_F(ScanCacheTest, SizeHasOtherPath)
{
    struct Case {
        const char* name;
        std::vector<std::string> cachedOfSize;
        std::string asked;
        bool expected;
    };
    const Case cases[] = {
        {"no path of the size", {}, "/r/a", false},
        {"the one cached path is the asked one", {"/r/a"}, "/r/a", false},
        {"one other path", {"/r/b"}, "/r/a", true},
        {"two paths, one of them the asked one", {"/r/a", "/r/b"}, "/r/a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own cache, because all of them use size 77 and paths of an earlier
        // case would count as other paths.
        ScanCache fresh;
        int n = 0;
        for (const auto& path : c.cachedOfSize)
            fresh.addAsset("A" + std::to_string(n++), "n", {}, std::nullopt, path, 77, t0, false, false);
        EXPECT_EQ(fresh.sizeHasOtherPath(77, c.asked), c.expected);
    }
}

// Here a peer is a cached path of the same size, other than the asked one, whose asset has a
// multisample. An md5 alone does not make one, as asset A shows.
TEST_F(ScanCacheTest, SizeHasSampledPeerLooksOnlyAtOtherPathsWithAMultisample)
{
    add("A", "/r/a", 5000, md5Only("m"));
    EXPECT_FALSE(cache.sizeHasSampledPeer(5000, "/r/x")) << "no multisample";
    add("B", "/r/b", 5000, sampled("b"));
    EXPECT_TRUE(cache.sizeHasSampledPeer(5000, "/r/x"));
    EXPECT_FALSE(cache.sizeHasSampledPeer(5000, "/r/b")) << "its own path does not count";
    EXPECT_FALSE(cache.sizeHasSampledPeer(6000, "/r/x"));
}

// A group needs hashing when a file is not cached or no longer agrees with its recorded size and
// time, or when assets with complete hashes stand beside assets without them. A group that is
// unchanged and all of one kind is left alone.
TEST_F(ScanCacheTest, GroupNeedsHashing)
{
    // C: complete large asset; I1, I2: incomplete large assets; C2 a second complete one.
    add("C", "/r/c", 5000, sampled("c"));
    cache.renamePath("/r/c2", "C", 5000, t0, false, false);
    add("C2", "/r/d", 5000, sampled("d"));
    add("I1", "/r/i1", 5000);
    // At 5000 bytes the file is above the limit of 1000, so a head without a multisample still
    // counts as incomplete.
    add("I2", "/r/i2", 5000, ContentHashes{.head = digestOf("h")});
    add("S", "/r/s", 500, md5Only("m"));  // a small file, complete for md5
    using F = ScanCache::ListedPath;
    struct Case {
        const char* name;
        std::vector<F> files;
        std::uint64_t size;
        bool expected;
    };
    // The time cases follow from t0 being 1000000.0. Half a second on is 1000000.5, still second
    // 1000000, so the file is unchanged. Taking 0.999 s gives 999999.001, which lies in second
    // 999999: a change for a local file, but accepted when the third field marks the file as lying
    // on a share. A full second later is a change for the local file.
    const Case cases[] = {
        {"empty list", {}, 5000, false},
        {"all unchanged, all complete", {{"/r/c", t0}, {"/r/c2", t0}, {"/r/d", t0}}, 5000, false},
        {"all unchanged, all incomplete", {{"/r/i1", t0}, {"/r/i2", t0}}, 5000, false},
        {"complete and incomplete mixed", {{"/r/c", t0}, {"/r/i1", t0}}, 5000, true},
        {"time off by exactly 1 s", {{"/r/c", t0.addingTimeInterval(1.0)}, {"/r/d", t0}}, 5000, true},
        {"time half a second on, in the recorded whole second",
         {{"/r/c", t0.addingTimeInterval(0.5)}, {"/r/d", t0}}, 5000, false},
        {"time off by 0.999 s, local", {{"/r/c", t0.addingTimeInterval(-0.999)}, {"/r/d", t0}}, 5000, true},
        {"time off by 0.999 s, on a share", {{"/r/c", t0.addingTimeInterval(-0.999), true}, {"/r/d", t0}}, 5000, false},
        {"size differs", {{"/r/c", t0}}, 5001, true},
        {"a file not cached", {{"/r/c", t0}, {"/r/new", t0}}, 5000, true},
        {"small file complete under md5", {{"/r/s", t0}}, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final argument is the configured sample count. C and C2 were recorded with 3
        // samples, so they are complete here and stop being so when 5 are asked for.
        EXPECT_EQ(cache.groupNeedsHashing(c.files, c.size, limit, HashKind::md5, 3), c.expected);
    }
    // The same sampled assets are incomplete when 5 samples are configured,
    // so the group is all incomplete: nothing to tell apart.
    EXPECT_FALSE(cache.groupNeedsHashing({{"/r/c", t0}, {"/r/i1", t0}}, 5000, limit, HashKind::md5, 5));
    // A small file asked under sha256 is incomplete; mixed with nothing else it stays alone.
    EXPECT_FALSE(cache.groupNeedsHashing({{"/r/s", t0}}, 500, limit, HashKind::sha256, 3));
}

TEST_F(ScanCacheTest, GroupNeedsHashingJudgesAnAssetWhoseRecordIsGone)
{
    // A path whose asset record was dropped counts as an incomplete asset.
    add("C", "/r/c", 5000, sampled("c"));
    // X gives up /r/x but lives on through /r/x2, so the path below is newly recorded under an
    // identifier that never went through addAsset.
    add("X", "/r/x", 5000, sampled("x"));
    cache.renamePath("/r/x2", "X", 5000, t0, false, false);
    cache.removePath("X", "/r/x");
    cache.renamePath("/r/x", "Gone", 5000, t0, false, false);  // an asset the cache has no record of
    // Size and time agree with the record for both files, so the answer comes only from the
    // complete C standing beside the incomplete asset.
    EXPECT_TRUE(cache.groupNeedsHashing({{"/r/c", t0}, {"/r/x", t0}}, 5000, limit, HashKind::md5, 3));
}

TEST_F(ScanCacheTest, UnhashedEntriesGivesTheSmallestPathOfEachIncompleteAsset)
{
    add("I", "/r/i3", 5000);
    // The smallest path is neither the first one added nor the one with the common date, so the
    // result shows both that paths are ordered by text and that the date belongs to the path
    // chosen.
    cache.renamePath("/r/i1", "I", 5000, t0.addingTimeInterval(7), false, false);
    cache.renamePath("/r/i2", "I", 5000, t0, false, false);
    add("C", "/r/c", 5000, sampled("c"));
    add("J", "/r/j", 5000, ContentHashes{.head = digestOf("h")});
    add("K", "/r/k", 5000);
    add("O", "/r/o", 6000);

    using F = ScanCache::DatedPath;
    // C is left out as complete and O for its size. The entries come in order, so the test
    // compares them in sequence.
    EXPECT_THAT(cache.unhashedEntries(5000, nothingListed, limit, HashKind::md5, 3),
                ElementsAre(F{"/r/i1", t0.addingTimeInterval(7)}, F{"/r/j", t0}, F{"/r/k", t0}));
    // Paths the scan listed itself are skipped; the asset is then reached by its next path.
    EXPECT_THAT(cache.unhashedEntries(5000, listed({"/r/i1", "/r/k"}), limit, HashKind::md5, 3),
                ElementsAre(F{"/r/i2", t0}, F{"/r/j", t0}));
    // A size with no cached path gives an empty list.
    EXPECT_THAT(cache.unhashedEntries(7000, nothingListed, limit, HashKind::md5, 3), IsEmpty());
}

TEST_F(ScanCacheTest, MatchingAssetsUnitesTheKeysOfEveryHash)
{
    add("A", "/r/a", 10, md5Only("m1"));
    add("B", "/r/b", 5000, sampled("b"));
    // C carries two hashes and is indexed under both: its md5 brings it together with A, while its
    // sha256 finds it alone.
    add("C", "/r/c", 10, ContentHashes{.md5 = digestOf("m1"), .sha256 = digestOf("s1")});
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), UnorderedElementsAre("A", "C"));
    EXPECT_THAT(cache.matchingAssets(ContentHashes{.sha256 = digestOf("s1")}), ElementsAre("C"));
    EXPECT_THAT(cache.matchingAssets(sampled("b")), ElementsAre("B"));
    EXPECT_THAT(cache.matchingAssets(sampled("b", 4)), IsEmpty()) << "another sample count is another key";
    // A multisample forms a key only together with its sample count, head and tail. With these
    // missing there is nothing to look up, even though B holds the same multisample.
    EXPECT_THAT(cache.matchingAssets(ContentHashes{.multisample = digestOf("ms-b")}), IsEmpty()) << "no key";
}

TEST_F(ScanCacheTest, UpdateAssetHashesReindexesAndKeepsTheOtherHashes)
{
    add("B", "/r/b", 5000, sampled("b"));
    // An empty argument leaves the stored hash as it is, so only the md5 changes. B must then be
    // found under the new md5 key and still under its sampled key.
    cache.updateAssetHashes("B", std::nullopt, digestOf("m9"), std::nullopt, std::nullopt, std::nullopt);
    auto hashes = cache.hashesForAsset("B");
    ASSERT_TRUE(hashes);
    EXPECT_EQ(*hashes, (ContentHashes{digestOf("ms-b"), 3, digestOf("h-b"), digestOf("t-b"), digestOf("m9"), {}}));
    EXPECT_THAT(cache.matchingAssets(md5Only("m9")), ElementsAre("B"));
    EXPECT_THAT(cache.matchingAssets(sampled("b")), ElementsAre("B"));

    // A new multisample replaces hash and count; the old key stops finding it.
    cache.updateAssetHashes("B", ScanCache::Multisample{digestOf("ms-new"), 5}, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt);
    EXPECT_THAT(cache.matchingAssets(sampled("b")), IsEmpty());
    // The new key joins the replaced multisample and count with the head and tail already stored,
    // so a lookup has to bring all four.
    EXPECT_THAT(cache.matchingAssets(ContentHashes{digestOf("ms-new"), 5, digestOf("h-b"), digestOf("t-b"), {}, {}}), ElementsAre("B"));
    EXPECT_TRUE(cache.sizeHasSampledPeer(5000, "/r/x"));

    // Updating an asset the cache does not hold is ignored; it must not bring a record into being.
    cache.updateAssetHashes("Nobody", std::nullopt, digestOf("m9"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(cache.hashesForAsset("Nobody"), std::nullopt);
}

// The database stores a multisample without a count with a NULL count, and
// so no hash key: the cache must index none either.
TEST_F(ScanCacheTest, AMultisampleWithoutASampleCountKeepsNoCount)
{
    add("B", "/r/b", 5000, sampled("b"));
    // The old count of 3 must go along with the old multisample. Kept, it would pair the new
    // digest with a count it was never taken with, and index a key the database does not have.
    cache.updateAssetHashes("B", ScanCache::Multisample{digestOf("ms-new"), std::nullopt}, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt);
    EXPECT_EQ(cache.hashesForAsset("B"), (ContentHashes{digestOf("ms-new"), std::nullopt, digestOf("h-b"), digestOf("t-b"), {}, {}}));
    // A missing count is not the same as a count of 0, so asking with 0 finds nothing.
    EXPECT_THAT(cache.matchingAssets(ContentHashes{digestOf("ms-new"), 0, digestOf("h-b"), digestOf("t-b"), {}, {}}), IsEmpty());
    EXPECT_THAT(cache.matchingAssets(sampled("b")), IsEmpty());
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

TEST_F(ScanCacheTest, ReassignPathsMovesEveryPathAsNonPrimaryKeepingTheCloneFlag)
{
    // The path starts out as primary and the next one as a clone, so that each flag has something
    // to lose in the move.
    cache.addAsset("A", "a", md5Only("m1"), std::nullopt, "/r/a1", 10, t0, true, false);
    cache.renamePath("/r/a2", "A", 10, t0, false, true);
    add("B", "/r/b", 10, md5Only("m1"));

    cache.reassignPaths("A", "B");
    EXPECT_EQ(cache.pathRecord("/r/a1"), (CachedPathRecord{"B", 10, t0, false, false}));
    EXPECT_EQ(cache.pathRecord("/r/a2"), (CachedPathRecord{"B", 10, t0, false, true}));
    EXPECT_THAT(cache.pathsForAsset("B"), UnorderedElementsAre("/r/a1", "/r/a2", "/r/b"));
    EXPECT_THAT(cache.pathsForAsset("A"), IsEmpty());
    EXPECT_TRUE(cache.hashesForAsset("A").has_value()) << "asset records are not touched";
    // A still has the same md5 as B, but without paths it is no longer offered as a match.
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), ElementsAre("B"));
    EXPECT_THAT(cache.removeEmptyAssets(), ElementsAre("A"));
}

TEST_F(ScanCacheTest, ReassignPathsOntoTheSameAssetKeepsItsPaths)
{
    cache.addAsset("A", "a", {}, std::nullopt, "/r/a1", 10, t0, true, false);
    // Source and target are the same set of paths here. A move that filled the target and then
    // emptied the source would lose them all; the primary flag is cleared as in any other move.
    cache.reassignPaths("A", "A");
    EXPECT_THAT(cache.pathsForAsset("A"), ElementsAre("/r/a1"));
    EXPECT_FALSE(cache.pathRecord("/r/a1")->isPrimary);
    EXPECT_THAT(cache.removeEmptyAssets(), IsEmpty());
}

TEST_F(ScanCacheTest, RenamePathMovesThePathBetweenSizesAndAssets)
{
    add("A", "/r/p", 10);
    add("B", "/r/b", 20);
    // One call takes the path out of size 10 and asset A and puts it into size 20 and asset B. An
    // entry left behind in either old set would show in the checks below.
    cache.renamePath("/r/p", "B", 20, t0, false, false);
    EXPECT_FALSE(cache.sizeHasOtherPath(10, "/r/x")) << "size 10 lost its only path";
    EXPECT_THAT(cache.pathsForAsset("A"), IsEmpty());
    EXPECT_THAT(cache.pathsForAsset("B"), UnorderedElementsAre("/r/p", "/r/b"));
    EXPECT_EQ(cache.assetIDForPath("/r/p"), "B");
}

TEST_F(ScanCacheTest, PathsUnderAndAllPaths)
{
    add("A", "/r/x", 1);
    // The path lies below another cached path, and /r/xy only shares its first letters. Matching
    // must therefore stop at a slash and not at a plain prefix.
    cache.renamePath("/r/x/y", "A", 1, t0, false, true);
    add("B", "/r/xy", 2);
    add("C", "/other/z", 3);
    auto text = [](const std::vector<ScanCache::AssetPath>& entries) {
        std::vector<std::string> paths;
        for (const auto& entry : entries)
            paths.push_back(entry.assetID + " " + entry.path);
        return sorted(paths);
    };
    auto under = [&](const std::string& folder) { return text(cache.pathsUnder(folder)); };
    EXPECT_THAT(under("/r/x"), ElementsAre("A /r/x", "A /r/x/y")) << "the folder itself and below, not /r/xy";
    // With a slash at the end the folder's own path no longer qualifies, only what lies below it.
    EXPECT_THAT(under("/r/x/"), ElementsAre("A /r/x/y"));
    EXPECT_THAT(under("/"), ElementsAre("A /r/x", "A /r/x/y", "B /r/xy", "C /other/z"));
    EXPECT_THAT(under("/nowhere"), IsEmpty());
    // Leaving out given paths, as the stale-record check does with its listing.
    const std::unordered_set<std::string_view> listed = {"/r/x/y", "/other/z", "/r/unknown"};
    EXPECT_THAT(text(cache.pathsUnder("/r/x", listed)), ElementsAre("A /r/x"));
    EXPECT_THAT(text(cache.pathsUnder("/", listed)), ElementsAre("A /r/x", "B /r/xy"));
    EXPECT_THAT(text(cache.pathsUnder("/r/x/", {})), ElementsAre("A /r/x/y"));

    auto all = cache.allPaths();
    ASSERT_EQ(all.size(), 4u);
    // The entry holds path, asset, size and clone flag, so this also shows that the flag given to
    // renamePath comes through.
    EXPECT_THAT(all, ::testing::Contains(ScanCache::PathEntry{"/r/x/y", "A", 1, true}));
}

// The snapshot's views point into the cache's texts, which a removal may
// compact away and a clear drops: the snapshot keeps them to read.
TEST_F(ScanCacheTest, APathSnapshotReadsAsTakenAfterTheCacheCompactsAndClears)
{
    add("A", "/r/a", 1);
    cache.renamePath("/r/b", "A", 2, t0, false, true);
    // Enough long paths that removing them makes most of the texts dead.
    const std::string longName(3000, 'n');
    // About 1.8 MB of path text goes in here against a handful of short texts, so the live share
    // becomes tiny once these paths are removed.
    for (int i = 0; i < 600; ++i)
        add("L" + std::to_string(i), "/r/long/" + std::to_string(i) + longName, 3);
    // Copies the short entries out as text, which reads the bytes behind the snapshot's views each
    // time it is called. The long paths are left out to keep the comparison small and are counted
    // separately below.
    auto text = [](const ScanCache::PathSnapshot& snapshot) {
        std::vector<std::string> lines;
        for (const auto& entry : snapshot.paths)
            if (entry.path.size() < 100)
                lines.push_back(std::string(entry.assetID) + " " + std::string(entry.path) + " " +
                                std::to_string(entry.fileSize) + (entry.isClone ? " clone" : ""));
        return sorted(lines);
    };
    const auto snapshot = cache.pathSnapshot();
    ASSERT_EQ(snapshot.paths.size(), cache.allPaths().size());
    const auto expected = std::vector<std::string>{"A /r/a 1", "A /r/b 2 clone"};
    EXPECT_EQ(text(snapshot), expected);

    for (int i = 0; i < 600; ++i)
        cache.removePath("L" + std::to_string(i), "/r/long/" + std::to_string(i) + longName);
    cache.removePath("A", "/r/a");
    EXPECT_EQ(text(cache.pathSnapshot()), std::vector<std::string>{"A /r/b 2 clone"});
    EXPECT_EQ(text(snapshot), expected) << "after the texts were compacted";
    std::size_t longPaths = 0;
    // ends_with compares all 3000 characters, so this reads the bytes of paths the cache itself
    // has already let go.
    for (const auto& entry : snapshot.paths)
        longPaths += entry.path.ends_with(longName) ? 1 : 0;
    EXPECT_EQ(longPaths, 600u);

    cache.clear();
    // New texts of about the same length follow the clear. If the snapshot's memory had been freed
    // or used again, these would be likely to overwrite what it points to.
    for (int i = 0; i < 600; ++i)
        add("N" + std::to_string(i), "/r/new/" + std::to_string(i) + longName, 4);
    EXPECT_EQ(text(snapshot), expected) << "after a clear and new texts";
}

TEST_F(ScanCacheTest, ConcurrentCallersSeeConsistentIndexes)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                // Identifiers and paths carry the thread's number, so no thread touches another's
                // records. The sizes 0 to 199 are shared by all four, which makes them meet in the
                // same size sets.
                std::string id = "T" + std::to_string(t) + "-" + std::to_string(i);
                add(id, "/r/" + id, static_cast<std::uint64_t>(i), md5Only(id));
                if (i % 2 == 0)
                    cache.removePath(id, "/r/" + id);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Each thread removes its 100 even-numbered paths out of 200, which leaves 4 times 100 paths
    // and as many assets without one.
    EXPECT_EQ(cache.allPaths().size(), 400u);
    EXPECT_EQ(cache.removeEmptyAssets().size(), 400u);
}

TEST_F(ScanCacheTest, AddAssetOverAnAssetRecordDropsItsOldKeys)
{
    add("A", "/r/a1", 5000, sampled("old"));
    // The record outlives its last path and still holds the sampled hashes. The next addAsset has
    // to replace these and not merge them with the new ones, or A would be found under content it
    // no longer has.
    cache.removePath("A", "/r/a1");
    add("A", "/r/a2", 10, md5Only("m1"));  // a new record under the same identifier
    EXPECT_THAT(cache.matchingAssets(sampled("old")), IsEmpty());
    EXPECT_FALSE(cache.sizeHasSampledPeer(10, "/r/x"));
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), ElementsAre("A"));
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

TEST_F(ScanCacheTest, RemovingAPathThroughTheAssetItWasMovedFrom)
{
    // The cleanup engine names the asset its group showed; a scan may have
    // moved the path to another asset since.
    add("A", "/r/a", 10, md5Only("m1"));
    add("B", "/r/b", 10, md5Only("m1"));
    cache.reassignPaths("B", "A");
    // The path now belongs to A although B is named. It has to leave A's set, since dropping only
    // the path record would leave A with a path that does not exist.
    cache.removePath("B", "/r/b");
    EXPECT_THAT(cache.pathsForAsset("A"), ElementsAre("/r/a"));
    EXPECT_THAT(cache.pathsForAsset("B"), IsEmpty());
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());

    // The path's own asset lets go of it as its primary too.
    cache.removePath("B", "/r/a");
    EXPECT_THAT(cache.pathsForAsset("A"), IsEmpty());
    EXPECT_EQ(cache.assetRecord("A")->primaryPath, std::nullopt);
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), IsEmpty());
    // Both assets have lost their paths by now, the one named in the removals and the one that
    // owned them, so both are reported.
    EXPECT_THAT(cache.removeEmptyAssets(), UnorderedElementsAre("A", "B"));
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

TEST_F(ScanCacheTest, UnhashedEntriesSkipAPathWhoseAssetIsNotCached)
{
    cache.renamePath("/r/a", "Gone", 5000, t0, false, false);
    add("I", "/r/b", 5000);
    using F = ScanCache::DatedPath;
    EXPECT_THAT(cache.unhashedEntries(5000, nothingListed, limit, HashKind::md5, 3), ElementsAre(F{"/r/b", t0}));
}

TEST_F(ScanCacheTest, EveryOperationKeepsTheIndexesInStep)
{
    // A long run of operations as the scan, the cleanup engine and the model
    // make them, over few paths, sizes and hashes so that they collide; the
    // cache is checked against a plain map of its paths after each one.
    std::mt19937 random(20261214);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> paths = {"/r/a", "/r/b", "/r/c", "/r/d", "/r/e", "/s/f", "/s/g", "/s/h"};
    // The choices draw on very few digests so that assets share keys. The default case uses the
    // same multisample, head, tail and count as sampled("0"), so it collides with choice 2 and
    // adds md5 and sha256 keys of its own.
    auto hashesOf = [&](int choice) {
        switch (choice) {
        case 0: return ContentHashes{};
        case 1: return md5Only("m" + std::to_string(pick(2)));
        case 2: return sampled(std::to_string(pick(2)), 3 + pick(2));
        default: return ContentHashes{digestOf("ms-0"), 3, digestOf("h-0"), digestOf("t-0"), digestOf("m" + std::to_string(pick(2))), digestOf("s1")};
        }
    };
    struct Expected {
        std::string assetID;
        std::uint64_t size;
    };
    std::map<std::string, Expected> model;
    // Each asset record's primary path: the first path it was added with,
    // until that path is removed through it or from it.
    std::map<std::string, std::optional<std::string>> primaries;
    // Has to run before the path leaves the model, because the owner is looked up there. Both the
    // asset named in the call and the actual owner lose their primary if it is this path; a path
    // that is not cached changes nothing.
    auto forgetPrimary = [&](const std::string& removedPath, const std::string& givenAsset) {
        auto known = model.find(removedPath);
        if (known == model.end())
            return;
        for (const auto& owner : {givenAsset, known->second.assetID})
            if (auto primary = primaries.find(owner); primary != primaries.end() && primary->second == removedPath)
                primary->second.reset();
    };
    std::vector<std::string> assets;
    int nextAsset = 0;
    // An identifier can be in the list more than once, which only makes it likelier to be drawn.
    // With no assets yet the answer is "none", which has no record, so the calls below also meet
    // an unknown asset.
    auto someAsset = [&] { return assets.empty() ? std::string("none") : assets[pick(static_cast<int>(assets.size()))]; };

    for (int step = 0; step < 3000; ++step) {
        const std::string& path = paths[pick(static_cast<int>(paths.size()))];
        const std::uint64_t size = 100u * static_cast<std::uint64_t>(1 + pick(3));
        std::string what;
        switch (pick(8)) {
        case 0:
        case 1: {
            // A recorder: a cached path is removed before it is recorded anew.
            if (auto known = model.find(path); known != model.end()) {
                cache.removePath(known->second.assetID, path);
                forgetPrimary(path, known->second.assetID);
                model.erase(path);
            }
            // One time in four an existing identifier is used again, so that addAsset also runs
            // over a record that may still have hashes and paths.
            std::string id = pick(4) == 0 ? someAsset() : "N" + std::to_string(nextAsset++);
            if (id == "none")
                id = "N" + std::to_string(nextAsset++);
            assets.push_back(id);
            cache.addAsset(id, "n", hashesOf(pick(4)), std::nullopt, path, size, t0, false, false);
            model[path] = {id, size};
            // Adding over an existing record sets its primary path anew, so the earlier one is
            // overwritten here as well.
            primaries[id] = path;
            what = "addAsset " + id + " " + path;
            break;
        }
        case 2: {
            const std::string id = someAsset();
            // The primaries stay as they are: when a path moves to another asset, the old asset's
            // record goes on naming it as primary. This is why a removal must look at the owner
            // and the named asset both.
            cache.renamePath(path, id, size, t0, pick(2) == 0, false);
            model[path] = {id, size};
            what = "renamePath " + path + " " + id;
            break;
        }
        case 3: {
            // Sometimes with an asset the path no longer belongs to.
            auto known = model.find(path);
            // A cached path is removed through its real owner two times in three, and otherwise
            // through an asset drawn at random.
            const std::string id = known != model.end() && pick(3) != 0 ? known->second.assetID : someAsset();
            cache.removePath(id, path);
            forgetPrimary(path, id);
            model.erase(path);
            what = "removePath " + id + " " + path;
            break;
        }
        case 4: {
            const std::string id = someAsset();
            auto text = [&]() -> std::optional<platform::DigestValue> {
                if (pick(2) == 0)
                    return std::nullopt;
                return digestOf("u" + std::to_string(pick(2)));
            };
            std::optional<ScanCache::Multisample> multisample;
            if (pick(2) == 0)
                multisample = ScanCache::Multisample{digestOf("ms-" + std::to_string(pick(2))), 3};
            // Hashes change no path and no primary, so the model has nothing to follow; the
            // invariants and the matching check below cover this step.
            cache.updateAssetHashes(id, multisample, text(), text(), text(), text());
            what = "updateAssetHashes " + id;
            break;
        }
        case 5: {
            const std::string from = someAsset();
            const std::string to = someAsset();
            // Both identifiers may turn out the same, in which case the loop below leaves the
            // model unchanged, as the cache must leave its paths.
            cache.reassignPaths(from, to);
            for (auto& [modelPath, expected] : model)
                if (expected.assetID == from)
                    expected.assetID = to;
            what = "reassignPaths " + from + " " + to;
            break;
        }
        case 6: {
            for (const auto& id : cache.removeEmptyAssets()) {
                EXPECT_TRUE(std::none_of(model.begin(), model.end(),
                                         [&](const auto& entry) { return entry.second.assetID == id; }))
                    << id << " still has a path";
                // Takes out every repeat of the identifier, so a dropped asset is not drawn again
                // as an existing one.
                std::erase(assets, id);
                primaries.erase(id);
            }
            what = "removeEmptyAssets";
            break;
        }
        default: {
            // A clear happens in one of 8 times 20 steps, about 19 times in the run, which leaves
            // the cache time to fill up. The other draws change nothing and skip the checks.
            if (pick(20) != 0)
                continue;
            cache.clear();
            model.clear();
            primaries.clear();
            assets.clear();
            what = "clear";
            break;
        }
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        // Stops the test at the first broken step, since later steps would only report what
        // followed from it.
        ASSERT_THAT(cache.invariantViolations(), IsEmpty());
        std::map<std::string, Expected> cached;
        for (const auto& entry : cache.allPaths())
            cached[entry.path] = {entry.assetID, entry.fileSize};
        // Equal counts together with every model path being found mean that the cache holds no
        // path beyond the model's.
        ASSERT_EQ(cached.size(), model.size());
        for (const auto& [cachedPath, expected] : model) {
            ASSERT_TRUE(cached.contains(cachedPath)) << cachedPath;
            EXPECT_EQ(cached[cachedPath].assetID, expected.assetID) << cachedPath;
            EXPECT_EQ(cached[cachedPath].size, expected.size) << cachedPath;
        }
        // Choice 0 has no hashes and so nothing to match. The digests are drawn afresh, so the
        // lookup need not be for an asset that exists.
        for (int choice = 1; choice < 4; ++choice) {
            for (const auto& id : cache.matchingAssets(hashesOf(choice)))
                EXPECT_FALSE(cache.pathsForAsset(id).empty()) << id << " matched without paths";
        }
        for (const auto& [id, primary] : primaries) {
            // A record leaves only through removeEmptyAssets or clear, and both take it out of the
            // primaries too, so each one listed must still be there, with or without paths.
            const auto record = cache.assetRecord(id);
            ASSERT_TRUE(record.has_value()) << id;
            EXPECT_EQ(record->primaryPath, primary) << id;
        }
    }
}

TEST_F(ScanCacheTest, CrowdedSizesAssetsAndKeysStayInStepAsTheyGrowAndShrink)
{
    // Most index sets hold one element; these hold many: every path has one
    // size, the paths belong to few assets, and the assets share one hash key.
    // Paths go and come back in a shuffled order and the sets are checked
    // against a plain model all along.
    constexpr int pathCount = 120;
    constexpr int assetCount = 40;
    std::mt19937 random(7);
    std::map<std::string, std::string> model;  // path to asset
    auto assetOf = [](int i) { return "A" + std::to_string(i % assetCount); };
    for (int i = 0; i < pathCount; ++i) {
        const std::string path = "/r/" + std::to_string(i);
        // The first 40 paths create the assets and the other 80 join them through renamePath, so
        // every asset ends up with 3 paths.
        if (i < assetCount)
            cache.addAsset(assetOf(i), "n", md5Only("shared"), std::nullopt, path, 4096, t0, false, false);
        else
            cache.renamePath(path, assetOf(i), 4096, t0, false, false);
        model[path] = assetOf(i);
    }
    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_THAT(cache.invariantViolations(), IsEmpty());
        std::map<std::string, std::vector<std::string>> pathsByAsset;
        for (const auto& [path, asset] : model)
            pathsByAsset[asset].push_back(path);
        std::vector<std::string> withPaths;
        for (int a = 0; a < assetCount; ++a) {
            auto cached = cache.pathsForAsset("A" + std::to_string(a));
            std::vector<std::string> paths(cached.begin(), cached.end());
            // Indexing the map gives an empty list for an asset without paths, so emptied assets
            // are compared too and not passed over.
            EXPECT_EQ(sorted(paths), pathsByAsset["A" + std::to_string(a)]) << "A" << a;
            if (!paths.empty())
                withPaths.push_back("A" + std::to_string(a));
        }
        // All 40 assets share the key, but only those that still have a path may come back.
        EXPECT_EQ(sorted(cache.matchingAssets(md5Only("shared"))), sorted(withPaths));
        EXPECT_EQ(cache.sizeHasOtherPath(4096, "/r/none"), !model.empty());
    };
    check("all added");

    std::vector<std::string> order;
    for (const auto& entry : model)
        order.push_back(entry.first);
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The owner is read from the model before the entry is erased. Indexing afterwards would
        // insert an empty identifier.
        cache.removePath(model[order[i]], order[i]);
        model.erase(order[i]);
        if (i % 7 == 0)
            check("removed " + std::to_string(i + 1));
    }
    check("all removed");
    // The records have stayed through all the removals, so all 40 are dropped only now.
    EXPECT_EQ(cache.removeEmptyAssets().size(), static_cast<std::size_t>(assetCount));
    EXPECT_THAT(cache.matchingAssets(md5Only("shared")), IsEmpty());

    // Refilled, the sets work as before; then the paths move to one asset.
    for (int i = 0; i < pathCount; ++i) {
        const std::string path = "/r/" + std::to_string(i);
        cache.addAsset("B" + std::to_string(i), "n", md5Only("again"), std::nullopt, path, 512, t0, false, false);
        model[path] = "B" + std::to_string(i);
    }
    // Moving one asset after another grows B0's set from 1 path to 120 and leaves the other 119
    // assets empty, which is the count removeEmptyAssets returns below.
    for (int i = 1; i < pathCount; ++i)
        cache.reassignPaths("B" + std::to_string(i), "B0");
    auto gathered = cache.pathsForAsset("B0");
    EXPECT_EQ(gathered.size(), static_cast<std::size_t>(pathCount));
    EXPECT_THAT(cache.matchingAssets(md5Only("again")), ElementsAre("B0"));
    EXPECT_EQ(cache.removeEmptyAssets().size(), static_cast<std::size_t>(pathCount - 1));
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

// A new asset's name is mostly its path's last component, and shares that
// path's stored bytes: the name must read back after the path has gone, its
// bytes counted dead, the texts compacted and their old room used again.
TEST_F(ScanCacheTest, ANameSharingItsPathsTextReadsBackAfterThePathGoesAndTheTextsAreCompacted)
{
    constexpr int assetCount = 40;
    auto pathOf = [](int asset) { return "/r/keep/file-" + std::to_string(asset) + ".bin"; };
    auto nameOf = [](int asset) { return "file-" + std::to_string(asset) + ".bin"; };
    for (int asset = 0; asset < assetCount; ++asset)
        cache.addAsset("K" + std::to_string(asset), nameOf(asset), md5Only("k" + std::to_string(asset)),
                       std::nullopt, pathOf(asset), 10, t0, false, false);
    // A name that is not the end of its path cannot share the path's bytes, so this asset covers
    // text stored on its own.
    cache.addAsset("O", "another name", md5Only("o"), std::nullopt, "/r/keep/other.bin", 11, t0, false, false);
    // Every second asset loses its path and the others keep theirs, so the compaction meets names
    // whose path text is dead beside names whose path is live.
    for (int asset = 0; asset < assetCount; asset += 2)
        cache.removePath("K" + std::to_string(asset), pathOf(asset));
    // Long paths added and removed until the dead texts outweigh the live
    // ones and the store is compacted, then more that take the freed room.
    const std::string longName(3000, 'n');
    // The first round adds about 1.8 MB of paths and removes it again; the second adds the same
    // paths and leaves them in, so that freed room is written over before the names are read.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 600; ++i)
            add("L" + std::to_string(i), "/r/long/" + std::to_string(i) + longName, 3);
        if (round == 0)
            for (int i = 0; i < 600; ++i)
                cache.removePath("L" + std::to_string(i), "/r/long/" + std::to_string(i) + longName);
    }
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
    for (int asset = 0; asset < assetCount; ++asset) {
        SCOPED_TRACE(nameOf(asset));
        const auto record = cache.assetRecord("K" + std::to_string(asset));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->assetName, nameOf(asset));
        // Removing an asset's primary path clears its primary.
        EXPECT_EQ(record->primaryPath, asset % 2 == 0 ? std::nullopt : std::optional<std::string>(pathOf(asset)));
    }
    EXPECT_EQ(cache.assetRecord("O")->assetName, "another name");
}

TEST_F(ScanCacheTest, ALongSessionOfChangesReadsBackEveryRecordAsRecorded)
{
    // Files recorded anew again and again under long paths, as the rescans
    // of a long session make them: what the cache gave up by now is many
    // times what it still holds, and every path, identifier, name, hash and
    // primary path still reads back as last recorded.
    constexpr int assetCount = 50;
    const std::string folder = "/r/" + std::string(300, 'x') + "/";
    auto pathOf = [&](int asset, int round) { return folder + std::to_string(asset) + "-" + std::to_string(round); };
    auto idOf = [](int asset) { return "asset-" + std::to_string(asset); };
    // 200 rounds over 50 assets make 10000 recorded paths of a little over 300 characters. Some 3
    // MB of path text is given up, while only about 15 kB belongs to the 50 paths still cached.
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        for (int asset = 0; asset < assetCount; ++asset) {
            // The first round has nothing to remove. From then on the old path has to go first, or
            // the asset would gather one path per round.
            if (round > 0)
                cache.removePath(idOf(asset), pathOf(asset, round - 1));
            cache.addAsset(idOf(asset), "name " + std::to_string(asset) + " of round " + std::to_string(round),
                           md5Only("m" + std::to_string(asset)), std::nullopt, pathOf(asset, round),
                           1000 + static_cast<std::uint64_t>(asset), t0, false, false);
        }
    }
    ASSERT_THAT(cache.invariantViolations(), IsEmpty());
    EXPECT_EQ(cache.allPaths().size(), static_cast<std::size_t>(assetCount));
    for (int asset = 0; asset < assetCount; ++asset) {
        SCOPED_TRACE(idOf(asset));
        const auto path = pathOf(asset, rounds - 1);
        EXPECT_EQ(cache.assetIDForPath(path), idOf(asset));
        // The path of the round before must not answer any more, even if its bytes are still
        // stored or its place has been taken.
        EXPECT_EQ(cache.assetIDForPath(pathOf(asset, rounds - 2)), std::nullopt);
        const auto record = cache.assetRecord(idOf(asset));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->assetName, "name " + std::to_string(asset) + " of round " + std::to_string(rounds - 1));
        EXPECT_EQ(record->hashes, md5Only("m" + std::to_string(asset)));
        EXPECT_EQ(record->primaryPath, path);
        EXPECT_THAT(cache.pathsForAsset(idOf(asset)), UnorderedElementsAre(path));
        EXPECT_THAT(cache.matchingAssets(md5Only("m" + std::to_string(asset))), ElementsAre(idOf(asset)));
        EXPECT_EQ(cache.stampForPath(path), (ScanCache::Stamp{1000 + static_cast<std::uint64_t>(asset), t0}));
    }
}

// --- Loading from the database ----------------------------------------------

class ScanCacheLoadTest : public DatabaseFixture {};

TEST_F(ScanCacheLoadTest, LoadRebuildsFromTheDatabaseRows)
{
    auto& db = open();
    ContentHashes md5Hashes;
    md5Hashes.md5 = digestOf("m1");
    insert("A", "/r/a1", 10, md5Hashes);
    onQueue([&] { db.addPath("A", "/r/a2", 10, platform::Date(2000.0)); });
    ContentHashes sampledHashes;
    sampledHashes.multisample = digestOf("ms");
    sampledHashes.head = digestOf("h");
    sampledHashes.tail = digestOf("t");
    sampledHashes.samples = 3;
    insert("B", "/r/b", 5000, sampledHashes);
    ScanCache cache;
    // The epoch passed is the cache's own, so the rows are accepted without the last argument,
    // which would force them in.
    cache.load(db.loadFullCache(), cache.epoch(), false);

    EXPECT_THAT(cache.pathsForAsset("A"), UnorderedElementsAre("/r/a1", "/r/a2"));
    EXPECT_EQ(cache.stampForPath("/r/a2"), (ScanCache::Stamp{10, platform::Date(2000.0)}));
    EXPECT_EQ(cache.assetRecord("A")->primaryPath, "/r/a1");
    EXPECT_TRUE(cache.pathRecord("/r/a1")->isPrimary);
    EXPECT_THAT(cache.matchingAssets(md5Only("m1")), ElementsAre("A"));
    EXPECT_THAT(cache.matchingAssets(ContentHashes{digestOf("ms"), 3, digestOf("h"), digestOf("t"), {}, {}}), ElementsAre("B"));
    EXPECT_TRUE(cache.sizeHasSampledPeer(5000, "/r/x"));
    // Asked about /r/a1 itself, the size index has to know the second path /r/a2, which came from
    // a row of its own.
    EXPECT_TRUE(cache.sizeHasOtherPath(10, "/r/a1"));
}

TEST_F(ScanCacheLoadTest, AStaleEpochIsIgnoredUnlessForced)
{
    auto& db = open();
    insert("A", "/r/a", 10);
    ScanCache cache;
    // The epoch is noted before the rows are read. Noted afterwards, a clear during the read would
    // go unnoticed and old rows would pass as current.
    const auto epochBeforeRead = cache.epoch();
    auto rows = db.loadFullCache();
    cache.addAsset("X", "x", {}, std::nullopt, "/r/x", 1, t0, false, false);
    cache.clear();  // a reset between the read and the load
    cache.addAsset("Y", "y", {}, std::nullopt, "/r/y", 1, t0, false, false);

    // The rows carry epoch 0 while the clear has raised the cache to 1, so the load does nothing
    // and Y stays.
    cache.load(rows, epochBeforeRead, false);
    EXPECT_EQ(cache.assetIDForPath("/r/a"), std::nullopt) << "rows read before the reset are stale";
    EXPECT_EQ(cache.assetIDForPath("/r/y"), "Y");

    // Forced, the same rows are taken in spite of their old epoch.
    cache.load(rows, epochBeforeRead, true);
    EXPECT_EQ(cache.assetIDForPath("/r/a"), "A");
    EXPECT_EQ(cache.assetIDForPath("/r/y"), std::nullopt) << "a load replaces everything";
    EXPECT_EQ(cache.epoch(), 1) << "a load never changes the epoch";

    // Rows read after the reset carry the current epoch and are taken.
    cache.clear();
    const auto current = cache.epoch();
    cache.load(db.loadFullCache(), current, false);
    EXPECT_EQ(cache.assetIDForPath("/r/a"), "A");
    EXPECT_EQ(cache.epoch(), current);
}

TEST(ScanCacheLoad, RepeatedRowsKeepTheLastAndLeaveNoStaleIndexEntries)
{
    const platform::Date date(5000.0);
    ProcessedFilesDatabase::FullCache rows;
    // Two rows for A: the later one wins as a whole, and the key made from the earlier row's
    // hashes must go with it.
    rows.assets = {
        {{"first", sampled("a"), "/r/p"}, "A"},
        {{"second", md5Only("m1"), "/r/p"}, "A"},
        {{"b", md5Only("m2"), std::nullopt}, "B"},
    };
    // The second row takes /r/p from A and size 10 to B and size 20. A load that only overwrote
    // the path record would leave it behind in A's set and in that of size 10.
    rows.paths = {
        {{"A", 10, date, true, false}, "/r/p"},
        {{"B", 20, date, false, true}, "/r/p"},  // the same path again, now under B
        {{"B", 20, date, false, false}, "/r/q"},
    };
    ScanCache cache;
    cache.addAsset("X", "x", md5Only("mx"), std::nullopt, "/r/x", 1, t0, false, false);
    cache.load(rows, cache.epoch(), false);

    EXPECT_EQ(cache.assetRecord("A")->assetName, "second");
    EXPECT_EQ(cache.hashesForAsset("A"), md5Only("m1"));
    EXPECT_THAT(cache.matchingAssets(sampled("a")), IsEmpty()) << "the replaced row's key is gone";
    EXPECT_EQ(cache.pathRecord("/r/p"), (CachedPathRecord{"B", 20, date, false, true}));
    EXPECT_FALSE(cache.sizeHasOtherPath(10, "/r/none")) << "size 10 lost its only path";
    EXPECT_THAT(cache.pathsForAsset("A"), IsEmpty());
    EXPECT_THAT(cache.pathsForAsset("B"), UnorderedElementsAre("/r/p", "/r/q"));
    EXPECT_EQ(cache.assetIDForPath("/r/x"), std::nullopt) << "a load replaces what was there";
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

// The launch fills the cache after it has shown the sets: until the fill is
// done and released, a scan's call waits rather than read a half-filled
// cache; a reset in the middle of the fill leaves the cache empty.
TEST_F(ScanCacheLoadTest, AHeldFillIsWaitedForAndTakesItsBatchesUnlessAClearCameBetween)
{
    auto& db = open();
    insert("A", "/r/a1", 10, md5Only("m1"));
    onQueue([&] { db.addPath("A", "/r/a2", 10, platform::Date(2000.0)); });
    insert("B", "/r/b", 5000, sampled("b"));
    insert("C", "/r/c", 20, md5Only("m3"));

    // Loaded in one piece from the same rows, this cache is the reference for what the batches
    // must add up to.
    ScanCache whole;
    whole.load(db.loadFullCache(), whole.epoch(), false);
    auto everyPath = [](ScanCache& cache) {
        std::vector<std::string> texts;
        for (const auto& entry : cache.allPaths())
            texts.push_back(entry.path + " " + entry.assetID + " " + std::to_string(entry.fileSize) +
                            (entry.isClone ? " clone" : ""));
        return sorted(texts);
    };
    ASSERT_EQ(everyPath(whole).size(), 4u);

    for (const bool clearedBetween : {false, true}) {
        SCOPED_TRACE(clearedBetween ? "cleared during the fill" : "filled");
        ScanCache cache;
        cache.addAsset("X", "x", {}, std::nullopt, "/r/x", 1, t0, false, false);
        const auto epoch = cache.epoch();
        // The hold is taken before the thread starts; otherwise its call could be answered from
        // the old contents and never have to wait.
        cache.hold();
        std::atomic<bool> answered{false};
        std::optional<std::string> seen;
        std::thread scan([&] {
            // The result is written before the flag, and the main thread reads it only after the
            // join, so it needs no lock of its own.
            seen = cache.assetIDForPath("/r/a2");
            answered = true;
        });
        std::size_t batches = 0;
        // A batch size of 1 splits the 4 paths and 3 assets over at least 7 batches. The first
        // callback opens the fill with the expected counts, the second hands over the rows.
        db.loadFullCache(
            1, [&](std::size_t paths, std::size_t assets) { cache.beginHeldFill(epoch, paths, assets); },
            [&](ProcessedFilesDatabase::CacheRows& batch) {
                EXPECT_LE(batch.paths.size() + batch.assets.size(), 1u);
                // The clear comes at the second batch, when one row is already in. That row must
                // go, and all batches from here on still carry the old epoch and are dropped.
                if (clearedBetween && ++batches == 2)
                    cache.clear();
                cache.fillHeld(batch, epoch);
            });
        // Gives the thread time to reach its call. If it starts late it has not answered either,
        // so a slow machine cannot make the check fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(answered) << "the call waits until the hold is released";
        // Must come before the join, because the thread waits for the hold and would never end.
        cache.releaseHold();
        scan.join();
        if (clearedBetween) {
            EXPECT_EQ(seen, std::nullopt);
            EXPECT_THAT(cache.allPaths(), IsEmpty()) << "the batches after the clear are dropped";
            EXPECT_EQ(cache.epoch(), epoch + 1);
        } else {
            EXPECT_EQ(seen, "A");
            EXPECT_EQ(everyPath(cache), everyPath(whole)) << "the batches add up to the whole load";
            EXPECT_EQ(cache.assetRecord("B"), whole.assetRecord("B"));
            EXPECT_THAT(cache.matchingAssets(md5Only("m3")), ElementsAre("C"));
            EXPECT_EQ(cache.assetIDForPath("/r/x"), std::nullopt) << "the fill replaces what was there";
        }
        EXPECT_THAT(cache.invariantViolations(), IsEmpty());
    }
}

// A store past a few dozen megabytes takes its texts into large blocks; the
// texts stored before and after the change, long and short, read back whole.
TEST(TextStoreTest, TextsStayWholeAcrossTheChangeToLargeBlocks)
{
    TextStore store;
    // The store returns only a pointer to its copy and no length, so the original text is kept
    // beside it for both the length and the comparison.
    std::vector<std::pair<const char*, std::string>> stored;
    std::mt19937 random(7);
    std::size_t total = 0;
    // Lengths from 40 to 199 add up to 48 MB after roughly 400000 texts, so the change to large
    // blocks falls in the middle of the run.
    for (std::size_t i = 0; total < 48u * 1024 * 1024; ++i) {
        // Mostly path-like lengths, with an empty text and one longer than a
        // small block's eighth now and then.
        const std::size_t length = i % 5'000 == 0 ? 20'000 : i % 997 == 0 ? 0 : 40 + random() % 160;
        // Neighbouring texts use different letters and each ends in a capital, so a copy that was
        // cut short or overwritten by the next one shows up in the comparison.
        std::string text(length, static_cast<char>('a' + i % 26));
        if (!text.empty())
            text.back() = static_cast<char>('A' + i % 26);
        total += length;
        // std::move is only a cast here. The text is moved from inside emplace_back, after store
        // has read it, so the order in which the arguments are evaluated does not matter.
        stored.emplace_back(store.store(text), std::move(text));
    }
    // Compared only once everything is stored, so the early texts have been through the change of
    // block size before they are read.
    for (const auto& [copy, text] : stored)
        ASSERT_EQ(std::string_view(copy, text.size()), text);
}

}  // namespace geminor::test
