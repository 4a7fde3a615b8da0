// hashFile against a real database file, real files and a real NAS agent.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "GeminorModelTestSupport.h"
#include "foundation/FileServices.h"
#include "model/HashFile.h"
#include "nas/NASHelperClient.h"
#include "nas/TestAgent.h"
#include "platform/Digest.h"
#include "support/LogCapture.h"
#include "support/TestDigest.h"

namespace geminor::test {
namespace {

using Method = AppSettings::HashVerification;
using geminor::testing::LogCapture;

std::optional<platform::DigestValue> fullHash(Method method, const std::string& path)
{
    return method == Method::md5 ? FileServices::calculateFullMD5(path) : FileServices::calculateFullSHA256(path);
}

class HashFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogManager::shared().setDebugEnabled(true);
        a = folder.writeFile("a/photo.jpg", 4096);
        b = folder.writeFile("b/photo.jpg", 4096);
        ScanCache cache;
        scanFolder(folder.path().string(), *store.database, cache);
        ASSERT_EQ(store.storedPathCount(), 2);
    }
    void TearDown() override { LogManager::shared().setDebugEnabled(false); }

    // Stores `hash` for `path` as a verification would, waiting for it.
    void storeHash(const std::string& path, HashKind kind, const platform::DigestValue& hash, const FileStamp& stamp)
    {
        auto& database = *store.database;
        database.databaseQueue().sync([&] { database.storeVerifyHash(kind, hash, stamp, path); });
    }
    // Leaves no SHA-256 hash stored for `path` (the scan stores one for a
    // file it hashes whole): the row holds one verification hash.
    void forgetSHA256(const std::string& path)
    {
        storeHash(path, HashKind::md5, *platform::DigestValue::fromBytes(platform::Digest::md5("x", 1)), FileStamp{});
    }
    std::optional<ProcessedFilesDatabase::StoredVerifyHash> stored(const std::string& path, HashKind kind)
    {
        store.database->databaseQueue().sync([] {});  // the queued store has run
        return store.database->storedVerifyHash(path, kind);
    }
    std::optional<platform::DigestValue> hash(const std::string& path, Method method,
                                              const std::optional<PreRead>& preRead = std::nullopt,
                                              const HashingEngine::RemoteRoots& roots = {})
    {
        return hashFile(path, method, false, *store.database, roots, preRead, {folder.path().string()});
    }

    ModelDatabase store;
    geminor::testing::TempFolder folder{"geminor-hashfile"};
    std::string a;
    std::string b;
};

