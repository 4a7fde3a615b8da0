// A source folder whose name is not UTF-8 (an old archive's Latin-1 name),
// added through the window's folder chooser and kept across a restart.

#include "AppTestSupport.h"

#include "app/Views/FolderSidebar.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/SettingsView.h"
#include "app/Views/SourceFoldersPopover.h"
#include "foundation/BookmarkManager.h"
#include "foundation/SettingsManager.h"
#include "platform/JSONBytes.h"
#include "support/WaitUntil.h"

#include <QLabel>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace geminor::test {
namespace {

class SourceFolderNames : public WindowFixture {
protected:
    void SetUp() override
    {
        prescan = false;
        programsOwnModel = true;
        WindowFixture::SetUp();
    }

    // Adds the folder the chooser answers with, through the popover's empty state.
    void addThroughTheWindow(const QString& answer)
    {
        view().toolbar()->foldersAction()->trigger();
        settle(100);
        auto* popover = view().sourceFoldersPopover();
        ASSERT_TRUE(popover->isVisible());
        files->answer = answer;
        QTest::mouseClick(popover->emptyState(), Qt::LeftButton, {}, QPoint(20, 20));
        settle();
    }

    // Adds the folder the chooser answers with as an exclusion, through the
    // Settings sheet the toolbar opens.
    void excludeThroughTheWindow(const QString& answer)
    {
        view().toolbar()->settingsAction()->trigger();
        app::SettingsView* settings = nullptr;
        ASSERT_TRUE(waitFor([&] {
            settings = qobject_cast<app::SettingsView*>(view().openSheet("Settings"));
            return settings != nullptr && settings->isVisible();
        }));
        settle(50);
        auto* add = settings->findChild<QPushButton*>(QStringLiteral("addFolderButton"));
        ASSERT_NE(add, nullptr);
        files->answer = answer;
        QTest::mouseClick(add, Qt::LeftButton);
        settings->close();
        settle();
    }

    // The scan's exclusions are the stored preferences: the test's own are
    // taken back.
    void TearDown() override
    {
        SettingsManager::shared().updatePreferences(
            [this](AppSettings::Preferences& p) { p.excludedDirectories = storedExclusions; });
        (void)SettingsManager::shared().save();
        WindowFixture::TearDown();
    }

    std::vector<std::string> storedExclusions =
        SettingsManager::shared().settings.value().preferences.excludedDirectories;
};

// Qt reads the name with U+FFFD for the byte it cannot decode, as its file
// dialog shows it; the folder added is the one on the disk, byte for byte,
// and the stored list gives it back to the next start.
TEST_F(SourceFolderNames, ALatin1FolderIsAddedAsItIsNamedAndSurvivesARestart)
{
    const std::string folder = (tree.path() / "Caf\xE9 photos").string();
    std::filesystem::create_directories(folder);
    writeFile(std::filesystem::path(folder) / "a.jpg", std::string(4096, 'a'));

    addThroughTheWindow(QFile::decodeName(QByteArray::fromStdString(folder)));

    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, folder);
    EXPECT_TRUE(model().sourceFolders().value().front().bookmarkData);

    // Written to the defaults file and read back from it.
    platform::UserDefaults::flushAll();
    const auto file = platform::UserDefaults::standard().file();
    const auto stored = nlohmann::json::parse(std::ifstream(file), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << file;
    const auto& list = stored.at(GeminorModel::sourceFoldersKey);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(platform::pathFromJSON(list.at(0).at("path")), folder);
    platform::UserDefaults::standard().reload();

    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
    settle(50);
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, folder);
    EXPECT_TRUE(model().sourceFolders().value().front().isAvailable);
}

