/*
 * Checks that the model reports a failure when its database is locked, both when a source folder
 * is removed and when a scan saves its records. A second SQLite connection takes the lock for the
 * length of an inner block, and the model's work has to settle inside that block to meet it. The
 * row counts are read after the block, once the lock is gone.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "GeminorModelTestSupport.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;

// Another program holding the database in an exclusive transaction: every
// read and write of the model's connection meets SQLITE_BUSY.
class ExclusiveHold {
public:
    // The open flags do not include creation, so a missing file leaves held() false instead of
    // making a new database. Tests must check held() first, or they could pass through work that
    // was never blocked.
    explicit ExclusiveHold(const std::filesystem::path& file)
    {
        held_ = sqlite3_open_v2(file.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(connection_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ExclusiveHold()
    {
        // Ends the transaction without having written anything, so the file is as it was and the
        // model's connection can use it again.
        sqlite3_exec(connection_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(connection_);
    }
    // A copy would close the same connection a second time.
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    bool held() const { return held_; }

private:
    sqlite3* connection_ = nullptr;
    bool held_ = false;
};

// Writes three pairs of equal files, six in all: one0 and two0 have 3000 bytes, one1 and two1 have
// 3001, one2 and two2 have 3002. The seeds depend only on the index, so every folder written this
// way has the same contents.
void writeCopies(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
        const auto bytes = geminor::testing::seededBytes(3000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        geminor::testing::writeFile((folder / ("one" + std::to_string(i))).string(), bytes);
        geminor::testing::writeFile((folder / ("two" + std::to_string(i))).string(), bytes);
    }
}

// A short busy time-out, so each refused statement gives up at once.
class LockedDatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 1;
        model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), preferences);
    }
    void TearDown() override
    {
        // Background work has to end before the fixture's members are destroyed, because it may
        // still use the database. Pending main-thread calls run last, so none is left for the next
        // test.
        GeminorModel::waitUntilScanJobsEnded();
        EXPECT_TRUE(releasedOnceIdle(model));
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }
    std::string folder(const std::string& name)
    {
        const auto path = store.folder.path() / name;
        writeCopies(path);
        return path.string();
    }
    SourceFolder entry(const std::string& path) const
    {
        for (const auto& candidate : model->sourceFolders().value())
            if (candidate.path == path)
                return candidate;
        // Fails the test but still returns an empty entry, so the caller goes on running.
        ADD_FAILURE() << "no source folder " << path;
        return {};
    }

    // Declared before the model so that it is destroyed after it: the model is created on this
    // database.
    ModelDatabase store{100};
    std::shared_ptr<GeminorModel> model;
};

}  // namespace

TEST_F(LockedDatabaseFixture, APurgeThatCannotReadOrWriteSaysSoInsteadOfReportingSuccess)
{
    const auto keep = folder("Keep");
    const auto gone = folder("Gone");
    model->addSourceFolder(keep);
    model->addSourceFolder(gone);
    scanFolders({keep, gone}, *store.database, *model->scanCache);
    // Two folders of six files each.
    ASSERT_EQ(store.storedPathCount(), 12);

    LogCapture log;
    {
        ExclusiveHold hold(store.file());
        ASSERT_TRUE(hold.held());
        model->removeSourceFolder(entry(gone));
        // Waiting inside the block keeps the lock in place until the purge has been tried.
        ASSERT_TRUE(settleScans(*model));
    }
    EXPECT_TRUE(log.has("ERROR", "Removed source folder: " + gone + ", but its paths couldn't be purged from the database"));
    // The error line starts with the same words but goes on with a comma, so the opening bracket
    // singles out the success line.
    EXPECT_FALSE(log.contains("INFO", "Removed source folder: " + gone + " ("));
    ASSERT_TRUE(model->lastErrorMessage.value().has_value());
    EXPECT_EQ(*model->lastErrorMessage.value(),
              "\u201cGone\u201d was removed, but its files couldn't be removed from the database, so its duplicates "
              "may still be listed until Geminor is reopened. See the Activity log for details.");
    EXPECT_EQ(store.storedPathCount(), 12) << "nothing was purged";
}

TEST_F(LockedDatabaseFixture, AScanThatCannotSaveItsRecordsShowsTheDatabaseError)
{
    const auto photos = folder("Photos");
    model->addSourceFolder(photos);
    LogCapture log;
    {
        ExclusiveHold hold(store.file());
        ASSERT_TRUE(hold.held());
        // The files themselves stay readable; only saving what the scan finds is blocked.
        model->requestScan();
        ASSERT_TRUE(settleScans(*model));
    }
    ASSERT_TRUE(model->lastErrorMessage.value().has_value());
    const std::string& message = *model->lastErrorMessage.value();
    EXPECT_NE(message.find("couldn't be saved to the database (another program may have it open)."), std::string::npos)
        << message;
    // None of the six files left a row behind.
    EXPECT_EQ(store.storedPathCount(), 0);
}

}  // namespace geminor::test