// What a stored hash or a read-ahead buffer is worth against the file's
// current stamp; a fake stored digest shows when it was reused.
TEST_F(HashFileTest, StoredHashesAndBuffersCountOnlyForTheCurrentStamp)
{
    const auto fake = digestOf("stored");
    enum class ChangeTime { same, other, none };
    struct Case {
        const char* name;
        Method stored;      // the kind the fake hash is stored under
        Method requested;
        double mtimeOffset;
        std::uint64_t inodeOffset;
        bool reused;
        ChangeTime changeTime = ChangeTime::same;
    };
    const std::vector<Case> cases{
        {"0.0009 s off", Method::sha256, Method::sha256, 0.0009, 0, true},
        {"0.001 s off", Method::sha256, Method::sha256, 0.001, 0, false},
        {"another inode", Method::md5, Method::md5, 0, 1, false},
        {"MD5 stored, SHA-256 asked", Method::md5, Method::sha256, 0, 0, false},
        {"SHA-256 stored, MD5 asked", Method::sha256, Method::md5, 0, 0, false},
        {"status changed 1 ns later", Method::sha256, Method::sha256, 0, 0, false, ChangeTime::other},
        {"stored without a status-change time", Method::md5, Method::md5, 0, 0, false, ChangeTime::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stamp = *currentStamp(a);
        const double now = stamp.mtime;
        stamp.mtime += c.mtimeOffset;
        // The nearest time that is really the offset away once rounded, so
        // that the boundary case sits on the boundary.
        while (std::fabs(stamp.mtime - now) < c.mtimeOffset)
            stamp.mtime = std::nextafter(stamp.mtime, 1e300);
        stamp.inode += c.inodeOffset;
        if (c.changeTime == ChangeTime::other)
            stamp.changeTime = *stamp.changeTime + 1;
        else if (c.changeTime == ChangeTime::none)
            stamp.changeTime.reset();
        const auto storedKind = *fullHashKind(c.stored);
        const auto md5Fake = platform::DigestValue::fromBytes(platform::Digest::md5("stored", 6));
        storeHash(a, storedKind, c.stored == Method::md5 ? *md5Fake : fake, stamp);
        LogCapture log;
        const auto result = hash(a, c.requested);
        const auto expected = c.reused ? (c.stored == Method::md5 ? md5Fake : std::optional(fake))
                                       : fullHash(c.requested, a);
        EXPECT_EQ(result, expected);
        const std::string label(hashMethodLabel(c.requested));
        EXPECT_EQ(log.has("DEBUG", "Hash reused (" + label + "): photo.jpg"), c.reused);
        if (!c.reused) {
            EXPECT_TRUE(log.has("DEBUG", "Hash computing (" + label + "): photo.jpg"));
            const auto after = stored(a, *fullHashKind(c.requested));
            ASSERT_TRUE(after);
            EXPECT_EQ(after->hash, *expected);
            EXPECT_EQ(after->stamp, *currentStamp(a));
        }
    }
}

TEST_F(HashFileTest, ReadAheadBuffers)
{
    // Bytes other than the file's, so that a digest of the buffer shows.
    const std::vector<std::uint8_t> bytes{'b', 'u', 'f'};
    const auto bufferHash = platform::DigestValue::fromBytes(platform::Digest::sha256(bytes.data(), bytes.size()));
    const auto stamp = *currentStamp(a);
    forgetSHA256(a);
    forgetSHA256(b);
    {
        SCOPED_TRACE("current buffer");
        LogCapture log;
        EXPECT_EQ(hash(a, Method::sha256, PreRead{ByteBuffer(bytes.begin(), bytes.end()), stamp}), bufferHash);
        EXPECT_TRUE(log.has("DEBUG", "Hash from buffer (SHA-256): photo.jpg"));
        EXPECT_EQ(stored(a, HashKind::sha256)->hash, *bufferHash);
    }
    {
        SCOPED_TRACE("a stored hash wins over the buffer");
        LogCapture log;
        const std::vector<std::uint8_t> other{'o'};
        EXPECT_EQ(hash(a, Method::sha256, PreRead{ByteBuffer(other.begin(), other.end()), stamp}), bufferHash);
        EXPECT_FALSE(log.contains("DEBUG", "Hash from buffer"));
    }
    {
        SCOPED_TRACE("stale buffer");
        auto old = stamp;
        old.mtime -= 5;
        LogCapture log;
        EXPECT_EQ(hash(b, Method::sha256, PreRead{ByteBuffer(bytes.begin(), bytes.end()), old}), fullHash(Method::sha256, b));
        EXPECT_TRUE(log.has("DEBUG", "Read-ahead buffer is stale, reading again: photo.jpg"));
    }
}

// A hash the read-ahead took stands for the file only at its stamp and only
// for its own kind: an imported set's SHA-256 checks in an MD5 run read the
// file. A fake digest shows when it was used.
TEST_F(HashFileTest, ReadAheadHashes)
{
    const auto fake = digestOf("ahead");
    const auto stamp = *currentStamp(a);
    auto old = stamp;
    old.mtime -= 5;
    struct Case {
        const char* name;
        HashKind kind;
        FileStamp stamp;
        bool used;
    };
    const Case cases[] = {
        {"same kind, current stamp", HashKind::sha256, stamp, true},
        {"other kind", HashKind::md5, stamp, false},
        {"stale stamp", HashKind::sha256, old, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetSHA256(a);
        LogCapture log;
        const auto result = hash(a, Method::sha256, PreRead{{}, c.stamp, AheadHash{c.kind, fake}});
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.used ? fake : *fullHash(Method::sha256, a));
        EXPECT_EQ(log.has("DEBUG", "Hash from buffer (SHA-256): photo.jpg"), c.used);
        EXPECT_EQ(log.has("DEBUG", "Hash computing (SHA-256): photo.jpg"), !c.used);
        EXPECT_EQ(stored(a, HashKind::sha256)->hash, *result);
    }
}

// A file rewritten in place whose modification time was put back: its size,
// inode and time are what they were, and neither the hash stored for it nor
// bytes read before the rewrite may stand for it.
TEST_F(HashFileTest, AFileRewrittenWithItsOldTimeIsReadAgain)
{
    const auto before = fullHash(Method::sha256, a);
    forgetSHA256(a);
    ASSERT_EQ(hash(a, Method::sha256), before);
    const auto storedStamp = stored(a, HashKind::sha256)->stamp;
    const auto stamp = *currentStamp(a);
    const std::string original = geminor::testing::readFile(a);

    ASSERT_TRUE(geminor::testing::rewriteKeepingTime(a, 1000, std::string(100, 'z')));
    const auto after = fullHash(Method::sha256, a);
    ASSERT_NE(after, before);
    const auto now = *currentStamp(a);
    ASSERT_EQ(now.mtime, stamp.mtime) << "the time was put back";
    ASSERT_EQ(now.inode, stamp.inode);
    ASSERT_EQ(now.size, stamp.size);
    {
        SCOPED_TRACE("the stored hash");
        LogCapture log;
        EXPECT_EQ(hash(a, Method::sha256), after);
        EXPECT_FALSE(log.contains("DEBUG", "Hash reused"));
        EXPECT_EQ(stored(a, HashKind::sha256)->stamp, now) << "stored again under the new stamp";
        EXPECT_NE(storedStamp, now);
    }
    {
        SCOPED_TRACE("a buffer read before the rewrite");
        forgetSHA256(a);
        LogCapture log;
        EXPECT_EQ(hash(a, Method::sha256, PreRead{ByteBuffer(original.begin(), original.end()), stamp}), after);
        EXPECT_TRUE(log.has("DEBUG", "Read-ahead buffer is stale, reading again: photo.jpg"));
    }
}

TEST_F(HashFileTest, MultisampleAndUnreadableFilesGiveNoHash)
{
    LogCapture log;
    EXPECT_EQ(hash(a, Method::multisample), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(hash((folder / "missing.jpg").string(), Method::md5), std::nullopt);
}

// The file's share has a connected agent: the agent hashes it, or refuses and
// the file is read here.
TEST_F(HashFileTest, FilesOnAConnectedShareGoToItsAgent)
{
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        bool onAgent;
    };
    const std::vector<Case> cases{{"agent hashes", {}, true}, {"agent refuses", {"--refuse", "photo"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        geminor::testing::TestAgent agent(folder.path().string(), c.knobs);
        ASSERT_TRUE(agent.running());
        RemoteScanSource source{std::make_shared<NASHelperClient>(agent.baseURL(), geminor::testing::kAgentCode),
                                folder.path().string()};
        const auto roots = HashingEngine::remoteRoots({source});
        const std::string path = c.onAgent ? a : b;
        LogCapture log;
        EXPECT_EQ(hash(path, Method::md5, std::nullopt, roots), fullHash(Method::md5, path));
        EXPECT_EQ(log.has("DEBUG", "Hash computed on the NAS (MD5): photo.jpg"), c.onAgent);
        EXPECT_EQ(log.has("WARNING", "NAS helper didn't hash " + path + " (MD5) \u2014 reading it over SMB instead"),
                  !c.onAgent);
        EXPECT_EQ(agent.requests().size() >= 1, true);
    }
}

TEST(HelperPaths, OnlyPathsInsideTheGivenFoldersGoToTheHelper)
{
    const std::vector<std::string> roots{"/data/photos", "/srv"};
    struct Case {
        const char* path;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"/data/photos/a.jpg", true},
                                           {"/srv/x/y", true},
                                           {"/data/photosx/a.jpg", false},
                                           {"/etc/shadow", false},
                                           {"/data/photos/../../etc/shadow", false},
                                           {"relative/a.jpg", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(helperMayReadPath(c.path, roots), c.allowed);
    }
}

}  // namespace
}  // namespace geminor::test