// A name of plain UTF-8 is stored as the plain string it always was, and a
// list written by an earlier version still restores.
TEST_F(SourceFolderNames, APlainNameIsStoredAsBeforeAndAnEarlierListStillRestores)
{
    const std::string folder = (tree.path() / "Café photos").string();
    std::filesystem::create_directories(folder);

    addThroughTheWindow(QString::fromStdString(folder));

    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, folder);
    platform::UserDefaults::flushAll();
    const auto stored = nlohmann::json::parse(std::ifstream(platform::UserDefaults::standard().file()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.at(GeminorModel::sourceFoldersKey).at(0).at("path"), folder);

    // As an earlier version wrote it: the folder, gone meanwhile, is kept
    // as not connected under the stored path.
    const std::string gone = (tree.path() / "Gone").string();
    std::filesystem::create_directories(gone);
    const auto bookmark = BookmarkManager().createBookmark(gone);
    ASSERT_TRUE(bookmark);
    std::filesystem::remove(gone);
    auto earlier = nlohmann::json::array();
    earlier.push_back({{"bookmark", platform::UserDefaults::encodeData(*bookmark)}, {"path", gone}});
    platform::UserDefaults::standard().set(GeminorModel::sourceFoldersKey, earlier);
    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, gone);
    EXPECT_FALSE(model().sourceFolders().value().front().isAvailable);
}

// An exclusion is chosen as a source folder is: the Latin-1 folder picked
// in Settings is stored byte for byte, survives the defaults file, and the
// next scan through the window leaves its files out.
TEST_F(SourceFolderNames, ALatin1FolderExcludedInSettingsIsLeftOutOfTheScan)
{
    const std::string archive = (tree.path() / "Caf\xE9 archive").string();
    std::filesystem::create_directories(archive);
    std::filesystem::copy_file(tree.path() / "Docs/report.txt", std::filesystem::path(archive) / "report.txt");
    std::filesystem::copy_file(tree.path() / "unique.txt", std::filesystem::path(archive) / "unique.txt");
    addThroughTheWindow(QString::fromStdString(tree.path().string()));
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);

    excludeThroughTheWindow(QFile::decodeName(QByteArray::fromStdString(archive)));

    const auto excluded = SettingsManager::shared().settings.value().preferences.excludedDirectories;
    ASSERT_FALSE(excluded.empty());
    EXPECT_EQ(excluded.back(), archive);
    platform::UserDefaults::flushAll();
    const auto stored = nlohmann::json::parse(std::ifstream(platform::UserDefaults::standard().file()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    const auto& list = stored.at(AppSettings::userDefaultsKey).at("preferences").at("excludedDirectories");
    ASSERT_FALSE(list.empty()) << list.dump();
    EXPECT_EQ(platform::pathFromJSON(list.back()), archive) << list.dump();
    EXPECT_EQ(AppSettings::load().excludedDirectories, excluded) << "read back from the file";

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));
    settle(100);
    for (const auto& group : model().filteredGroups.value()) {
        for (const auto& copy : group->paths)
            EXPECT_FALSE(copy.path.starts_with(archive + "/")) << copy.path;
    }
    EXPECT_EQ(groupNamed("report.txt").paths.size(), 2u);
}

// Two source folders of one name, added through the window and scanned from
// its Scan button: the sidebar and the source folder list show as much of
// their paths as tells them apart; a name of its own stays as it is.
TEST_F(SourceFolderNames, FoldersOfOneNameAreToldApartInTheSidebarAndTheFolderList)
{
    const auto first = tree.path() / "a" / "gmwalk";
    const auto second = tree.path() / "b" / "gmwalk";
    const auto third = tree.path() / "c" / "photos";
    for (const auto& folder : {first, second, third})
        writeFile(folder / "walk.bin", std::string(200 * 1024, 'w'));
    addThroughTheWindow(QString::fromStdString(first.string()));
    for (const auto& folder : {second, third}) {
        files->answer = QString::fromStdString(folder.string());
        view().chooseSourceFolder();
        settle();
    }
    ASSERT_EQ(model().sourceFolders().value().size(), 3u);

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 1; }, 60));
    settle(100);

    const std::vector<std::string> expected = {"a/gmwalk", "b/gmwalk", "photos"};
    auto& sidebar = view().folderSidebar()->rows();
    std::vector<std::string> sidebarNames;
    for (int row = 1; row < sidebar.rowCount(); ++row)
        sidebarNames.push_back(sidebar.index(row).data(Qt::DisplayRole).toString().toStdString());
    EXPECT_EQ(sidebarNames, expected);

    view().toolbar()->foldersAction()->trigger();
    settle(100);
    std::vector<std::string> listNames;
    for (auto* label : view().sourceFoldersPopover()->findChildren<QLabel*>(QStringLiteral("sourceFolderName")))
        listNames.push_back(label->text().toStdString());
    EXPECT_EQ(listNames, expected);
}

}  // namespace
}  // namespace geminor::test
