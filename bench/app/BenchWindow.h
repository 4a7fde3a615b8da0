#pragma once
// The main window the window benchmarks measure: over the given database,
// with a model that keeps files of every size, and the tree to scan added as
// its source folder. Returns the window's content view.

#include <filesystem>
#include <memory>
#include <string>

#include "app/ContentView.h"
#include "app/WindowManager.h"
#include "model/GeminorModel.h"
#include "scan/database/ScanCache.h"

namespace geminor::bench {

inline app::ContentView& showWindowOver(ProcessedFilesDatabase& database, const std::string& root)
{
    auto& windows = app::WindowManager::shared();
    windows.makeServices = [&database] {
        app::ContentView::Services services;
        services.database = &database;
        services.makeModel = [](ProcessedFilesDatabase& db) {
            AppSettings::Preferences preferences;
            preferences.minimumFileSize = 0;
            return GeminorModel::create(db, std::make_shared<ScanCache>(), preferences);
        };
        return services;
    };
    windows.showMainWindow();
    auto& view = *windows.contentView();
    view.model().addSourceFolder(root);
    return view;
}

// Removes a benchmark's database file with its write-ahead log and index.
inline void removeDatabaseFiles(const std::filesystem::path& file)
{
    for (const auto& suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix);
}

}  // namespace geminor::bench
