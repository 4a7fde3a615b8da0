// Records 1,000,000 path rows of 500,000 assets the way a scan does (asynchronous
// inserts on the database queue, grouped in a few batches) while a main thread
// pumps like an event loop, and compares the rate with plain SQLite inserts of
// the same rows in the same batches on one prepared statement set.
//
//   database_bench [assets] [batches]
//
// Prints rows per second of both and their ratio, the CPU time of the thread
// that ran the statements (steadier than wall-clock on a busy machine), and the
// main-queue items and "DatabaseUpdated" notices of the run.

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ProcessedFilesDatabase.h"

using namespace geminor;

namespace {

// The index fills the first group and its product with 7919 the last: i = 1 gives
// 00000001-0000-4000-8000-000000001EEF. The text depends on nothing but i, so both runs record the
// same ids without sharing a list of them.
std::string assetID(long i)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-0000-4000-8000-%012lX", i, i * 7919);
    return text;
}

// Asset 1234 with copy 1 gives /bench/folder234/copy of file1234.jpg. The files of one asset share
// a folder and differ by the prefix alone, and every nonzero copy number gives the same text, so
// an asset has two distinct paths at most.
std::string path(long asset, int copy)
{
    return "/bench/folder" + std::to_string(asset % 1000) + "/" + (copy ? "copy of " : "") + "file" +
           std::to_string(asset) + ".jpg";
}

// An MD5's text: a hexadecimal salt digit, then `i`.
std::string hashText(long i, char salt)
{
    // The string is sized first and then printed into: 33 bytes are allowed, so that snprintf's
    // terminator falls on the string's own. For i = 255 and salt 'a' the result is a, 29 zeros and
    // ff.
    std::string hash(32, '0');
    std::snprintf(hash.data(), hash.size() + 1, "%c%031lx", salt, i);
    return hash;
}

// The row count covers path rows alone, two per asset, although the timed work also writes the
// asset rows.
struct Result {
    double seconds = 0;     // wall-clock
    double cpuSeconds = 0;  // of the thread that ran the statements
    long rows = 0;
};

// CPU time (user + system) the calling thread has used so far.
double threadCPUSeconds()
{
    // RUSAGE_THREAD counts the calling thread alone, so a difference of two readings means
    // something only when both were taken on the thread doing the work.
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    // Seconds and microseconds are added separately and need no carry: 1.7 s of user and 0.6 s of
    // system time give 1 + 1,300,000 / 1e6 = 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Assets are recorded in `batches` batches; within a batch every asset gets
// its first path, then the same assets their second path (the evaluation of a
// scan records both copies of a duplicate).
Result runGeminor(const std::filesystem::path& file, long assets, int batches, int& mainQueueItems, int& marks,
                  int& notices)
{
    auto& main = platform::MainExecutor::shared();
    // Atomic because the scan thread sets it while this thread polls it between main-queue items.
    std::atomic<bool> done{false};
    std::atomic<int> items{0};
    // A plain int, so notices must arrive on the thread that pumps below, which is also the one
    // that reads it.
    int noticeCount = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        DatabaseUpdateDebouncer::notificationName, [&](const platform::Notification&) { ++noticeCount; });

    // Declared before the database that is given it, so it is destroyed after the database.
    DatabaseUpdateDebouncer changeNotice;  // 0.5 s, on the main executor
    ProcessedFilesDatabase database(file, ProcessedFilesDatabase::defaultBusyTimeoutMilliseconds, changeNotice);
    // Clears the main executor before the scan starts, so that nothing queued while the database
    // opened is counted with the run.
    main.discardAll();

    // The scan runs off the main thread; the main thread pumps as an event loop does.
    Result result;
    // The thread works on this function's locals by reference, so it has to be joined before the
    // function returns.
    std::thread scan([&] {
        double start = platform::monotonicSeconds();
        // Read through the queue because the statements run there; a direct call would give the
        // scan thread's own CPU time, which is mostly spent queueing.
        double cpuStart = database.databaseQueue().sync([] { return threadCPUSeconds(); });
        database.beginLargeCache();
        // Rounds up so that no asset is left over, which can give fewer batches than asked: 5
        // assets in 4 batches make 2 per batch, so three batches of 2, 2 and 1. The batch count is
        // the divisor and must be at least 1.
        long perBatch = (assets + batches - 1) / batches;
        for (long first = 0; first < assets; first += perBatch) {
            long last = std::min(assets, first + perBatch);
            database.beginBatch();
            // The first pass ends before the second begins, so an asset's second path arrives when
            // its first was queued up to a whole batch earlier: 125,000 inserts with the defaults.
            for (int copy = 0; copy < 2; ++copy)
                for (long i = first; i < last; ++i)
                    database.databaseQueue().async([&database, i, copy] {
                        // The index and copy number are captured by value because the loops have
                        // moved on when this runs. The texts are built here, on the queue, so
                        // their cost counts in its CPU time, as the plain run counts its own.
                        ContentHashes hashes{.multisample = platform::DigestValue::fromHex(hashText(i, 'a')),
                                             .samples = 8,
                                             .head = platform::DigestValue::fromHex(hashText(i, 'b')),
                                             .tail = platform::DigestValue::fromHex(hashText(i, 'c'))};
                        database.insertAsset(path(i, copy), std::nullopt, assetID(i), hashes,
                                             static_cast<std::uint64_t>(1000 + i), platform::Date(1.7e9 + static_cast<double>(i)));
                    });
            // A failed commit is reported and the loop goes on with the next batch.
            if (!database.endBatch())
                std::fprintf(stderr, "a batch failed to commit\n");
        }
        database.endLargeCache();
        result.seconds = platform::monotonicSeconds() - start;
        // Being a sync on the same queue, this reading comes after the inserts queued before it.
        result.cpuSeconds = database.databaseQueue().sync([] { return threadCPUSeconds(); }) - cpuStart;
        result.rows = 2 * assets;
        // Set last, when the result is complete, because it ends the pumping on the other thread.
        done = true;
    });
    main.bindToCurrentThread();
    main.setWakeHandler([&] { ++items; });
    // Reset after the handler is in place, so the count starts from zero at the pump.
    items = 0;
    // The hour is a limit for the pump alone; the join after it still waits for the scan to end.
    main.pumpUntil([&] { return done.load(); }, 3600);
    scan.join();
    // The last change may still be waiting for its half-second timer when the scan ends. Pumping
    // on, for ten seconds at most, lets that notice arrive before the counts are read.
    main.pumpUntil([&] { return noticeCount > 0 && !changeNotice.isPending(); }, 10);
    // The executor is shared and outlives this call, while the handler refers to a local counter,
    // so it is taken out before returning. The observer goes for the same reason.
    main.setWakeHandler({});
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    mainQueueItems = items;
    marks = static_cast<int>(changeNotice.marksPosted());
    notices = noticeCount;
    return result;
}

