// Faults of the database file met by whole scans: a damaged file, found at
// open, by the check that follows the launch, by the first write (which the
// check precedes) or during a scan, is set aside and replaced by a fresh one;
// a file that can't be written stops scans with its own text; a full disk
// leaves the file as it was before the batch that ran into it.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "foundation/LogManager.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"
#include "support/Unprivileged.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using SourceManager::ScanResults;

constexpr std::size_t pageSize = 4096;  // SQLite's default for a new file

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `bytes` over the file from `offset` on, in place.
void overwrite(const fs::path& path, std::size_t offset, const std::string& bytes)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The ways a database file was found damaged. A file that is no database
// any more, or shorter than its header says, shows at the open's first read;
// damaged pages only where they are read, or at the check of the whole file.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    bool foundAtOpen = false;
};

const std::vector<Damage>& damages()
{
    static const std::vector<Damage> all = {
        {"truncated mid-page",
         [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / pageSize / 2 * pageSize + 1000); },
         true},
        {"first page cut", [](const fs::path& file) { writeBytes(file, readBytes(file).substr(pageSize)); }, true},
        {"random bytes", [](const fs::path& file) { writeBytes(file, randomBytes(fs::file_size(file), 7)); }, true},
        {"random header", [](const fs::path& file) { overwrite(file, 0, randomBytes(100, 8)); }, true},
        {"damaged pages in the middle",
         [](const fs::path& file) {
             const auto pages = fs::file_size(file) / pageSize;
             overwrite(file, 2 * pageSize, randomBytes((pages - 4) * pageSize, 9));
         }},
        // Only a write of a new asset goes there, and the check of the whole file.
        {"a damaged index that no read uses",
         [](const fs::path& file) {
             const auto page = Connection(file).integer("SELECT rootpage FROM sqlite_master WHERE name = 'idx_sha256';");
             ASSERT_GT(page.value_or(0), 1);
             overwrite(file, static_cast<std::size_t>(*page - 1) * pageSize, randomBytes(pageSize, 11));
         }},
    };
    return all;
}

// When the damage was met: on a file damaged before it was opened, by the
// check the launch runs once it has shown the sets, or by a scan's first
// write, which runs that check first; or during a scan.
enum class Moment { launchCheck, firstWrite, duringScan };

// Whole scans of a small tree into a database file of the test's own.
class DatabaseFaults : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        LogManager::shared().clearActivity();
    }

    // `pairs` pairs of identical files, which the scan hashes and records in
    // its evaluation, and `loners` files of sizes of their own; long names
    // make the file grow by several pages.
    static int writeTree(const fs::path& root, int pairs, int loners, const std::string& prefix = "file")
    {
        fs::create_directories(root);
        const std::string padding(60, 'n');
        for (int i = 0; i < pairs; ++i) {
            const auto bytes = randomBytes(1000 + static_cast<std::size_t>(i), static_cast<unsigned>(i) + 100);
            for (const char* copy : {"a", "b"})
                writeBytes(root / (prefix + "-" + std::to_string(i) + "-" + copy + "-" + padding), bytes);
        }
        for (int i = 0; i < loners; ++i)
            writeBytes(root / (prefix + "-loner-" + std::to_string(i) + "-" + padding),
                       randomBytes(50000 + static_cast<std::size_t>(i), static_cast<unsigned>(i) + 900));
        return 2 * pairs + loners;
    }

    ScanResults scan(ProcessedFilesDatabase& into, ScanCache& scanCache) const
    {
        SourceManager::ScanServices services{into, scanCache};
        services.hashLocally = hashLocally;
        return SourceManager::runScan(scanRequest({ScanRoot{tree.string()}}), services);
    }
    ScanResults scan()
    {
        auto results = scan(*database, cache);
        onQueue([] {});
        platform::MainExecutor::shared().runPending();
        return results;
    }

    std::int64_t count(const std::string& sql) const { return connection().integer(sql).value_or(-1); }
    std::int64_t pathRows() const { return count("SELECT COUNT(*) FROM asset_paths;"); }
    std::int64_t assetsWithoutPath() const
    {
        return count("SELECT COUNT(*) FROM assets WHERE asset_id NOT IN (SELECT asset_id FROM asset_paths);");
    }
    std::optional<std::string> integrity() const { return connection().text("PRAGMA integrity_check;"); }

    // Every row of both tables, in order, as text.
    std::vector<std::string> allRows() const
    {
        std::vector<std::string> rows;
        Connection check(databasePath);
        for (const char* sql : {"SELECT asset_id || '|' || COALESCE(sha256_hash, multisample_hash, '') FROM assets"
                                " ORDER BY asset_id;",
                                "SELECT asset_id || '|' || path || '|' || file_size FROM asset_paths"
                                " ORDER BY asset_id, path;"}) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(check.get(), sql, -1, &statement, nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW)
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
        }
        return rows;
    }

    // The files the damaged database was set aside as.
    std::vector<fs::path> setAside() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(databasePath.parent_path()))
            if (entry.path().filename().string().starts_with("geminor.db.damaged-"))
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::string damageNotice(const fs::path& aside)
    {
        return "Geminor's database was damaged. It was moved aside to " + aside.string() +
               " and a new, empty one was started; the next scan will rebuild the results.";
    }

    bool damageActivityRecorded() const
    {
        for (const auto& event : LogManager::shared().activityEvents())
            if (event.activityType == UIActivityType::processingFailed && event.filePath == databasePath.string())
                return true;
        return false;
    }

    fs::path tree = folder / "tree";
    ScanCache cache;
    SourceManager::LocalHashFunction hashLocally;  // empty: the scan's own
};

