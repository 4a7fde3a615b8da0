// The read-ahead of the next item's files: what it reads, what it leaves to
// the hashing, and how many buffers it ever holds.

#include "EngineFixture.h"

#include "cleanup/CleanupReadAhead.h"
#include "foundation/FileServices.h"
#include "support/LogCapture.h"

#include <unistd.h>

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
using Method = AppSettings::HashVerification;

class ReadAheadTest : public EngineFixture {
protected:
    // Two copies per set, both without a stored SHA-256 hash.
    std::vector<CleanupItem> sets(int count)
    {
        std::vector<std::string> paths;
        for (int set = 0; set < count; ++set) {
            const std::string contents(4096, static_cast<char>('a' + set));
            paths.push_back(write("set" + std::to_string(set) + "/one.jpg", contents));
            write("set" + std::to_string(set) + "/two.jpg", contents);
        }
        scan();
        std::vector<CleanupItem> items;
        for (const auto& path : paths) {
            auto item = itemFor(path);
            if (item.primaryPath == item.path)
                item = itemFor(path.substr(0, path.size() - 7) + "two.jpg");
            forgetSHA256(item.path);
            forgetSHA256(item.primaryPath);
            items.push_back(item);
        }
        return items;
    }
};

TEST_F(ReadAheadTest, BuffersFeedTheHashAndNeverPileUp)
{
    const auto items = sets(4);
    auto made = job(items);
    std::vector<std::size_t> held;
    made.readAheadReleased = [&](std::size_t count) { held.push_back(count); };
    LogCapture log;
    run(std::move(made));
    EXPECT_EQ(host->report.succeededCount(), 4);
    ASSERT_EQ(held.size(), items.size());
    for (const auto count : held)
        EXPECT_LE(count, 4u);
    EXPECT_EQ(held.back(), 0u);  // nothing kept after the last item
    EXPECT_EQ(log.linesContaining("DEBUG", "Hash from buffer (SHA-256): ").size(), 8u);
    EXPECT_TRUE(log.linesContaining("DEBUG", "Hash computing").empty());
}

TEST_F(ReadAheadTest, MultisampleReadsNothingAhead)
{
    const auto items = sets(2);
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
        auto item = itemFor(a);
        if (item.primaryPath == item.path)
            item = itemFor(b);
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
    const auto items = sets(1);
    // The prefix test is plain text: the file's own path stands for a share.
    HashingEngine::RemoteRoots remote{{items[0].path, RemoteScanSource{}}};
    CleanupReadAhead readAhead(HashKind::sha256, *store.database, remote);
    readAhead.queueReads(items[0]);
    readAhead.waitForQueuedReads();
    EXPECT_FALSE(readAhead.take(items[0].path));
    const auto primary = readAhead.take(items[0].primaryPath);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->data.size(), 4096u);
}

TEST_F(ReadAheadTest, StoredHashesAndChangesLeaveNoBuffer)
{
    const auto items = sets(1);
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
