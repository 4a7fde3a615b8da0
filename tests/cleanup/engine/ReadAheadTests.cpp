// The read-ahead of the next item's files: what it reads, what it leaves to
// the hashing, and how many buffers it ever holds.

#include "EngineFixture.h"

#include "cleanup/CleanupReadAhead.h"
#include "foundation/FileServices.h"
#include "support/LogCapture.h"

#include <fstream>
#include <set>
#include <unistd.h>

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
using Method = AppSettings::HashVerification;

class ReadAheadTest : public EngineFixture {
protected:
    // Sets of two copies, neither with a stored SHA-256 hash.
    std::vector<CleanupItem> unhashedSets(int count)
    {
        auto items = sets(count);
        for (const auto& item : items) {
            forgetSHA256(item.path);
            forgetSHA256(item.primaryPath);
        }
        return items;
    }
};

// More sets than the read-ahead reads ahead: what it holds stays within the
// items ahead of the one checked.
TEST_F(ReadAheadTest, BuffersFeedTheHashAndNeverPileUp)
{
    constexpr int count = static_cast<int>(CleanupReadAhead::itemsAhead) + 4;
    const auto items = unhashedSets(count);
    auto made = job(items);
    std::vector<std::size_t> held;
    made.readAheadReleased = [&](std::size_t buffers) { held.push_back(buffers); };
    LogCapture log;
    run(std::move(made));
    EXPECT_EQ(host->report.succeededCount(), count);
    ASSERT_EQ(held.size(), items.size());
    for (const auto buffers : held)
        EXPECT_LE(buffers, 2 * CleanupReadAhead::itemsAhead);
    EXPECT_EQ(held.back(), 0u);  // nothing kept after the last item
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash from buffer (SHA-256): ").size(), 2u * count);
    EXPECT_TRUE(log.linesContaining("DEBUG", "Hash computing").empty());
}