TEST_F(DatabaseFaults, ADamagedFileIsSetAsideForAFreshOneBeforeAnythingWritesIntoIt)
{
    const int files = writeTree(tree, 30, 10);
    const std::pair<Moment, const char*> moments[] = {{Moment::launchCheck, ", at open or by the launch's check"},
                                                      {Moment::firstWrite, ", by the first write"},
                                                      {Moment::duringScan, ", during a scan"}};
    for (const auto& damage : damages()) {
        for (const auto& [moment, momentName] : moments) {
            SCOPED_TRACE(damage.name + std::string(momentName));
            const bool duringScan = moment == Moment::duringScan;
            fs::remove_all(databasePath.parent_path());
            LogManager::shared().clearActivity();
            cache.clear();
            open();
            ScanResults damagedScan;
            LogCapture log;
            std::string damagedBytes;
            if (!duringScan) {
                ASSERT_EQ(scan().databaseError, std::nullopt);
                database.reset();
                damage.apply(databasePath);
                damagedBytes = readBytes(databasePath);
                open();
                EXPECT_EQ(setAside().size(), damage.foundAtOpen ? 1u : 0u)
                    << "the open reads no more than the schema";
                if (moment == Moment::launchCheck) {
                    database->checkFileInBackground();
                    onQueue([] {});
                } else {
                    // A copy gone since: the scan's first write deletes its
                    // row, which lies nowhere near the damaged index.
                    const auto gone = *std::find_if(fs::directory_iterator(tree), fs::directory_iterator(),
                                                    [](const fs::directory_entry& entry) {
                                                        return entry.path().filename().string().starts_with("file-0-b-");
                                                    });
                    fs::rename(gone.path(), folder / "gone");
                    damagedScan = scan();
                    fs::rename(folder / "gone", gone.path());
                }
            } else {
                // The file is damaged while the files of equal size are read,
                // after the scan recorded the others. Whatever damaged it
                // moved the file's change counter on, as every writer does,
                // so the connection reads it again rather than its own pages.
                std::once_flag once;
                hashLocally = [&](HashKind kind, const std::string& path, std::uint64_t size, bool privileged,
                                  std::int64_t samples) {
                    std::call_once(once, [&] {
                        damage.apply(databasePath);
                        overwrite(databasePath, 24, randomBytes(4, 10));
                    });
                    return SourceManager::hashWithMethod(kind, path, size, privileged, samples);
                };
                damagedScan = scan();
                hashLocally = nullptr;
            }

            const auto aside = setAside();
            ASSERT_EQ(aside.size(), 1u) << "set aside beside the database, never deleted";
            if (!duringScan) {
                EXPECT_TRUE(readBytes(aside.front()) == damagedBytes) << "kept as it was found";
            }
            const auto notice = damageNotice(aside.front());
            if (duringScan) {
                EXPECT_EQ(damagedScan.databaseError, notice);
            } else {
                // A scan tells of the damage that its batch ran into; the
                // notice of damage found outside a batch waits for the window.
                const auto told = damagedScan.databaseError ? damagedScan.databaseError : database->takeDamageNotice();
                EXPECT_EQ(told, notice);
            }
            EXPECT_EQ(database->takeDamageNotice(), std::nullopt) << "told once";
            LogManager::shared().flush();
            EXPECT_TRUE(log.contains("ERROR", "Damaged database moved aside to " + aside.front().string()));
            EXPECT_TRUE(damageActivityRecorded());
            EXPECT_EQ(integrity(), "ok");
            EXPECT_EQ(database->schemaError(), std::nullopt);
            EXPECT_EQ(database->writeError(), std::nullopt);

            // The fresh file takes the next scan's results whole.
            if (moment == Moment::launchCheck) {
                EXPECT_EQ(pathRows(), 0);
            }
            cache.load(database->loadFullCache(), cache.epoch(), true);
            EXPECT_EQ(scan().databaseError, std::nullopt);
            EXPECT_EQ(pathRows(), files);
            EXPECT_EQ(assetsWithoutPath(), 0);
            database.reset();
        }
    }
}

