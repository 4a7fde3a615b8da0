/*
 * Exercises how the model stores its source folders in the user defaults, restores them and
 * reconnects them later. Restoring returns whether the stored folders could be identified, which
 * is not the same as being available: a vanished folder with a known path still counts. The tests
 * write raw values under sourceFoldersKey, run the model and compare its folder list and its log
 * lines. That key lives in the shared standard defaults, so the fixture removes it before and
 * after each test.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "GeminorModelTestSupport.h"
#include "platform/Bookmark.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using nlohmann::json;

// A failure is recorded without ending the test, and empty bytes are returned so that the caller
// can go on.
std::vector<std::uint8_t> bookmarkOf(const std::string& path)
{
    std::string error;
    auto data = platform::Bookmark::create(path, error);
    EXPECT_TRUE(data) << error;
    return data.value_or(std::vector<std::uint8_t>{});
}

// The bytes of a bookmark of a folder that has gone since.
std::vector<std::uint8_t> bookmarkOfVanished(const std::filesystem::path& path)
{
    // The folder has to exist while its bookmark is made; it is removed afterwards, which works
    // because it is empty.
    std::filesystem::create_directories(path);
    auto data = bookmarkOf(path.string());
    std::filesystem::remove(path);
    return data;
}

// Removes the stored list before building the model, so that nothing left by an earlier test can
// reach it. On the way down the model has to be released before the base fixture is torn down.
class PersistenceFixture : public ModelFixture {
protected:
    void SetUp() override
    {
        defaults().remove(GeminorModel::sourceFoldersKey);
        model = makeModel();
    }
    void TearDown() override
    {
        defaults().remove(GeminorModel::sourceFoldersKey);
        EXPECT_TRUE(releasedOnceIdle(model));
        ModelFixture::TearDown();
    }
    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

    std::shared_ptr<GeminorModel> model;
};

}  // namespace

TEST_F(PersistenceFixture, RestoringTellsWhetherEveryStoredFolderWasIdentified)
{
    const auto present = (store.folder.path() / "Present").string();
    std::filesystem::create_directories(present);
    const auto vanished = (store.folder.path() / "Vanished").string();
    const auto vanishedBookmark = bookmarkOfVanished(vanished);
    const auto bookmark = [](const std::vector<std::uint8_t>& bytes) { return platform::UserDefaults::encodeData(bytes); };

    struct Case {
        const char* name;
        std::optional<json> stored;
        bool result;
        std::vector<std::pair<std::string, bool>> folders;  // path, available
        std::optional<std::pair<std::string, std::string>> logLine;  // level, message
    };
    // The result is false as soon as an entry cannot be tied to a path, and true for a vanished
    // folder whose path is known from the entry or from the bookmark itself. The bytes {1, 2, 3}
    // with no path beside them identify nothing, so that case gives false and an empty list.
    const std::vector<Case> cases = {
        {"no value", std::nullopt, true, {}, std::nullopt},
        {"an empty list", json::array(), true, {}, std::nullopt},
        {"not an array", json{{"path", present}}, false, {}, std::make_pair("ERROR", "Saved source folders are damaged \u2014 keeping all results this launch")},
        {"an element not a dictionary", json::array({json{{"path", present}}, "text"}), false, {},
         std::make_pair("ERROR", "Saved source folders are damaged \u2014 keeping all results this launch")},
        {"an entry without bookmark", json::array({json{{"path", present}}}), false, {},
         std::make_pair("ERROR", "Saved source folder has no bookmark \u2014 skipping it")},
        {"a folder that resolves", json::array({json{{"bookmark", bookmark(bookmarkOf(present))}, {"path", present}}}),
         true, {{present, true}}, std::make_pair("INFO", "Added source folder: " + present)},
        {"an unresolvable entry with its path",
         json::array({json{{"bookmark", bookmark(vanishedBookmark)}, {"path", vanished}}}), true, {{vanished, false}},
         std::make_pair("WARNING", "Source folder not connected: " + vanished +
                                       " \u2014 keeping its results until it reconnects or is removed")},
        {"the path only inside the bookmark", json::array({json{{"bookmark", bookmark(vanishedBookmark)}}}), true,
         {{vanished, false}}, std::nullopt},
        {"neither resolvable nor identifiable", json::array({json{{"bookmark", bookmark({1, 2, 3})}}}), false, {},
         std::make_pair("ERROR", "Saved source folder could not be resolved or identified \u2014 its results are "
                                 "kept this launch")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One model serves the whole table, so the folders of the previous case are cleared first.
        model->setSourceFolders({});
        if (c.stored)
            defaults().set(GeminorModel::sourceFoldersKey, *c.stored);
        else
            defaults().remove(GeminorModel::sourceFoldersKey);
        // Started after the stored value is in place, so the captured lines come from the restore
        // itself.
        LogCapture log;
        EXPECT_EQ(model->restoreSourceFolders(), c.result);
        EXPECT_FALSE(model->isRestoringFolders);
        std::vector<std::pair<std::string, bool>> folders;
        for (const auto& folder : model->sourceFolders().value())
            folders.emplace_back(folder.path, folder.isAvailable);
        EXPECT_EQ(folders, c.folders);
        if (c.logLine) {
            EXPECT_TRUE(log.has(c.logLine->first, c.logLine->second));
        }
        // A first launch with nothing stored has to be silent, not merely free of errors.
        if (c.stored == std::nullopt) {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST_F(PersistenceFixture, AnUnreadableDefaultsFileIsNotAnEmptyList)
{
    const auto file = defaults().file();
    std::filesystem::create_directories(file.parent_path());
    const bool existed = std::filesystem::exists(file);
    // The real contents are kept so that the file can be put back at the end; other tests read the
    // same defaults.
    const auto saved = existed ? geminor::testing::readFile(file.string()) : std::string();
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the reload reads it.
    std::ofstream(file, std::ios::trunc) << "{ this is not json";
    defaults().reload();
    LogCapture log;
    // An unreadable file yields no folders, just as an empty list does; the false result is what
    // tells the two apart.
    EXPECT_FALSE(model->restoreSourceFolders());
    EXPECT_TRUE(model->sourceFolders().value().empty());
    EXPECT_EQ(log.linesContaining("ERROR", "Saved source folders could not be read").size(), 1u);
    // A file that was not there before is removed rather than left empty. The reload after it
    // drops the unreadable state that the broken text caused.
    if (existed)
        std::ofstream(file, std::ios::trunc) << saved;
    else
        std::filesystem::remove(file);
    defaults().reload();
    EXPECT_FALSE(defaults().isUnreadable());
}

TEST_F(PersistenceFixture, HungBookmarksShareOneDeadline)
{
    std::vector<std::string> paths;
    auto list = json::array();
    for (const auto* name : {"One", "Two", "Three"}) {
        const auto path = (store.folder.path() / name).string();
        std::filesystem::create_directories(path);
        paths.push_back(path);
        list.push_back(json{{"bookmark", platform::UserDefaults::encodeData(bookmarkOf(path))}, {"path", path}});
    }
    defaults().set(GeminorModel::sourceFoldersKey, list);
    // Shared ownership, because a resolver call given up on at the deadline can still be reading
    // the flag after this test body has ended.
    auto release = std::make_shared<std::atomic<bool>>(false);
    model->bookmarkManager = BookmarkManager([release](const std::vector<std::uint8_t>&, std::string& error)
                                                 -> std::optional<platform::Bookmark::Resolved> {
        while (!release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = "gave up";
        return std::nullopt;
    });
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // True although nothing resolved, since each entry carries its path.
    EXPECT_TRUE(model->restoreSourceFolders());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Lets the hung resolver calls return; until then they keep looping in their threads.
    release->store(true);
    EXPECT_GE(took.count(), 1.9);
    EXPECT_LT(took.count(), 3.5);
    std::vector<std::string> restored;
    for (const auto& folder : model->sourceFolders().value()) {
        restored.push_back(folder.path);
        EXPECT_FALSE(folder.isAvailable);
    }
    // Equal vectors mean equal order too, so folders that time out together still come back as
    // they were stored.
    EXPECT_EQ(restored, paths);
    // In stored order, one line per folder.
    std::vector<std::string> warnings;
    for (const auto& line : log.messages("WARNING")) {
        if (line.starts_with("Source folder not connected: "))
            warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 3u);
    // The space after the path makes the match cover the whole path, not just the start of a
    // longer one.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(warnings[i].starts_with("Source folder not connected: " + paths[i] + " "));
    // The wait is shared, but the timeout is still reported once for each folder.
    EXPECT_EQ(log.linesContaining("WARNING", "Bookmark resolution timed out after 2.0s").size(), 3u);
}

TEST_F(PersistenceFixture, SavingKeepsFoldersWithBookmarksInOrderAndReconnectionMakesThemAvailable)
{
    auto window = makeModel(std::nullopt);
    const auto first = (store.folder.path() / "First").string();
    const auto later = (store.folder.path() / "Later").string();
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(later);
    const auto laterBookmark = bookmarkOf(later);
    window->addSourceFolder(first);
    auto folders = window->sourceFolders().value();
    // Placed between two folders that have bookmarks, so saving has to skip it and close the gap:
    // three folders in the model become two stored entries, with the last one at index 1. Being
    // marked available does not get it stored.
    folders.push_back(SourceFolder{"NOBOOKMARK", "/nowhere", std::nullopt, true});
    // The folder exists on disk but is marked unavailable, which is what makes it a candidate for
    // reconnecting below.
    folders.push_back(SourceFolder{"LATER", later, laterBookmark, false});
    window->setSourceFolders(folders);
    window->saveSourceFolders();
    const auto stored = defaults().object(GeminorModel::sourceFoldersKey);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0]["path"], first);
    EXPECT_EQ((*stored)[1]["path"], later);
    EXPECT_EQ(platform::UserDefaults::decodeData((*stored)[1]["bookmark"]), laterBookmark);

    LogCapture log;
    std::vector<SourceFolder> reconnected;
    bool ran = false;
    // The callback receives just the folders that came back, not the whole list. It writes to
    // locals by reference and is delivered through the main executor, so the test pumps that
    // executor until it has run.
    window->reconnectSourceFolders([&](std::vector<SourceFolder> found) {
        reconnected = std::move(found);
        ran = true;
    });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return ran; }, geminor::testing::kPatience));
    ASSERT_EQ(reconnected.size(), 1u);
    EXPECT_EQ(reconnected.front().id, "LATER");
    EXPECT_TRUE(window->sourceFolders().value().back().isAvailable);
    // Reconnecting changes the availability and leaves the stored bookmark bytes as they were.
    EXPECT_EQ(window->sourceFolders().value().back().bookmarkData, laterBookmark);
    EXPECT_TRUE(log.has("INFO", "Source folder reconnected: " + later));
    EXPECT_TRUE(releasedOnceIdle(window));
}

}  // namespace geminor::test
