// Runs the whole-table queries and the purge's fast path over a generated
// database, and compares each with plain SQLite stepping the same statements
// (reading every column, keeping nothing), so the ratio is the cost of turning
// rows into results. The purge's fast path is compared with the pattern select
// that it saves.
//
//   database_queries_bench [paths]      (default 1,000,000)
//   database_queries_bench --generate <paths> <file>
//   database_queries_bench --run <operation> <file>
//
// Each operation runs in a process of its own; printed are its time, the growth
// of the peak resident set over the open database, the baseline's and the ratio.

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "../scan/DriverSupport.h"
#include "platform/Date.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ProcessedFilesDatabase.h"

using namespace geminor;
using geminor::bench::statusKiB;

namespace {

// Shared by the generator and the purges: passing all the folders leaves no path outside, and
// passing one fewer leaves the last folder's paths outside.
constexpr int sourceFolderCount = 4;

// The zero-padded upper-case index comes first, so ids sort as text in the order of i while it
// fits eight hex digits.
std::string assetID(long i)
{
    char text[64];
    std::snprintf(text, sizeof text, "%08lX-0000-4000-8000-%012lX", i, i * 7919);
    return text;
}

// The salt keeps the hash columns of one asset apart: i = 255 with 'm' gives m, 29 zeros and ff,
// 32 characters in all.
std::string hashText(long i, char salt)
{
    char text[40];
    std::snprintf(text, sizeof text, "%c%031lx", salt, i);
    return text;
}

// Folders repeat in turn, so asset 5 falls in /bench/source1.
std::string sourceFolder(long i) { return "/bench/source" + std::to_string(i % sourceFolderCount); }

// Seven assets in ten have one path, three have two: 1,000,000 paths make
// 700,000 assets, 300,000 of them duplicated.
void generate(const std::filesystem::path& file, long paths)
{
    // Only inserts, so the tables must exist already. Callers first open and close a
    // ProcessedFilesDatabase on the same file.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Without syncing, a power cut could damage the file, which matters little for generated data.
    // The BEGIN opens one transaction for all rows, closed by the COMMIT at the end.
    sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* asset = nullptr;
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO assets (asset_id, asset_name, multisample_hash, md5_hash, first_seen_date,"
                       " last_action_date, primary_path, head_hash, tail_hash, middle_samples)"
                       " VALUES (?, ?, ?, ?, 1700000000, 1700000000, ?, ?, ?, 8)",
                       -1, &asset, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO asset_paths (asset_id, path, file_size, file_modification_date, first_seen_date,"
                       " last_seen_date, is_primary, is_clone, verify_method, verify_hash, verify_size, verify_mtime)"
                       " VALUES (?, ?, ?, ?, 1700000000, 1700000000, ?, 0, ?, ?, ?, ?)",
                       -1, &row, nullptr);
    auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    };
    // Multiplied before dividing, to keep the fraction. The assets beyond a single path are
    // exactly what is missing to the total: 15 paths give 10 assets, 5 of them with two paths.
    const long assets = paths * 7 / 10;
    const long duplicated = paths - assets;
    for (long i = 0; i < assets; ++i) {
        // The duplicated assets are the first ones, so the index alone tells whether an asset has
        // a second path.
        const int copies = i < duplicated ? 2 : 1;
        const std::string id = assetID(i);
        const std::string name = "IMG_" + std::to_string(i) + ".jpg";
        std::string primary;
        for (int copy = 0; copy < copies; ++copy) {
            // A second copy goes to the next source folder: asset 3 has
            // /bench/source3/album3/IMG_3.jpg and /bench/source0/album3/copy of IMG_3.jpg.
            // Removing one source folder therefore takes single copies away from duplicated assets
            // too.
            const std::string path = sourceFolder(i + copy) + "/album" + std::to_string(i % 997) + "/" +
                                     (copy ? "copy of " : "") + name;
            // Kept for the asset row, which is written after the path rows.
            if (copy == 0)
                primary = path;
            text(row, 1, id);
            text(row, 2, path);
            sqlite3_bind_int64(row, 3, 100000 + i);
            sqlite3_bind_int64(row, 4, 1600000000 + i);
            sqlite3_bind_int(row, 5, copy == 0);
            // Half the duplicated assets have been verified.
            if (copies == 2 && i % 2 == 0) {
                text(row, 6, "sha256");
                // Two 32-character texts make 64, the length of a SHA-256 in hexadecimal.
                text(row, 7, hashText(i, 's') + hashText(i, 's'));
                sqlite3_bind_int64(row, 8, 100000 + i);
                sqlite3_bind_double(row, 9, 1600000000.5 + static_cast<double>(i));
            } else {
                // Bindings survive sqlite3_reset, so without these nulls a row would inherit the
                // verification of the last verified one.
                for (int column = 6; column <= 9; ++column)
                    sqlite3_bind_null(row, column);
            }
            sqlite3_step(row);
            sqlite3_reset(row);
        }
        text(asset, 1, id);
        text(asset, 2, name);
        text(asset, 3, hashText(i, 'm'));
        // One asset in three has an MD5. The others need the explicit null for the same reason as
        // the verification columns.
        if (i % 3 == 0)
            text(asset, 4, hashText(i, '5'));
        else
            sqlite3_bind_null(asset, 4);
        text(asset, 5, primary);
        text(asset, 6, hashText(i, 'h'));
        text(asset, 7, hashText(i, 't'));
        sqlite3_step(asset);
        sqlite3_reset(asset);
    }
    sqlite3_finalize(asset);
    sqlite3_finalize(row);
    // ANALYZE stores statistics that SQLite's planner uses to choose indexes. Both sides of each
    // comparison then read the same file with the same statistics.
    sqlite3_exec(db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Steps `sql` to the end reading every column as SQLite hands it over.
long stepAll(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts = {})
{
    sqlite3_stmt* statement = nullptr;
    // The message goes to stderr, which measure does not capture, so it shows on the terminal and
    // not in the outcome.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(db));
        return 0;
    }
    // SQLite numbers parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < texts.size(); ++i)
        sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    long bytes = 0;
    // Asking for the byte count makes SQLite produce each value, turning numbers into text; a NULL
    // adds 0. The loop ends at the first result that is not a row.
    while (sqlite3_step(statement) == SQLITE_ROW)
        for (int column = 0; column < sqlite3_column_count(statement); ++column)
            bytes += sqlite3_column_bytes(statement, column);
    sqlite3_finalize(statement);
    return bytes;
}

std::vector<std::string> sourceFolders(int count)
{
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i)
        folders.push_back(sourceFolder(i));
    return folders;
}

// One measurement in a process of its own, so that each peak is its own:
// prints "<seconds> <peak growth in KiB> <what it found>".
int runOne(const std::string& operation, const std::filesystem::path& file)
{
    DatabaseUpdateDebouncer changeNotice;
    // Both this database and the plain connection are open in every run, whichever operation is
    // chosen, so the memory reading taken before the operation includes both.
    ProcessedFilesDatabase database(file, ProcessedFilesDatabase::defaultBusyTimeoutMilliseconds, changeNotice);
    sqlite3* plain = nullptr;
    sqlite3_open_v2(file.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);

    // Building the table runs nothing; one entry is looked up and called below. The closures refer
    // to locals here and must not outlive this function.
    std::map<std::string, std::function<std::string()>> operations = {
        {"loadFullCache", [&] {
             // The cache is freed when the closure returns, yet still counts, because the memory
             // figure read afterwards is the process's peak.
             auto cache = database.loadFullCache();
             return std::to_string(cache.paths.size()) + " path rows, " + std::to_string(cache.assets.size()) +
                    " asset rows";
         }},
        {"loadFullCache-plain", [&] {
             stepAll(plain, "SELECT asset_id, path, file_size, file_modification_date, is_primary, is_clone"
                            " FROM asset_paths;");
             stepAll(plain, "SELECT asset_id, asset_name, multisample_hash, md5_hash, sha256_hash, primary_path,"
                            " head_hash, tail_hash, middle_samples FROM assets;");
             return std::string();
         }},
        {"duplicateRows", [&] { return std::to_string(database.duplicateRows().size()) + " duplicated assets"; }},
        {"duplicateRows-plain", [&] {
             stepAll(plain,
                     "SELECT a.asset_id, a.asset_name, a.primary_path, ap.path, ap.file_size, ap.is_primary,"
                     " ap.is_clone, ap.last_seen_date FROM assets a JOIN asset_paths ap ON a.asset_id = ap.asset_id"
                     " WHERE a.asset_id IN (SELECT asset_id FROM asset_paths GROUP BY asset_id HAVING COUNT(*) > 1)"
                     " ORDER BY a.asset_id, ap.is_primary DESC, ap.last_seen_date DESC;");
             return std::string();
         }},
        {"statistics", [&] {
             auto counts = database.statistics();
             return std::to_string(counts.assets) + " assets, " + std::to_string(counts.duplicateFiles) +
                    " duplicate files, " + std::to_string(counts.duplicateGroups) + " groups";
         }},
        {"statistics-plain", [&] {
             stepAll(plain, "SELECT COUNT(DISTINCT asset_id) FROM assets;");
             // Each asset adds its paths beyond the first: one with two paths adds 1. For
             // 1,000,000 generated paths both columns come to 300,000. COALESCE turns the NULL sum
             // of an empty set into 0.
             stepAll(plain, "SELECT COALESCE(SUM(path_count - 1), 0), COUNT(*) FROM (SELECT COUNT(*) as path_count"
                            " FROM asset_paths WHERE asset_id IN (SELECT asset_id FROM assets)"
                            " GROUP BY asset_id HAVING COUNT(*) > 1);");
             return std::string();
         }},
        {"purge", [&] {
             // Every generated path lies under one of these folders, so there is nothing to
             // remove. A missing result is printed as -1.
             auto purged = database.removePathsNotUnderDirectories(sourceFolders(sourceFolderCount));
             return std::to_string(purged.value_or(-1)) + " purged";
         }},
        {"purge-plain", [&] {
             std::vector<std::string> patterns;
             // One condition per folder, joined by AND, so a path is selected only when it lies
             // outside all of them.
             std::string sql = "SELECT path FROM asset_paths WHERE ";
             for (const auto& folder : sourceFolders(sourceFolderCount)) {
                 // Relies on the pattern being stored at the end of each round: the list is empty
                 // in the first round alone, so no AND precedes the first condition.
                 sql += patterns.empty() ? "" : " AND ";
                 sql += "path NOT LIKE ? || '%' ESCAPE '\\'";
                 // The closing slash keeps /bench/source1 from also covering a folder named
                 // /bench/source10.
                 patterns.push_back(folder + "/");
             }
             stepAll(plain, sql, patterns);
             return std::string();
         }},
        {"purge-one-folder-removed", [&] {
             // Leaves out source3. Of 1,000,000 generated paths 250,000 lie there: 175,000 first
             // copies and 75,000 second ones.
             auto purged = database.removePathsNotUnderDirectories(sourceFolders(sourceFolderCount - 1));
             return std::to_string(purged.value_or(-1)) + " purged";
         }},
    };
    auto found = operations.find(operation);
    // An unknown name prints nothing, so the parent is left with an empty measurement.
    if (found == operations.end())
        return 2;
    // Current memory before the operation, to be subtracted from the peak after it. VmHWM never
    // falls by itself, which is why each operation needs a fresh process.
    const long long before = statusKiB("VmRSS");
    const double start = platform::monotonicSeconds();
    std::string outcome = found->second();
    const double seconds = platform::monotonicSeconds() - start;
    // The parent parses this line, so the two numbers must stay first and in this order. The
    // outcome is last because it may hold spaces or be empty.
    std::printf("%.3f %lld %s\n", seconds, statusKiB("VmHWM") - before, outcome.c_str());
    sqlite3_close(plain);
    return 0;
}

// Stays all zero when the child could not be started or printed no readable line.
struct Measure {
    double seconds = 0;
    double peakMiB = 0;
    std::string outcome;
};

Measure measure(const char* self, const std::string& operation, const std::filesystem::path& file)
{
    Measure m;
    int output[2];
    if (::pipe(output) != 0)
        return m;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, so its printed line reaches the
    // parent. The read end is of no use to it and is closed.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string fileText = file.string();
    // The list must end with a null pointer. The strings it points to live until the spawn has
    // returned.
    char* arguments[] = {const_cast<char*>(self), const_cast<char*>("--run"), const_cast<char*>(operation.c_str()),
                         fileText.data(), nullptr};
    pid_t child = 0;
    // Passing on the environment gives the child the temporary home and XDG folders set in main.
    const bool started = posix_spawn(&child, self, &actions, nullptr, arguments, environ) == 0;
    // The parent's write end is closed next. Were it left open, the read loop would never see the
    // end of the output, even after the child had exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[512];
    // Zero means that the writing side is closed. An interrupted read is tried again, and the pipe
    // is emptied before waiting, so the child cannot block on a full one.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    if (!started)
        return m;
    int status = 0;
    // Collects the child so that it does not stay a zombie; a wait broken by a signal is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    long peakKiB = 0;
    int used = 0;
    // %n stores how much was consumed and is not counted in the result, hence two and not three.
    // "0.512 2048 7 purged" gives 0.512 s, 2 MiB and the outcome "7 purged".
    if (std::sscanf(text.c_str(), "%lf %ld %n", &m.seconds, &peakKiB, &used) >= 2) {
        m.peakMiB = static_cast<double>(peakKiB) / 1024.0;
        m.outcome = text.substr(static_cast<std::size_t>(used));
        while (!m.outcome.empty() && m.outcome.back() == '\n')
            m.outcome.pop_back();
    }
    return m;
}

// The ratio is our time over the baseline's, so 1.2 s against 0.8 s prints 1.50 and lower is
// better.
void report(const char* name, const Measure& ours, const Measure& baseline, const char* baselineName)
{
    std::printf("%-36s %7.3f s  peak +%6.1f MiB | %-27s %7.3f s  peak +%5.1f MiB | ratio %5.2f | %s\n", name,
                ours.seconds, ours.peakMiB, baselineName, baseline.seconds, baseline.peakMiB,
                ours.seconds / baseline.seconds, ours.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // Checked before anything is created: this is how measure starts the program again as a child,
    // and that child must not generate a database itself.
    if (argc == 4 && std::string(argv[1]) == "--run")
        return runOne(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--generate") {  // keeps the file, for profiling one run
        {
            // The inner scope closes this database, which lays out the tables, before the
            // generator opens the file on its own connection.
            DatabaseUpdateDebouncer changeNotice;
            ProcessedFilesDatabase schema(argv[3], ProcessedFilesDatabase::defaultBusyTimeoutMilliseconds, changeNotice);
        }
        generate(argv[3], std::atol(argv[2]));
        return 0;
    }

    const long paths = argc > 1 ? std::atol(argv[1]) : 1000000;
    char pattern[] = "/tmp/geminor-queries-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::filesystem::path folder = pattern;
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    const std::filesystem::path file = folder / "geminor.db";

    {
        DatabaseUpdateDebouncer changeNotice;
        ProcessedFilesDatabase schema(file, ProcessedFilesDatabase::defaultBusyTimeoutMilliseconds, changeNotice);
    }
    const double start = platform::monotonicSeconds();
    generate(file, paths);
    std::printf("generated %ld paths in %.1f s (%.0f MiB file)\n", paths, platform::monotonicSeconds() - start,
                static_cast<double>(std::filesystem::file_size(file)) / (1 << 20));
    {
        // Bring the file into the system's page cache for every run alike.
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        stepAll(db, "SELECT * FROM asset_paths;");
        stepAll(db, "SELECT * FROM assets;");
        sqlite3_close(db);
    }

    // The resolved path starts the same program again however this one was launched, even by a
    // relative name or through PATH.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // These names, alone and with "-plain" added, must be keys of the table in runOne.
    for (const char* operation : {"loadFullCache", "duplicateRows", "statistics"}) {
        Measure ours = measure(exe.c_str(), operation, file);
        Measure plain = measure(exe.c_str(), std::string(operation) + "-plain", file);
        report(operation, ours, plain, "plain step, same SQL");
    }
    // C++ does not fix which of the two measurements runs first, so neither may depend on the
    // other.
    report("purge, nothing outside (fast path)", measure(exe.c_str(), "purge", file),
           measure(exe.c_str(), "purge-plain", file), "the pattern select it saves");
    // For scale: the full check and the deletes after a source folder was removed.
    Measure slow = measure(exe.c_str(), "purge-one-folder-removed", file);
    // Printed without a baseline. This operation comes last because it is the one given paths to
    // remove, and the earlier ones need the full database.
    std::printf("%-36s %7.3f s  peak +%6.1f MiB | %s\n", "purge, one folder of four removed", slow.seconds,
                slow.peakMiB, slow.outcome.c_str());

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