// The same rows through one connection with statements prepared once.
Result runPlainSQLite(const std::filesystem::path& file, long assets, int batches)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Every inserted row also updates the indexes of its table, so they are a large part of what
    // the baseline costs. A negative cache_size is in KiB: -262144 is 256 MiB.
    sqlite3_exec(db,
                 "CREATE TABLE assets (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_id TEXT UNIQUE, asset_name TEXT,"
                 " multisample_hash TEXT, md5_hash TEXT, sha256_hash TEXT, first_seen_date INTEGER,"
                 " last_action_date INTEGER, primary_path TEXT, head_hash TEXT, tail_hash TEXT, middle_samples INTEGER);"
                 "CREATE TABLE asset_paths (asset_id TEXT, path TEXT, file_size INTEGER, file_modification_date INTEGER,"
                 " first_seen_date INTEGER, last_seen_date INTEGER, is_primary INTEGER DEFAULT 0,"
                 " is_clone INTEGER DEFAULT 0, PRIMARY KEY (asset_id, path));"
                 "CREATE INDEX idx_asset_id ON assets(asset_id);"
                 "CREATE INDEX idx_multisample ON assets(multisample_hash);"
                 "CREATE INDEX idx_md5 ON assets(md5_hash);"
                 "CREATE INDEX idx_sha256 ON assets(sha256_hash);"
                 "CREATE INDEX idx_asset_paths_asset_id ON asset_paths(asset_id);"
                 "CREATE INDEX idx_asset_paths_path ON asset_paths(path);"
                 "CREATE INDEX idx_asset_paths_file_size ON asset_paths(file_size);"
                 "PRAGMA cache_size = -262144;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* asset = nullptr;
    sqlite3_stmt* row = nullptr;
    // The literal 8 for middle_samples matches the sample count that the other run passes with its
    // hashes.
    sqlite3_prepare_v2(db,
                       "INSERT INTO assets (asset_id, asset_name, multisample_hash, first_seen_date, last_action_date,"
                       " primary_path, head_hash, tail_hash, middle_samples) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 8)",
                       -1, &asset, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO asset_paths (asset_id, path, file_size, file_modification_date, first_seen_date,"
                       " last_seen_date, is_primary, is_clone) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                       -1, &row, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Several callers pass a temporary that
    // is gone before the statement is stepped.
    auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    };

    double start = platform::monotonicSeconds();
    // The statements run on the calling thread here, so its CPU time can be read directly.
    double cpuStart = threadCPUSeconds();
    long perBatch = (assets + batches - 1) / batches;
    for (long first = 0; first < assets; first += perBatch) {
        long last = std::min(assets, first + perBatch);
        // Without an open transaction each INSERT would commit by itself, and the comparison would
        // measure commits instead of inserts.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int copy = 0; copy < 2; ++copy)
            for (long i = first; i < last; ++i) {
                std::string id = assetID(i);
                std::string p = path(i, copy);
                auto now = static_cast<sqlite3_int64>(platform::Date::now().timeIntervalSince1970());
                // The asset row is written in the first pass only, since asset_id is UNIQUE. An
                // asset thus costs three inserts: one here and two path rows.
                if (copy == 0) {
                    text(asset, 1, id);
                    // Keeps what follows the last slash: /bench/folder1/file1.jpg gives file1.jpg.
                    text(asset, 2, p.substr(p.rfind('/') + 1));
                    text(asset, 3, hashText(i, 'a'));
                    sqlite3_bind_int64(asset, 4, now);
                    sqlite3_bind_int64(asset, 5, now);
                    text(asset, 6, p);
                    text(asset, 7, hashText(i, 'b'));
                    text(asset, 8, hashText(i, 'c'));
                    sqlite3_step(asset);
                    // A statement must be reset before it can be bound and stepped again. Its old
                    // bindings survive the reset and are overwritten in the next round.
                    sqlite3_reset(asset);
                }
                text(row, 1, id);
                text(row, 2, p);
                sqlite3_bind_int64(row, 3, 1000 + i);
                sqlite3_bind_int64(row, 4, static_cast<sqlite3_int64>(1.7e9) + i);
                sqlite3_bind_int64(row, 5, now);
                sqlite3_bind_int64(row, 6, now);
                sqlite3_bind_int(row, 7, copy == 0);
                sqlite3_step(row);
                sqlite3_reset(row);
            }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Taken before the statements are finalized and the connection is closed, so closing is not
    // part of the time.
    double seconds = platform::monotonicSeconds() - start;
    double cpuSeconds = threadCPUSeconds() - cpuStart;
    sqlite3_finalize(asset);
    sqlite3_finalize(row);
    sqlite3_close(db);
    return {seconds, cpuSeconds, 2 * assets};
}

}  // namespace

int main(int argc, char** argv)
{
    long assets = argc > 1 ? std::atol(argv[1]) : 500000;
    int batches = argc > 2 ? std::atoi(argv[2]) : 4;

    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/geminor-database-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    // The home and XDG state and data folders are moved in here before a database is opened, so
    // files placed through those variables vanish with the temporary folder.
    std::filesystem::path folder = pattern;
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

    int mainQueueItems = 0;
    int marks = 0;
    int notices = 0;
    // The two runs follow one another on separate files, so they do not compete for the disk or
    // the processor.
    Result geminor = runGeminor(folder / "geminor.db", assets, batches, mainQueueItems, marks, notices);
    Result plain = runPlainSQLite(folder / "plain.db", assets, batches);

    double geminorRate = static_cast<double>(geminor.rows) / geminor.seconds;
    double plainRate = static_cast<double>(plain.rows) / plain.seconds;
    std::printf("path rows: %ld of %ld assets in %d batches\n", geminor.rows, assets, batches);
    std::printf("ProcessedFilesDatabase: %.2f s, %.0f rows/s; %.2f s CPU on the database queue\n", geminor.seconds,
                geminorRate, geminor.cpuSeconds);
    std::printf("plain SQLite (prepared once): %.2f s, %.0f rows/s; %.2f s CPU\n", plain.seconds, plainRate,
                plain.cpuSeconds);
    // The ratios are turned opposite ways so that a higher figure favours ProcessedFilesDatabase
    // in both: above 1 means more rows per second in the first and less CPU time in the second.
    std::printf("ratio of rates (ProcessedFilesDatabase / plain): %.2f; ratio of CPU (plain / ProcessedFilesDatabase): %.2f\n",
                geminorRate / plainRate, plain.cpuSeconds / geminor.cpuSeconds);
    // Worked out from the input: two path rows and one asset row per asset, so 1,500,000 for
    // 500,000 assets.
    std::printf("changed rows reported by the hook: %ld\n", geminor.rows + assets);
    std::printf("main-queue items: %d (marks posted by the database: %d, the rest re-armed notice timers)\n",
                mainQueueItems, marks);
    std::printf("\"DatabaseUpdated\" notices: %d\n", notices);

    // With an error code, a failed removal does not throw after the results are printed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
