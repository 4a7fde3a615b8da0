#pragma once

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"

namespace geminor::test {

// A database file in a temporary folder with its own change notice (short
// delay) on the main executor, which the test thread pumps.
class DatabaseFixture : public ::testing::Test {
protected:
    static constexpr double noticeDelay = 0.05;

    void SetUp() override
    {
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        noticeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            DatabaseUpdateDebouncer::notificationName, [this](const platform::Notification&) { ++notices; });
    }

    void TearDown() override
    {
        database.reset();
        platform::NotificationCenter::defaultCenter().removeObserver(noticeObserver_);
        platform::MainExecutor::shared().discardAll();
    }

    ProcessedFilesDatabase& open(int busyTimeoutMilliseconds = ProcessedFilesDatabase::defaultBusyTimeoutMilliseconds)
    {
        database = std::make_unique<ProcessedFilesDatabase>(databasePath, busyTimeoutMilliseconds, changeNotice);
        return *database;
    }

    // Starts the test over on a new, empty database file: for tables of
    // cases that each need one.
    void freshDatabase()
    {
        TearDown();
        std::filesystem::remove(databasePath);
        SetUp();
    }

    // Runs `work` on the database queue and waits for it.
    template <class F>
    auto onQueue(F&& work)
    {
        return database->databaseQueue().sync(std::forward<F>(work));
    }

    // Records a new asset with one path of `size` bytes, outside any batch.
    void insert(const std::string& assetID, const std::string& path, std::uint64_t size = 100,
                const ContentHashes& hashes = {})
    {
        onQueue([&] { database->insertAsset(path, std::nullopt, assetID, hashes, size, platform::Date(1000.0)); });
    }

    Connection connection() const { return Connection(databasePath); }

    TempFolder folder;
    std::filesystem::path databasePath = folder / "db" / "geminor.db";
    DatabaseUpdateDebouncer changeNotice{noticeDelay};
    std::unique_ptr<ProcessedFilesDatabase> database;
    int notices = 0;

private:
    platform::NotificationCenter::ObserverToken noticeObserver_ = 0;
};

}  // namespace geminor::test