// Every byte this process has read so far, the page cache's included.
std::uint64_t bytesReadByProcess()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// The checks of the set's first copy hash its primary and store that hash,
// which the second copy's checks reuse: reading the primary ahead for the
// second copy as well would read it twice. The second copy's own hash is
// stored, so its read-ahead goes straight on to the primary, while the first
// copy's checks are still at work.
TEST_F(ReadAheadTest, ASetOfThreeCopiesReadsItsPrimaryOnce)
{
    constexpr std::size_t size = 4 << 20;
    std::string contents(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        contents[at] = static_cast<char>((at * 2654435761u) >> 13);
    const auto a = write("three/a.bin", contents);
    const auto b = write("three/b.bin", contents);
    const auto c = write("three/c.bin", contents);
    scan();
    const auto primary = itemFor(a).primaryPath;
    std::vector<CleanupItem> items;
    for (const auto& path : {a, b, c})
        if (path != primary)
            items.push_back(itemFor(path));
    ASSERT_EQ(items.size(), 2u);
    for (const auto& path : {primary, items[0].path})
        forgetSHA256(path);
    ASSERT_TRUE(hashFile(items[1].path, Method::sha256, false, *store.database, {}, std::nullopt,
                         {folder.path().string()}));
    store.database->databaseQueue().sync([] {});

    LogCapture log;
    const auto before = bytesReadByProcess();
    run(job(items));
    const auto read = bytesReadByProcess() - before;
    EXPECT_EQ(host->report.succeededCount(), 2);
    // The primary and the first copy, once each; the database's pages are
    // the little more.
    EXPECT_GE(read, 2 * size);
    EXPECT_LT(read, 2 * size + size / 2);
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash from buffer (SHA-256): ").size(), 2u);
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash reused (SHA-256): ").size(), 2u);
}

// A plan longer than one stretch of stored-hash look-ups, sets of three
// copies, some with their hashes stored before the run: every file without a
// stored hash is read once (each primary for both its copies), and none with
// one, wherever the stretches and the window of reads ahead begin and end.
TEST_F(ReadAheadTest, ALongPlanReadsEachFileOnce)
{
    constexpr int setCount = static_cast<int>(CleanupReadAhead::lookupStretch + CleanupReadAhead::itemsAhead) / 2 + 8;
    constexpr std::size_t size = 128 << 10;
    std::vector<std::vector<std::string>> copies;
    for (int set = 0; set < setCount; ++set) {
        std::string contents(size, '\0');
        for (std::size_t at = 0; at < size; ++at)
            contents[at] = static_cast<char>(((at + 1) * (set + 7) * 2654435761u) >> 11);
        const auto name = "long/set" + std::to_string(set);
        copies.push_back({write(name + "/a.bin", contents), write(name + "/b.bin", contents),
                          write(name + "/c.bin", contents)});
    }
    scan();
    std::vector<CleanupItem> items;
    std::set<std::string> storedPaths;
    std::size_t unstoredBytes = 0;
    for (int set = 0; set < setCount; ++set) {
        const auto primary = itemFor(copies[set][0]).primaryPath;
        // Every fifth set's files have their hashes stored, the first stretch's
        // last items and those past it among them.
        const bool stored = set % 5 == 4;
        for (const auto& path : copies[set]) {
            forgetSHA256(path);
            if (stored) {
                ASSERT_TRUE(hashFile(path, Method::sha256, false, *store.database, {}, std::nullopt,
                                     {folder.path().string()}));
                storedPaths.insert(path);
            } else {
                unstoredBytes += size;
            }
            if (path != primary)
                items.push_back(itemFor(path));
        }
    }
    store.database->databaseQueue().sync([] {});
    ASSERT_GT(items.size(), CleanupReadAhead::lookupStretch + CleanupReadAhead::itemsAhead);

    LogCapture log;
    const auto before = bytesReadByProcess();
    run(job(items));
    const auto read = bytesReadByProcess() - before;
    EXPECT_EQ(host->report.succeededCount(), static_cast<int>(items.size()));
    EXPECT_TRUE(log.linesContaining("DEBUG", "Hash computing").empty());
    // A set without stored hashes: its first copy and its primary from the
    // read-ahead, its second copy too, and the primary again from the hash
    // stored by the first copy's checks.
    const auto storedSets = static_cast<std::size_t>(setCount / 5);
    const auto plainSets = static_cast<std::size_t>(setCount) - storedSets;
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash from buffer (SHA-256): ").size(), 3 * plainSets);
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash reused (SHA-256): ").size(), plainSets + 4 * storedSets);
    // The database's pages are the little more.
    EXPECT_GE(read, unstoredBytes);
    EXPECT_LT(read, unstoredBytes + unstoredBytes / 4);
}

TEST_F(ReadAheadTest, MultisampleReadsNothingAhead)
{
    const auto items = unhashedSets(2);
    preferences.hashVerification = Method::multisample;
    auto made = job(items);
    int releases = 0;
    made.readAheadReleased = [&](std::size_t) { ++releases; };
    LogCapture log;
    run(std::move(made));
    EXPECT_EQ(host->report.succeededCount(), 2);
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(log.linesContaining("DEBUG", "Hash ").empty());
}

// 64 MiB is read ahead, one byte more is not; sparse files cost no disk.
TEST_F(ReadAheadTest, SizeLimit)
{
    for (const std::uint64_t size : {CleanupReadAhead::sizeLimit, CleanupReadAhead::sizeLimit + 1}) {
        SCOPED_TRACE(size);
        host = std::make_shared<RecordingHost>();
        const auto folderName = "size" + std::to_string(size);
        const auto a = (folder.path() / folderName / "a.bin").string();
        const auto b = (folder.path() / folderName / "b.bin").string();
        std::filesystem::create_directories(folder.path() / folderName);
        for (const auto& path : {a, b}) {
            geminor::testing::writeFile(path, "");
            std::filesystem::resize_file(path, size);
        }
        scan();
        const auto item = nonPrimaryOf(a, b);
        forgetSHA256(item.path);
        forgetSHA256(item.primaryPath);
        LogCapture log;
        run(job({item}));
        EXPECT_EQ(host->report.succeededCount(), 1);
        const bool buffered = size <= CleanupReadAhead::sizeLimit;
        const auto name = std::filesystem::path(item.path).filename().string();
        EXPECT_EQ(log.has("DEBUG", "Hash from buffer (SHA-256): " + name), buffered);
        EXPECT_EQ(log.has("DEBUG", "Hash computing (SHA-256): " + name), !buffered);
    }
}

TEST_F(ReadAheadTest, RemoteFilesAreLeftToTheirAgentButLocalPrimariesAreRead)
{
    const auto items = unhashedSets(1);
    // The prefix test is plain text: the file's own path stands for a share.
    HashingEngine::RemoteRoots remote{{items[0].path, RemoteScanSource{}}};
    CleanupReadAhead readAhead(HashKind::sha256, *store.database, remote);
    readAhead.queueReads(items[0]);
    readAhead.waitForQueuedReads();
    EXPECT_FALSE(readAhead.take(items[0].path));
    const auto primary = readAhead.take(items[0].primaryPath);
    ASSERT_TRUE(primary);
    ASSERT_TRUE(primary->hash);
    EXPECT_EQ(primary->hash->kind, HashKind::sha256);
    EXPECT_EQ(primary->hash->digest, FileServices::calculateFullSHA256(items[0].primaryPath));
}

TEST_F(ReadAheadTest, StoredHashesAndChangesLeaveNoBuffer)
{
    const auto items = unhashedSets(1);
    CleanupReadAhead readAhead(HashKind::sha256, *store.database, {});
    {
        SCOPED_TRACE("a stored hash that still matches");
        // Hash the primary once, which stores its hash for its stamp.
        ASSERT_TRUE(hashFile(items[0].primaryPath, Method::sha256, false, *store.database, {}, std::nullopt,
                             {folder.path().string()}));
        store.database->databaseQueue().sync([] {});
        readAhead.queueReads(items[0]);
        readAhead.waitForQueuedReads();
        EXPECT_FALSE(readAhead.take(items[0].primaryPath));
        EXPECT_TRUE(readAhead.take(items[0].path));
    }
    {
        SCOPED_TRACE("a buffer whose file changed after the read");
        readAhead.queueReads(items[0]);
        readAhead.waitForQueuedReads();
        auto buffer = readAhead.take(items[0].path);
        ASSERT_TRUE(buffer);
        setModificationTime(items[0].path, buffer->stamp.mtime + 5);
        LogCapture log;
        const auto hash = hashFile(items[0].path, Method::sha256, false, *store.database, {}, buffer,
                                   {folder.path().string()});
        EXPECT_TRUE(log.has("DEBUG", "Read-ahead buffer is stale, reading again: " +
                                         std::filesystem::path(items[0].path).filename().string()));
        EXPECT_EQ(hash, FileServices::calculateFullSHA256(items[0].path));
    }
    {
        SCOPED_TRACE("release keeps the next item's files only");
        forgetSHA256(items[0].path);
        forgetSHA256(items[0].primaryPath);
        readAhead.queueReads(items[0]);
        readAhead.waitForQueuedReads();
        ASSERT_EQ(readAhead.bufferCount(), 2u);
        readAhead.release(items, 0);
        EXPECT_EQ(readAhead.bufferCount(), 2u);
        readAhead.release(items, 1);
        EXPECT_EQ(readAhead.bufferCount(), 0u);
    }
}

}  // namespace
}  // namespace geminor::test
