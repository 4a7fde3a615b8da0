/*
 * Runs Herdline imports end to end through GeminorModel and checks what the user was asked and
 * told, what the SQLite file holds and which preferences were stored. A test queues its scripted
 * answers, starts a model with launch(), runs import(), which waits for the work to end, and then
 * compares the results. Preferences are shared by the whole process, so the fixture clears its
 * keys around each test, and tests that use other roots remove those keys themselves. Further
 * tests interrupt an import by a lock, the stop command or an unwritable volume. When a scan
 * driver is built, imports also run in a separate process, which one test kills midway.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GeminorModelTestSupport.h"
#include "ScriptedPrompts.h"
#include "model/HerdlineImport.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using Style = UiPrompts::AlertStyle;

// The same visible name in two spellings with different bytes: a single code point for the
// accented letter, against a plain e followed by a combining accent.
const std::string nfc = "caf\u00e9.txt";
const std::string nfd = "cafe\u0301.txt";
// The preference under which the folder chosen for the two-sets fixture is remembered. It ends in
// the root path that the export names, so another root gets another key.
const std::string fixtureRootKey = "app.norvale.geminor.herdlineRoot.posix./mnt/herdline-test-pool/projects";

std::string fixture(const std::string& name)
{
    return std::string(GEMINOR_FIXTURES_DIR) + "/herdline/" + name;
}

// The paths a database file records, in order; none when it cannot be read.
// `immutable`: read as it lies on disk, without its journal (a volume mounted
// read-only, or a database a killed process left).
std::vector<std::string> pathsStoredIn(const std::string& file, bool immutable = false)
{
    sqlite3* connection = nullptr;
    std::vector<std::string> paths;
    // SQLite reads the immutable parameter only from a URI file name, which is why the name gets
    // its file: prefix and the open call its URI flag together.
    const auto name = immutable ? "file:" + file + "?immutable=1" : file;
    if (sqlite3_open_v2(name.c_str(), &connection, SQLITE_OPEN_READONLY | (immutable ? SQLITE_OPEN_URI : 0),
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        // A file without the table fails here, and the result is then empty, just as for a table
        // without rows.
        if (sqlite3_prepare_v2(connection, "SELECT path FROM asset_paths ORDER BY path;", -1, &statement, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    // Reached after a failed open too, since SQLite usually hands out a connection even then, and
    // it has to be closed. Closing a null one does nothing.
    sqlite3_close(connection);
    return paths;
}

// A `sqlite3` process holding the database in an exclusive transaction
// until it is ended.
class LockingProcess {
public:
    explicit LockingProcess(const std::string& database)
    {
        int input[2];
        int output[2];
        // On this early return locked_ is still false, so a caller that checks locked() sees the
        // failure.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe ends are close-on-exec, but the duplicates made as descriptors 0 and 1 are not.
        // The child thus keeps just its own input and output. If it also held the write end of its
        // input, closing stdin_ would never give it an end of input.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string program = "sqlite3";
        std::vector<char*> arguments{program.data(), const_cast<char*>(database.c_str()), nullptr};
        // posix_spawnp returns its error instead of setting errno, and the process id is
        // unspecified after a failure, so it is put back to -1 for the checks that follow.
        if (posix_spawnp(&child_, "sqlite3", &actions, nullptr, arguments.data(), environ) != 0)
            child_ = -1;
        // The parent then closes the child's two pipe ends. With output[1] still open here, the
        // read below would wait forever if the child ended without printing.
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        const std::string commands = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
        // The shell runs the SELECT after the BEGIN EXCLUSIVE, so waiting for its output keeps the
        // constructor from returning before the lock statement was run.
        locked_ = child_ > 0 && ::write(stdin_, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
        std::string seen;
        char buffer[64];
        // The word may arrive split over several reads, so the pieces are collected before
        // searching.
        while (locked_ && seen.find("locked") == std::string::npos) {
            const auto got = ::read(output[0], buffer, sizeof buffer);
            // End of output or a read error: the shell ended without printing the word, so no lock
            // is claimed.
            if (got <= 0) {
                locked_ = false;
                break;
            }
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(output[0]);
    }
    ~LockingProcess()
    {
        if (stdin_ >= 0)
            ::close(stdin_);  // end of input: the transaction is rolled back
        // The input must be closed before this wait, because the shell ends at the end of its
        // input. Once the wait returns, the process is gone and its lock with it.
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    bool locked() const { return locked_; }

private:
    // -1 means no process and no pipe, and the destructor then skips that part.
    pid_t child_ = -1;
    int stdin_ = -1;
    bool locked_ = false;
};

// Gives a test a local folder that matches the relative paths in the exports, scripted prompts and
// a model that can be started again on the same store. The prompts outlive a relaunch, so requests
// and alerts add up until a test clears them.
class HerdlineImportFlow : public ModelFixture {
protected:
    void SetUp() override
    {
        clearDefaults();
        std::filesystem::create_directories(local + "/docs");
        // Five bytes each, although the exports in these tests give a size of 204800 for them. The
        // imports are expected to succeed all the same, so the reported size is not held against
        // the file on disk.
        testing::writeFile(local + "/docs/a.txt", "12345");
        testing::writeFile(local + "/docs/b.txt", "12345");
        testing::writeFile(local + "/" + nfc, "abc");
    }
    void TearDown() override
    {
        // A test that never launches has no model. The check is an EXPECT so that the cleanup
        // below still runs when it fails.
        if (model) {
            EXPECT_TRUE(releasedOnceIdle(model));
        }
        clearDefaults();
        ModelFixture::TearDown();
    }
    // Covers the root key of the two-sets fixture only. A test that imports from another root
    // leaves that root's key behind unless it removes it.
    static void clearDefaults()
    {
        auto& defaults = platform::UserDefaults::standard();
        for (const auto& key : {fixtureRootKey, std::string(GeminorModel::isStaticImportKey),
                                std::string(GeminorModel::sourceFoldersKey)})
            defaults.remove(key);
    }

    // A model of the window (stored preferences), loaded as at launch.
    void launch()
    {
        model = makeModel(std::nullopt);
        model->uiPrompts = prompts;
        // A failed ASSERT in a helper returns from the helper, not from the test. After the wait,
        // the task runner is drained and then the main executor once more, so that callbacks
        // posted by the last tasks have run before a test looks at the model.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isLoadingResults.value(); }, geminor::testing::kPatience));
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }

    // Imports `file` and waits until the import and its publication ended.
    void import(const std::string& file)
    {
        model->importHerdlineExport(file);
        // Both flags must be down: the import flag alone doesn't cover the publication of the
        // results, during which the scanning flag may still be up.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isImportingHerdline.value() && !model->isScanning.value(); }, geminor::testing::kPatience));
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }

    // An export whose root is `root`, with the given sets as JSON text.
    std::string writeExport(const std::string& name, const std::string& root, const std::string& sets)
    {
        const auto file = (store.folder.path() / name).string();
        // The root is escaped by the JSON library, but `sets` is pasted as it is and must be valid
        // JSON. With an empty subpath and no filespace, the root alone decides the preference key.
        testing::writeFile(file, R"({"job_id": 5, "side": "source", "filesystem_root": {"kind": "posix", "subpath": "", "worker_mount": )" +
                                     nlohmann::json(root).dump() + R"(}, "sets": )" + sets + "}");
        return file;
    }

    // Takes the folders from the model in memory, not from the stored preference.
    std::vector<std::string> sourcePaths() const
    {
        std::vector<std::string> paths;
        for (const auto& folder : model->sourceFolders().value())
            paths.push_back(folder.path);
        return paths;
    }

    // The first column of the first row. A file that can't be opened, a bad statement or a missing
    // row gives -1, so such a failure can't pass for an expected count of 0.
    std::int64_t storedCount(const std::string& sql) const
    {
        sqlite3* connection = nullptr;
        std::int64_t value = -1;
        if (sqlite3_open_v2(store.file().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(connection);
        return value;
    }

    // `store` belongs to the base class and is therefore constructed before this initializer uses
    // it.
    std::string local = (store.folder.path() / "local").string();
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    std::shared_ptr<GeminorModel> model;
};

}  // namespace

TEST_F(HerdlineImportFlow, FixtureExportIsImportedAsAStaticSetWithTheOneCollapsedSetReported)
{
    launch();
    // Switched on beforehand so that the later check shows the import turning it off.
    model->isWatching.set(true);
    // Answers have to be queued before the import starts, since import() returns only when the
    // work has ended.
    prompts->folderAnswers.push_back(local);
    LogCapture log;
    import(fixture("two-sets.json"));

    ASSERT_EQ(prompts->folderRequests.size(), 1u);
    // A request is recorded as title, button and message, joined by bars.
    EXPECT_EQ(prompts->folderRequests[0],
              "Locate Local Folder|Use This Folder|\u201c/mnt/herdline-test-pool/projects\u201d isn\u2019t mounted here. "
              "Choose the local folder for path \u201c/mnt/herdline-test-pool/projects\u201d that corresponds to it "
              "\u2014 the duplicate file paths will be resolved under it.");
    const auto& groups = model->duplicateGroups().value();
    // The fixture has two sets, but one of them collapses to a single local file and is counted as
    // skipped in the log and the alert.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, "d41d8-204800");
    ASSERT_EQ(groups[0].paths.size(), 2u);
    EXPECT_EQ(groups[0].paths[0].path, local + "/docs/a.txt");
    EXPECT_TRUE(groups[0].paths[0].isPrimary);
    EXPECT_EQ(groups[0].paths[1].path, local + "/docs/b.txt");
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths;"), 2);
    // The import takes the sets from the export without hashing the files, so no hash column may
    // be filled, nor the verification hash checked next.
    EXPECT_EQ(storedCount("SELECT count(*) FROM assets WHERE multisample_hash IS NOT NULL OR md5_hash IS NOT NULL "
                          "OR sha256_hash IS NOT NULL OR head_hash IS NOT NULL OR tail_hash IS NOT NULL "
                          "OR middle_samples IS NOT NULL;"),
              0);
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths WHERE verify_hash IS NOT NULL;"), 0);
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths WHERE is_primary = 1 AND path = '" + local +
                          "/docs/a.txt';"),
              1);

    EXPECT_TRUE(model->isStaticImport().value());
    EXPECT_FALSE(model->isWatching.value());
    EXPECT_EQ(model->backgroundVerificationStarts, 0);
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{local});
    auto& defaults = platform::UserDefaults::standard();
    EXPECT_EQ(defaults.string(fixtureRootKey), local);
    EXPECT_EQ(defaults.boolean(GeminorModel::isStaticImportKey), true);
    EXPECT_TRUE(log.has("INFO", "Imported 1 Herdline duplicate sets (job 42, side=destination) from two-sets.json, root=" +
                                    local + ", 1 normalization artifacts skipped"));
    EXPECT_TRUE(log.has("INFO", "Import source folder set to " + local));
    ASSERT_EQ(prompts->alerts.size(), 1u);
    EXPECT_EQ(prompts->alerts[0].style, Style::informational);
    EXPECT_EQ(prompts->alerts[0].title, "Imported 1 duplicate set");
    // Just the start of the text is pinned; the explanation after the colon may change without
    // breaking this test.
    EXPECT_TRUE(prompts->alerts[0].text.starts_with("1 reported set was skipped: ")) << prompts->alerts[0].text;

    // A relaunch keeps the results static: watching stays off.
    ASSERT_TRUE(releasedOnceIdle(model));
    launch();
    EXPECT_TRUE(model->isStaticImport().value());
    EXPECT_FALSE(model->isWatching.value());
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{local});
}

TEST_F(HerdlineImportFlow, RootIsRememberedFoundOrAskedFor)
{
    launch();
    // No remembered root, and the export's own root exists: no question.
    const auto own = writeExport("own.json", local, R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])");
    // With a plain posix root, the key is the prefix followed by the path itself.
    const auto ownKey = std::string(HerdlineImport::posixKeyPrefix) + local;
    import(own);
    EXPECT_TRUE(prompts->folderRequests.empty());
    EXPECT_EQ(platform::UserDefaults::standard().string(ownKey), local);
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);

    // A remembered root whose sample is gone: asked again, the answer replaces it.
    platform::UserDefaults::standard().set(fixtureRootKey, (store.folder.path() / "gone").string());
    prompts->folderAnswers.push_back(local);
    import(fixture("two-sets.json"));
    EXPECT_EQ(prompts->folderRequests.size(), 1u);
    EXPECT_EQ(platform::UserDefaults::standard().string(fixtureRootKey), local);
    // Still one group and not two: the second import took the place of the first.
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
    // clearDefaults() doesn't know this key, because it depends on the temporary folder.
    platform::UserDefaults::standard().remove(ownKey);
}

TEST_F(HerdlineImportFlow, CancelledFolderChoiceChangesNothing)
{
    launch();
    // An earlier source folder gives the test something that would visibly be lost if a cancelled
    // import had already begun to reset.
    const auto before = (store.folder.path() / "before").string();
    std::filesystem::create_directories(before);
    model->addSourceFolder(before);
    // An answer without a value is the user closing the folder dialog.
    prompts->folderAnswers.push_back(std::nullopt);
    import(fixture("two-sets.json"));
    EXPECT_EQ(prompts->folderRequests.size(), 1u);
    EXPECT_TRUE(prompts->alerts.empty());
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{before});
    EXPECT_FALSE(model->isStaticImport().value());
    EXPECT_EQ(platform::UserDefaults::standard().string(fixtureRootKey), std::nullopt);

    // An empty filespace keys by path, but the question names the filespace.
    const auto file = (store.folder.path() / "filespace.json").string();
    testing::writeFile(file, R"({"job_id": 1, "side": "s", "filesystem_root": {"kind": "k", "filespace": "", "subpath": "p", "worker_mount": "/mnt/herdline-nowhere/"},
                                "sets": [{"hash": "h", "size": 1, "count": 2, "paths": ["a", "b"]}]})");
    prompts->folderAnswers.push_back(std::nullopt);
    import(file);
    // The list was not cleared, so this counts the question of the first import too. The path
    // shown joins the mount, with its trailing slash, and the subpath p into
    // /mnt/herdline-nowhere/p.
    ASSERT_EQ(prompts->folderRequests.size(), 2u);
    EXPECT_EQ(prompts->folderRequests[1],
              "Locate Local Folder|Use This Folder|\u201c/mnt/herdline-nowhere/p\u201d isn\u2019t mounted here. Choose the "
              "local folder for filespace \u201c\u201d that corresponds to it \u2014 the duplicate file paths will be "
              "resolved under it.");
    EXPECT_TRUE(prompts->alerts.empty());
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{before});
}

TEST_F(HerdlineImportFlow, ExportsThatGiveNoSetEndInTheirAlertAndRecordNothing)
{
    testing::writeFile(local + "/" + nfc, "abc");
    struct Case {
        const char* name;
        std::string file;
        Style style;
        std::string title;
        std::string text;
    };
    // The text shared by the rows whose sets leave fewer than two distinct local files.
    const std::string nothing = "The export had no resolvable local duplicate sets.";
    const std::vector<Case> cases{
        {"sets of one path", writeExport("ones.json", local, R"([{"hash": "h", "size": 1, "count": 1, "paths": ["docs/a.txt"]}])"),
         Style::informational, "Nothing to import", nothing},
        {"every set collapses",
         writeExport("collapse.json", local,
                     R"([{"hash": "h", "size": 1, "count": 2, "paths": ["caf\u00e9.txt", "cafe\u0301.txt"]}])"),
         Style::informational, "Nothing to import",
         nothing + " All 1 reported sets were object-storage-only duplicates (e.g. NFC/NFD name variants) that map "
                   "to a single local file."},
        {"no path at all", writeExport("nopaths.json", "/mnt/herdline-nowhere", R"([{"hash": "h", "size": 1, "count": 0, "paths": []}])"),
         Style::informational, "Nothing to import", nothing},
        {"every path escapes",
         writeExport("escape.json", local, R"([{"hash": "h", "size": 1, "count": 3, "paths": ["../x", "a/../../y", "/../../etc/passwd"]}])"),
         Style::informational, "Nothing to import", nothing},
        {"no root", fixture("root-null.json"), Style::warning, "No browsable filesystem in this export",
         "This job copies object storage to object storage, so there are no local files to resolve the duplicate "
         "sets against."},
        {"no sets", fixture("empty-filespace.json"), Style::informational, "No duplicate sets in this export",
         "Herdline reported no duplicate sets for this job side. (The file manifest may have been pruned after "
         "harvest.)"},
        {"undecodable", fixture("size-negative.json"), Style::warning, "Couldn't read Herdline export",
         "sets[1].size: expected a non-negative integer"},
        {"NUL in a path", fixture("nul-in-path.json"), Style::warning, "Couldn't read Herdline export",
         "sets[3].paths[0]: contains a NUL character"},
        // No file holds more than 2^63 - 1 bytes: a larger size is damage, not a set to store.
        {"a size beyond any file's",
         writeExport("huge.json", local,
                     R"([{"hash": "h", "size": 9223372036854775808, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])"),
         Style::warning, "Couldn't read Herdline export", "sets[0].size: outside the range of a signed 64-bit integer"},
    };
    launch();
    const auto before = (store.folder.path() / "before").string();
    std::filesystem::create_directories(before);
    model->addSourceFolder(before);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The prompts are shared by all rows, so without clearing, the counts below would include
        // earlier rows.
        prompts->alerts.clear();
        prompts->folderRequests.clear();
        LogCapture log;
        import(row.file);
        ASSERT_EQ(prompts->alerts.size(), 1u);
        EXPECT_EQ(prompts->alerts[0].style, row.style);
        EXPECT_EQ(prompts->alerts[0].title, row.title);
        EXPECT_EQ(prompts->alerts[0].text, row.text);
        EXPECT_TRUE(prompts->folderRequests.empty());
        EXPECT_EQ(sourcePaths(), std::vector<std::string>{before});
        // A count of 0 also proves that the query ran, as a failure would give -1.
        EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths;"), 0);
        EXPECT_FALSE(model->isStaticImport().value());
        // The root of the row without paths. Nothing could be tried under it, so it must not be
        // remembered.
        const std::string noPathKey = std::string(HerdlineImport::posixKeyPrefix) + "/mnt/herdline-nowhere";
        EXPECT_EQ(platform::UserDefaults::standard().string(noPathKey), std::nullopt);
    }
    // Several rows have `local` as their root and may leave its key in the shared preferences.
    platform::UserDefaults::standard().remove(std::string(HerdlineImport::posixKeyPrefix) + local);
}

TEST_F(HerdlineImportFlow, ImportIsRefusedWhileOtherWorkRunsOrTheSchemaIsBroken)
{
    launch();
    const std::string busy = "Wait until the current import, cleanup or folder action has finished, then try again.";
    // The flag is set by hand, so the refusal can be tested without a real cleanup running.
    model->isCleaningUp.set(true);
    EXPECT_FALSE(model->canImportHerdline());
    model->chooseHerdlineExport();
    model->importHerdlineExport(fixture("two-sets.json"));
    platform::MainExecutor::shared().runPending();
    EXPECT_TRUE(prompts->fileRequests.empty());
    // One alert from the menu's entry point and one from the direct import. No file dialog was
    // opened, so the menu refuses before it asks.
    ASSERT_EQ(prompts->alerts.size(), 2u);
    for (const auto& alert : prompts->alerts) {
        EXPECT_EQ(alert.title, "Couldn't import");
        EXPECT_EQ(alert.text, busy);
    }
    model->isCleaningUp.set(false);
    EXPECT_TRUE(model->canImportHerdline());

    // The menu's file choice: a cancelled one does nothing.
    prompts->alerts.clear();
    prompts->fileAnswers.push_back(std::nullopt);
    model->chooseHerdlineExport();
    platform::MainExecutor::shared().runPending();
    EXPECT_EQ(prompts->fileRequests,
              std::vector<std::string>{"Import Herdline Duplicate Set|Choose a duplicate-set JSON exported by Herdline.|JSON (*.json)"});
    EXPECT_TRUE(prompts->alerts.empty());
    EXPECT_FALSE(model->isImportingHerdline.value());
    // Ends the working model first, since the next part creates a second one on another database
    // with the same prompts.
    ASSERT_TRUE(releasedOnceIdle(model));

    // A database whose update failed: the file is not read.
    const auto oldFile = (store.folder.path() / "old.sqlite").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(oldFile.c_str(), &other), SQLITE_OK);
    // Builds tables with an older set of columns and then keeps a write transaction open. The
    // database class has to change this schema on opening and can't get the write lock, which
    // produces the schema error the test needs.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE assets (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_id TEXT UNIQUE, asset_name TEXT,"
                           " multisample_hash TEXT, md5_hash TEXT, sha256_hash TEXT, first_seen_date INTEGER,"
                           " last_action_date INTEGER, primary_path TEXT);"
                           "CREATE TABLE asset_paths (asset_id TEXT, path TEXT, file_size INTEGER,"
                           " file_modification_date INTEGER, first_seen_date INTEGER, last_seen_date INTEGER,"
                           " is_primary INTEGER DEFAULT 0, is_clone INTEGER DEFAULT 0, PRIMARY KEY (asset_id, path));"
                           "BEGIN IMMEDIATE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The second argument is the busy time-out, kept very short because the lock is held
    // throughout and waiting longer would not help.
    ProcessedFilesDatabase broken(oldFile, 20, store.notice);
    ASSERT_TRUE(broken.schemaError());
    auto brokenModel = GeminorModel::create(broken, std::make_shared<ScanCache>(), AppSettings::Preferences{});
    brokenModel->uiPrompts = prompts;
    brokenModel->importHerdlineExport(fixture("two-sets.json"));
    platform::MainExecutor::shared().runPending();
    ASSERT_EQ(prompts->alerts.size(), 1u);
    EXPECT_EQ(prompts->alerts[0].style, Style::warning);
    EXPECT_EQ(prompts->alerts[0].title, "Couldn't import");
    EXPECT_EQ(prompts->alerts[0].text, *broken.schemaError());
    EXPECT_FALSE(brokenModel->isImportingHerdline.value());
    // The model is released while `broken` still exists, and the lock is given back after that.
    EXPECT_TRUE(releasedOnceIdle(brokenModel));
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST_F(HerdlineImportFlow, FailedCommitRestoresThePreviousFolders)
{
    // A short busy time-out, so that the held lock fails the batch quickly.
    store.database.reset();
    store.database = std::make_unique<ProcessedFilesDatabase>(store.file(), 100, store.notice);
    launch();
    const auto before = (store.folder.path() / "before").string();
    std::filesystem::create_directories(before);
    model->addSourceFolder(before);
    model->isWatching.set(true);

    // The lock is taken once the reset made the fresh file, right before the write.
    std::unique_ptr<LockingProcess> holder;
    // The progress text serves as the signal for the right moment. An earlier lock would stop the
    // import before its write, and the test of `holder` keeps a repeated text from starting a
    // second process.
    const auto token = model->scanProgress.subscribe([&](const std::string& progress) {
        if (progress == "Importing Herdline duplicate sets\u2026" && !holder) {
            store.settleQueue();
            holder = std::make_unique<LockingProcess>(store.file().string());
        }
    });
    prompts->folderAnswers.push_back(local);
    LogCapture log;
    import(fixture("two-sets.json"));
    // The callback refers to local variables of this test, while the model lives on until
    // TearDown.
    model->scanProgress.unsubscribe(token);
    // Without this check, a lock that was never taken would show up merely as a puzzling
    // difference in the alerts below.
    ASSERT_TRUE(holder && holder->locked());

    EXPECT_TRUE(log.has("ERROR", "Herdline import: the database commit failed, nothing imported"));
    ASSERT_EQ(prompts->alerts.size(), 1u);
    EXPECT_EQ(prompts->alerts[0].style, Style::critical);
    EXPECT_EQ(prompts->alerts[0].title, "Import failed");
    EXPECT_EQ(prompts->alerts[0].text,
              "The duplicate sets couldn't be saved to the database (another program may have it open). Nothing was "
              "imported.");
    // The import had already replaced the folders by the time the commit failed, so this list must
    // have been put back.
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{before});
    EXPECT_FALSE(model->isStaticImport().value());
    // Watching was on before the import and is expected to be off after the failure.
    EXPECT_FALSE(model->isWatching.value());
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    // Releases the exclusive lock before the count; the reading connection has no busy time-out
    // and would fail at once, giving -1.
    holder.reset();
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths;"), 0);
    // The folders must be restored in the stored preference as well as in memory, or the next
    // launch would bring back the wrong ones.
    const auto stored = platform::UserDefaults::standard().object(GeminorModel::sourceFoldersKey);
    ASSERT_TRUE(stored && stored->size() == 1u);
    EXPECT_EQ((*stored)[0]["path"], before);
}

TEST_F(HerdlineImportFlow, ARootWithDotDotIsImportedAsTheFolderItNames)
{
    launch();
    // The export's root leads out and back in: it names `local` itself.
    const auto base = std::filesystem::path(local).filename().string();
    // If `local` is /t/local, the root reads /t/local/docs/../../local/./ and resolves step by
    // step to /t/local/docs, /t/local, /t and /t/local again.
    const auto file = writeExport("dotdot.json", local + "/docs/../../" + base + "/./",
                                  R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])");
    import(file);
    EXPECT_TRUE(prompts->folderRequests.empty());
    EXPECT_EQ(sourcePaths(), std::vector<std::string>{local});
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths;"), 2);
    // Counts paths that kept a dot segment or don't start with the folder and a slash, hence the +
    // 1. substr compares the folder literally, whereas LIKE would treat an underscore in its name
    // as a wildcard.
    EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths WHERE path LIKE '%/../%' OR path LIKE '%/./%' OR "
                          "substr(path, 1, " + std::to_string(local.size() + 1) + ") != '" + local + "/';"),
              0);
    // The root is remembered under its resolved path, not under the spelling in the export, so
    // both spellings share one key.
    EXPECT_EQ(platform::UserDefaults::standard().string(std::string(HerdlineImport::posixKeyPrefix) + local), local);
    platform::UserDefaults::standard().remove(std::string(HerdlineImport::posixKeyPrefix) + local);
}

TEST_F(HerdlineImportFlow, AnOversizedRootIsRefusedWithAShortText)
{
    launch();
    // The slash and 1 MiB of letters go far beyond the 4,096 bytes allowed, so decoding refuses
    // the file before any folder question.
    const auto file = writeExport("huge-root.json", "/" + std::string(1024 * 1024, 'm'),
                                  R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])");
    import(file);
    ASSERT_EQ(prompts->alerts.size(), 1u);
    EXPECT_EQ(prompts->alerts[0].title, "Couldn't read Herdline export");
    // The alert names the field and its limit but doesn't repeat the value, which would fill the
    // dialog.
    EXPECT_EQ(prompts->alerts[0].text, "filesystem_root.worker_mount: longer than 4096 bytes");
    EXPECT_TRUE(prompts->folderRequests.empty());
    EXPECT_FALSE(model->isScanning.value());
}

// The Stop command ends an import at each of its long steps, with nothing of
// it left behind: the folders, the database and the static flag as before.
TEST_F(HerdlineImportFlow, TheStopCommandEndsAnImportAtEachStep)
{
    launch();
    const auto before = (store.folder.path() / "before").string();
    std::filesystem::create_directories(before);
    model->addSourceFolder(before);
    const auto file = writeExport("stop.json", local,
                                  R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])");
    // The progress texts of the three steps, in the order in which an import shows them. A
    // reworded text would never match, and the check of `stopped` would then fail.
    for (const std::string step : {"Reading Herdline export\u2026", "Resolving Herdline duplicate sets\u2026",
                                   "Importing Herdline duplicate sets\u2026"}) {
        SCOPED_TRACE(step);
        prompts->alerts.clear();
        bool stopped = false;
        const auto token = model->scanProgress.subscribe([&](const std::string& progress) {
            // Asks for the stop once, from inside the notification, so the request arrives just as
            // the step is announced.
            if (progress == step && !stopped) {
                stopped = true;
                model->requestStop();
            }
        });
        LogCapture log;
        import(file);
        // The callback refers to `step` and `stopped`, which end with this round of the loop.
        model->scanProgress.unsubscribe(token);
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(log.has("INFO", "Herdline import stopped by the user"));
        EXPECT_TRUE(prompts->alerts.empty());
        EXPECT_EQ(sourcePaths(), std::vector<std::string>{before});
        EXPECT_FALSE(model->isStaticImport().value());
        EXPECT_FALSE(model->isScanning.value());
        // An empty progress text means that the stopped import also cleared its display.
        EXPECT_EQ(model->scanProgress.value(), "");
        EXPECT_TRUE(model->duplicateGroups().value().empty());
        // No import had finished before this loop, so an empty table is the earlier state that has
        // to be kept.
        EXPECT_EQ(storedCount("SELECT count(*) FROM asset_paths;"), 0);
    }
    // And an import after them runs whole.
    import(file);
    // The stop requests of the rounds before must not linger and end this import as well.
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
    platform::UserDefaults::standard().remove(std::string(HerdlineImport::posixKeyPrefix) + local);
}

// A database that can't take the sets stops the import at its start, before
// the file is read or a folder asked for, with the cause the scan names; the
// earlier results and source folders stay.
TEST_F(HerdlineImportFlow, AnImportIntoADatabaseThatCannotBeWrittenSaysWhyAtTheStart)
{
    struct Case {
        const char* name;
        bool readOnly;  // else full
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a read-only mount", true, "Read-only file system"},
        {"a full volume", false, "the disk is full"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A file system of 32 MiB, so that the test can fill it or make it read-only without
        // touching the real disk. Where it can't be mounted, the whole test is skipped.
        testing::LoopMount volume(testing::LoopMount::ext4(), 32LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const auto databaseFile = volume.path() + "/db/geminor.db";
        auto openDatabase = [&] {
            store.database = std::make_unique<ProcessedFilesDatabase>(databaseFile, 1000, store.notice);
        };
        // Reads without a journal, because a read-only or full volume may not let SQLite create
        // the files it would otherwise need.
        auto storedPaths = [&] { return pathsStoredIn(databaseFile, true); };

        // The earlier results, in a database on the volume.
        store.database.reset();
        openDatabase();
        launch();
        import(writeExport("earlier.json", local,
                           R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])"));
        ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
        ASSERT_TRUE(releasedOnceIdle(model));
        // Writes the preferences out, so that the state of the earlier import is on disk before
        // the next launch.
        platform::UserDefaults::flushAll();
        // The database must be closed before the remount, as Linux refuses to make a volume
        // read-only while a file on it is open for writing.
        store.database.reset();
        const std::vector<std::string> earlier{local + "/docs/a.txt", local + "/docs/b.txt"};
        ASSERT_EQ(storedPaths(), earlier);

        if (row.readOnly)
            ASSERT_EQ(testing::runProgram({"mount", "-o", "remount,ro", volume.path()}), 0);
        else
            testing::fillVolume(volume.path());
        // Opened again after the volume changed, so the new model meets the unwritable database
        // from its start.
        openDatabase();
        launch();
        prompts->alerts.clear();
        prompts->folderRequests.clear();
        // An answer is ready although no question is expected. If the import did ask, it would be
        // recorded in folderRequests and fail the check below.
        prompts->folderAnswers.push_back(local);
        import(fixture("two-sets.json"));

        EXPECT_TRUE(prompts->folderRequests.empty());
        ASSERT_EQ(prompts->alerts.size(), 1u);
        EXPECT_EQ(prompts->alerts[0].style, Style::warning);
        EXPECT_EQ(prompts->alerts[0].title, "Couldn't import");
        EXPECT_EQ(prompts->alerts[0].text, "Geminor can't write to its database at " + databaseFile + ": " + row.reason);
        EXPECT_EQ(sourcePaths(), std::vector<std::string>{local});
        // The group shown comes from the earlier import, which the new model loaded from the
        // unwritable database.
        EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
        ASSERT_TRUE(releasedOnceIdle(model));
        store.database.reset();
        // Compares the file itself after closing, so a change that the model doesn't show would be
        // found too.
        EXPECT_EQ(storedPaths(), earlier);
        // The answer was not used, and would otherwise be taken by a question in the next row.
        prompts->folderAnswers.clear();
        if (row.readOnly)
            testing::runProgram({"mount", "-o", "remount,rw", volume.path()});
    }
    store.database.reset();
    // The volume belongs to a single round of the loop, so the store goes back to a database in
    // its own folder.
    store.database = std::make_unique<ProcessedFilesDatabase>(store.file(), 5000, store.notice);
}

#ifdef GEMINOR_SCAN_DRIVER
// The import as the scan driver runs it, a process of its own.
TEST_F(HerdlineImportFlow, TheDriverImportsNormalisedPathsAndRefusesAnOversizedRoot)
{
    const auto base = std::filesystem::path(local).filename().string();
    const std::string sets = R"([{"hash": "h", "size": 204800, "count": 2, "paths": ["docs/a.txt", "docs/b.txt"]}])";
    const auto database = (store.folder.path() / "driver.sqlite").string();
    const auto home = (store.folder.path() / "driver-home").string();
    // Runs the driver to its end and returns its exit status and output. `extra` adds options such
    // as the folder that answers the question.
    auto run = [&](const std::string& file, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{GEMINOR_SCAN_DRIVER, "--database", database, "--home", home,
                                           "--import-herdline", file};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return testing::captureProgram(arguments);
    };
    struct Case {
        const char* name;
        std::string root;
        std::vector<std::string> extra;
        int status;
        std::string output;  // a line the driver prints
    };
    // The root /mnt/herdline-nowhere/../x must appear in the question as /mnt/x. The folder given
    // for it, local/docs/.., is resolved as well, since the stored paths are compared with plain
    // ones under `local`.
    const std::vector<Case> cases{
        {"a root with dot-dot", local + "/docs/../../" + base, {}, 0, "duplicate sets: 1\n"},
        {"a root elsewhere, located", "/mnt/herdline-nowhere/../x", {"--herdline-root", local + "/docs/.."}, 0,
         "question: \u201c/mnt/x\u201d isn\u2019t mounted here."},
        {"a root elsewhere, not located", "/mnt/herdline-nowhere", {}, 1, "duplicate sets: 0\n"},
        {"a 1 MiB root", "/" + std::string(1024 * 1024, 'm'), {}, 1,
         "alert: Couldn't read Herdline export: filesystem_root.worker_mount: longer than 4096 bytes\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Starting without a home or a database keeps a row from finding a root that an earlier
        // one remembered, or its sets.
        std::filesystem::remove_all(home);
        std::filesystem::remove(database);
        const auto result = run(writeExport("driver.json", row.root, sets), row.extra);
        // A failure message shows at most 2,000 characters, so a driver that did print the 1 MiB
        // root would not flood the test log.
        EXPECT_EQ(result.status, row.status) << result.output.substr(0, 2000);
        EXPECT_NE(result.output.find(row.output), std::string::npos) << result.output.substr(0, 2000);
        // 8 KiB is far less than the oversized root, so this fails if the driver repeats that root
        // in its output.
        EXPECT_LT(result.output.size(), 8u * 1024);
        // A failed import has no stored paths to compare.
        if (row.status != 0)
            continue;
        EXPECT_EQ(pathsStoredIn(database), (std::vector<std::string>{local + "/docs/a.txt", local + "/docs/b.txt"}));
    }
}

// An import killed at each step of its database write: until its sets were
// committed, the next start finds the earlier results and source folders as
// they were, and says so; once they were, it finds the import whole.
TEST_F(HerdlineImportFlow, AKilledImportLeavesTheEarlierResultsOrTheWholeImport)
{
    // The earlier results: an import of the fixture under `local`.
    launch();
    prompts->folderAnswers.push_back(local);
    import(fixture("two-sets.json"));
    ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
    auto storedPaths = [&] { return pathsStoredIn(store.file()); };
    const auto earlierPaths = storedPaths();
    ASSERT_EQ(earlierPaths, (std::vector<std::string>{local + "/docs/a.txt", local + "/docs/b.txt"}));
    // The driver is another process: it can see these preferences only after they were written to
    // disk, and the model here must no longer be using the database.
    ASSERT_TRUE(releasedOnceIdle(model));
    platform::UserDefaults::flushAll();

    // Another export, of enough sets that its write takes more than one step.
    const auto other = (store.folder.path() / "other").string();
    std::filesystem::create_directories(other + "/d");
    // The only file of the 1,200 that exists. The finished import is still expected to record all
    // of them, so a path without a file doesn't drop its set.
    testing::writeFile(other + "/d/f0a.txt", "12345");
    nlohmann::json sets = nlohmann::json::array();
    std::vector<std::string> importedPaths;
    for (int index = 0; index < 600; ++index) {
        const auto name = "d/f" + std::to_string(index);
        sets.push_back({{"hash", "h" + std::to_string(index)}, {"size", 204800}, {"count", 2},
                        {"paths", {name + "a.txt", name + "b.txt"}}});
        importedPaths.push_back(other + "/" + name + "a.txt");
        importedPaths.push_back(other + "/" + name + "b.txt");
    }
    // pathsStoredIn() sorts by path, which differs from the order of creation: as text, f10a.txt
    // comes before f1a.txt.
    std::sort(importedPaths.begin(), importedPaths.end());
    const auto file = writeExport("many.json", other, sets.dump());
    const std::string unfinished = "The last Herdline import didn\u2019t finish, so nothing of it was kept. Your earlier "
                                   "results and source folders are as they were.";
    // `step` is where the driver kills itself; the other members are what the next start must
    // find. An empty `notice` stands for no message.
    struct Case {
        const char* step;
        std::vector<std::string> paths;
        std::string folder;
        std::size_t sets;
        std::string notice;
    };
    // The order matters: the first two rows must leave the earlier results in place for the row
    // after them, while the last one replaces them for good.
    const std::vector<Case> cases{
        {"reset", earlierPaths, local, 1, unfinished},
        {"writing", earlierPaths, local, 1, unfinished},
        {"committed", importedPaths, other, 600, ""},
    };
    // The driver stores the preferences it runs with in the shared settings:
    // the later tests find the ones they had.
    auto& defaults = platform::UserDefaults::standard();
    const auto settingsBefore = defaults.object(AppSettings::userDefaultsKey);
    // The driver gets the home of this process, so both work on the same preferences. HOME must be
    // set, because a string can't be built from a null pointer.
    const std::string home = std::getenv("HOME");
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string("killed after ") + row.step);
        // Closes the file here before the driver opens it.
        store.database.reset();
        const auto killed = testing::captureProgram({GEMINOR_SCAN_DRIVER, "--database", store.file().string(), "--home",
                                                     home, "--import-herdline", file, "--herdline-root", other,
                                                     "--kill-after-step", row.step});
        // A killed process has no exit status of its own and is reported as -1. Another value
        // means that the driver ended by itself.
        EXPECT_EQ(killed.status, -1) << "the import never passed the step: " << killed.output;

        // The next start.
        platform::UserDefaults::standard().reload();
        store.database = std::make_unique<ProcessedFilesDatabase>(store.file(), 5000, store.notice);
        // Loading also deals with an unfinished import: the first two rows expect the earlier
        // state and the notice about it right after this call.
        launch();
        EXPECT_EQ(storedPaths(), row.paths);
        EXPECT_EQ(sourcePaths(), std::vector<std::string>{row.folder});
        // Looks at the stored list too, so a leftover entry that the model ignores would be
        // noticed.
        EXPECT_EQ(platform::UserDefaults::standard().object(GeminorModel::sourceFoldersKey)->size(), 1u);
        EXPECT_TRUE(model->isStaticImport().value());
        EXPECT_EQ(model->duplicateGroups().value().size(), row.sets);
        EXPECT_EQ(model->lastErrorMessage.value().value_or(""), row.notice);
        // Releases the model and writes its preferences out, so that the driver of the next row
        // starts from them.
        ASSERT_TRUE(releasedOnceIdle(model));
        platform::UserDefaults::flushAll();
    }
    defaults.remove(std::string(HerdlineImport::posixKeyPrefix) + other);
    // An absent value is restored by removing the key, since storing an empty one would not be the
    // same state.
    if (settingsBefore)
        defaults.set(AppSettings::userDefaultsKey, *settingsBefore);
    else
        defaults.remove(AppSettings::userDefaultsKey);
}
#endif

}  // namespace geminor::test