// Another program holds the file while the check of the whole file is due:
// the check is owed still, and runs once the file is free, by the launch's
// check trying again or by the next write.
TEST_F(DatabaseFaults, ACheckTheFileWasTooBusyForRunsOnceItIsFree)
{
    writeTree(tree, 30, 10);
    const auto& unreadDamage = damages().back();
    struct Case {
        const char* name;
        std::function<void()> runIntoCheck;
        bool triesAgainItself;  // else the next write runs the check
    };
    const Case cases[] = {
        {"the launch's check", [this] { database->checkFileInBackground(); }, true},
        {"a write", [this] { database->markClone("no-asset", "/no/path"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        LogManager::shared().clearActivity();
        cache.clear();
        open(/*busyTimeoutMilliseconds=*/20);
        ASSERT_EQ(scan().databaseError, std::nullopt);
        database.reset();
        unreadDamage.apply(databasePath);
        open(/*busyTimeoutMilliseconds=*/20);

        {
            Connection otherProgram(databasePath);
            otherProgram.exec("BEGIN EXCLUSIVE;");
            c.runIntoCheck();
            onQueue([] {});
            EXPECT_TRUE(setAside().empty()) << "the check could not read the file";
            otherProgram.exec("ROLLBACK;");
        }
        if (!c.triesAgainItself)
            c.runIntoCheck();
        const bool found = geminor::testing::waitUntil([&] { return setAside().size() == 1; });
        EXPECT_TRUE(found) << "the damage no read meets is found once the file is free";
        onQueue([] {});
        if (found) {
            EXPECT_EQ(database->takeDamageNotice(), damageNotice(setAside().front()));
            EXPECT_EQ(integrity(), "ok");
        }
        database.reset();
    }
}

TEST_F(DatabaseFaults, AFileThatCannotBeWrittenStopsTheScanWithItsOwnText)
{
    // Under the system's temporary folder: the test's home is closed to
    // other users.
    geminor::testing::TempFolder reachable("geminor-database-faults");
    ::chmod(reachable.path().c_str(), 0755);
    tree = reachable.path() / "tree";
    const fs::path databaseFolder = reachable.path() / "db";
    databasePath = databaseFolder / "geminor.db";
    writeTree(tree, 10, 5);
    open();
    ASSERT_EQ(scan().databaseError, std::nullopt);
    database.reset();
    writeTree(tree, 5, 0, "later");  // what the refused scan would record

    struct Case {
        const char* name;
        mode_t fileMode;
        mode_t folderMode;
        std::string reason;
    };
    const Case cases[] = {
        {"a read-only file", 0444, 0755, "Permission denied"},
        {"a folder that takes no new files", 0644, 0555,
         "its folder " + databaseFolder.string() + " can't be written (Permission denied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = allRows();
        const auto bytesBefore = readBytes(databasePath);
        // Its owner, not root, whom no mode stops.
        ::chown(databaseFolder.c_str(), 65534, 65534);
        ::chown(databasePath.c_str(), 65534, 65534);
        ::chmod(databasePath.c_str(), c.fileMode);
        ::chmod(databaseFolder.c_str(), c.folderMode);
        const auto text = geminor::testing::runUnprivileged([&] {
            DatabaseUpdateDebouncer notice(noticeDelay);
            ProcessedFilesDatabase unwritable(databasePath, 50, notice);
            ScanCache ownCache;
            ownCache.load(unwritable.loadFullCache(), ownCache.epoch(), false);
            const auto results = scan(unwritable, ownCache);
            return unwritable.writeError().value_or("none") + "\n" + results.databaseError.value_or("none") + "\n" +
                   std::to_string(results.totalFiles);
        });
        ::chmod(databaseFolder.c_str(), 0755);
        ::chmod(databasePath.c_str(), 0644);
        ASSERT_TRUE(text);
        const std::string expected = "Geminor can't write to its database at " + databasePath.string() + ": " + c.reason;
        EXPECT_EQ(*text, expected + "\n" + expected + "\n0") << "refused before a file is listed";
        EXPECT_EQ(readBytes(databasePath), bytesBefore);
        EXPECT_EQ(allRows(), before);
    }
}

// A tmpfs of a given size, mounted for the life of the object. Needs root;
// `reason()` says why when it could not be mounted, for GTEST_SKIP.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& mountPoint, const std::string& size) : mountPoint_(mountPoint)
    {
        if (::geteuid() != 0) {
            reason_ = "mounting a file system needs root";
            return;
        }
        fs::create_directories(mountPoint_);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem()
    {
        if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    fs::path mountPoint_;
    std::string reason_;
    bool mounted_ = false;
};

TEST_F(DatabaseFaults, AFullDiskLeavesTheFileAsItWasBeforeTheBatch)
{
    SmallFileSystem small(folder / "small", "1000k");
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    databasePath = folder / "small" / "db" / "geminor.db";
    const int firstFiles = writeTree(tree, 20, 5);
    open();
    ASSERT_EQ(scan().databaseError, std::nullopt);
    ASSERT_EQ(pathRows(), firstFiles);

    // Whatever room is left is taken by another file.
    const fs::path filler = folder / "small" / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(pageSize, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    const int laterFiles = writeTree(tree, 150, 0, "later");
    const auto before = allRows();

    const auto results = scan();
    EXPECT_EQ(results.databaseError, "The scan's results couldn't be saved to the database (the disk is full). "
                                     "Nothing from this scan was saved; scan again.");
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(allRows(), before) << "unchanged from before the batch";
    EXPECT_EQ(assetsWithoutPath(), 0);

    fs::remove(filler);
    EXPECT_EQ(scan().databaseError, std::nullopt);
    EXPECT_EQ(pathRows(), firstFiles + laterFiles) << "the next scan records everything";
    EXPECT_EQ(assetsWithoutPath(), 0);
    database.reset();
}

// The first launch on a full disk: nothing of the schema can be written, and
// the user is told the disk is full, not that a table is missing.
TEST_F(DatabaseFaults, AFullDiskAtTheFirstOpenSaysSo)
{
    SmallFileSystem small(folder / "small", "256k");
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    databasePath = folder / "small" / "db" / "geminor.db";
    fs::create_directories(databasePath.parent_path());
    const fs::path filler = folder / "small" / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(pageSize, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    writeTree(tree, 2, 0);

    const std::string diskFull = "Geminor couldn't update its database for this version (database or disk is full). "
                                 "The disk is full. Nothing will be scanned or imported until it is updated: free "
                                 "some space on it, then quit and reopen Geminor.";
    LogCapture log;
    open();
    EXPECT_EQ(database->schemaError(), diskFull);
    EXPECT_TRUE(log.linesContaining("ERROR", "no such table").empty());
    EXPECT_EQ(scan().databaseError, diskFull);

    // Reopened with room, the file gets its schema and keeps a scan.
    database.reset();
    fs::remove(filler);
    open();
    EXPECT_EQ(database->schemaError(), std::nullopt);
    EXPECT_EQ(scan().databaseError, std::nullopt);
    EXPECT_EQ(pathRows(), 4);
    database.reset();
}

}  // namespace
}  // namespace geminor::test
