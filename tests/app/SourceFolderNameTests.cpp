// A source folder whose name is not UTF-8 (an old archive's Latin-1 name),
// added through the window's folder chooser and kept across a restart.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include "app/Views/FolderChooserDialog.h"
#include "app/Views/FolderSidebar.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/SettingsView.h"
#include "app/Views/SourceFoldersPopover.h"
#include "foundation/BookmarkManager.h"
#include "foundation/SettingsManager.h"
#include "platform/ControlCharacters.h"
#include "platform/JSONBytes.h"
#include "support/WaitUntil.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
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
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 1; }, geminor::testing::kPatience));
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

// The same, answered in the application's own folder chooser as a user
// answers it: the folder picked by its row. Two folders whose names differ
// only in a byte that is not UTF-8 each give their own.
class SourceFolderNamesInTheChooser : public SourceFolderNames {
protected:
    SourceFolderNamesInTheChooser() { desktopFileDialogs = true; }

    // The chooser open on screen, once it lists `folder`.
    app::FolderChooserDialog* chooserAt(const std::filesystem::path& folder)
    {
        app::FolderChooserDialog* found = nullptr;
        EXPECT_TRUE(waitFor([&] {
            for (auto* widget : QApplication::allWidgets()) {
                if (auto* dialog = qobject_cast<app::FolderChooserDialog*>(widget); dialog && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        }));
        if (found == nullptr)
            return nullptr;
        // Where the folder is, as the Up and Home buttons and a double click
        // would take the user; the choice below is the user's own.
        found->setDirectory(folder.string());
        EXPECT_TRUE(waitFor([&] { return found->isListed(); }));
        return found;
    }

    // The rows of the chooser, as shown, with the names they stand for.
    static std::vector<std::pair<QString, std::string>> rowsOf(app::FolderChooserDialog& chooser)
    {
        std::vector<std::pair<QString, std::string>> rows;
        for (int row = 0; row < chooser.list()->count(); ++row) {
            auto* item = chooser.list()->item(row);
            rows.emplace_back(item->text(),
                              item->data(app::FolderChooserDialog::nameBytesRole).toByteArray().toStdString());
        }
        return rows;
    }

    // Selects the row of `name` (its bytes) and clicks the accept button.
    static void pick(app::FolderChooserDialog& chooser, const std::string& name)
    {
        bool found = false;
        for (int row = 0; row < chooser.list()->count(); ++row) {
            auto* item = chooser.list()->item(row);
            if (item->data(app::FolderChooserDialog::nameBytesRole).toByteArray().toStdString() != name)
                continue;
            QTest::mouseClick(chooser.list()->viewport(), Qt::LeftButton, {},
                              chooser.list()->visualItemRect(item).center());
            found = true;
        }
        ASSERT_TRUE(found) << name;
        QTest::mouseClick(chooser.acceptButton(), Qt::LeftButton);
        settle();
    }

    // The row of `name` (its bytes), or none.
    static QListWidgetItem* rowNamed(app::FolderChooserDialog& chooser, const std::string& name)
    {
        for (int row = 0; row < chooser.list()->count(); ++row) {
            auto* item = chooser.list()->item(row);
            if (item->data(app::FolderChooserDialog::nameBytesRole).toByteArray().toStdString() == name)
                return item;
        }
        return nullptr;
    }

    // Settings, opened from the toolbar.
    app::SettingsView* openSettings()
    {
        view().toolbar()->settingsAction()->trigger();
        app::SettingsView* settings = nullptr;
        EXPECT_TRUE(waitFor([&] {
            settings = qobject_cast<app::SettingsView*>(view().openSheet("Settings"));
            return settings != nullptr && settings->isVisible();
        }));
        settle(50);
        return settings;
    }

    const std::string latin1 = "Caf\xE9 archive";
    const std::string otherLatin1 = "Caf\xE8 archive";
};

TEST_F(SourceFolderNamesInTheChooser, ALatin1FolderIsListedAndChosenByteForByteAsASource)
{
    for (const auto& name : {latin1, otherLatin1}) {
        // Over the smallest size a scan looks at.
        writeFile(tree.path() / name / "a/report.txt", std::string(200 * 1024, 'r'));
        writeFile(tree.path() / name / "b/report.txt", std::string(200 * 1024, 'r'));
    }
    view().toolbar()->foldersAction()->trigger();
    settle(100);
    auto* popover = view().sourceFoldersPopover();
    ASSERT_TRUE(popover->isVisible());
    QTest::mouseClick(popover->emptyState(), Qt::LeftButton, {}, QPoint(20, 20));
    auto* chooser = chooserAt(tree.path());
    ASSERT_NE(chooser, nullptr);

    // Every folder, shown as the window shows such names.
    std::vector<std::pair<QString, std::string>> expected;
    for (const auto& name : {latin1, otherLatin1, std::string("Backup"), std::string("Disk"), std::string("Docs"),
                             std::string("Library"), std::string("Old"), std::string("Photos")})
        expected.emplace_back(QString::fromStdString(platform::escapeControlCharacters(name)), name);
    auto rows = rowsOf(*chooser);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(rows, expected);

    pick(*chooser, latin1);
    const std::string folder = (tree.path() / latin1).string();
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, folder);

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 1; }, geminor::testing::kPatience));
    std::vector<std::string> copies;
    for (const auto& copy : model().filteredGroups.value().front()->paths)
        copies.push_back(copy.path);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{folder + "/a/report.txt", folder + "/b/report.txt"}));

    platform::UserDefaults::flushAll();
    platform::UserDefaults::standard().reload();
    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
    settle(50);
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, folder);
    EXPECT_TRUE(model().sourceFolders().value().front().isAvailable);
}

TEST_F(SourceFolderNamesInTheChooser, ALatin1FolderIsChosenByteForByteAsAnExclusion)
{
    for (const auto& name : {latin1, otherLatin1}) {
        std::filesystem::create_directories(tree.path() / name);
        std::filesystem::copy_file(tree.path() / "Docs/report.txt", tree.path() / name / "report.txt");
    }
    // The tree itself: the folder listed, no row selected.
    view().toolbar()->foldersAction()->trigger();
    settle(100);
    QTest::mouseClick(view().sourceFoldersPopover()->emptyState(), Qt::LeftButton, {}, QPoint(20, 20));
    auto* chooser = chooserAt(tree.path());
    ASSERT_NE(chooser, nullptr);
    QTest::mouseClick(chooser->acceptButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, tree.path().string());

    view().toolbar()->settingsAction()->trigger();
    app::SettingsView* settings = nullptr;
    ASSERT_TRUE(waitFor([&] {
        settings = qobject_cast<app::SettingsView*>(view().openSheet("Settings"));
        return settings != nullptr && settings->isVisible();
    }));
    settle(50);
    auto* add = settings->findChild<QPushButton*>(QStringLiteral("addFolderButton"));
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    chooser = chooserAt(tree.path());
    ASSERT_NE(chooser, nullptr);
    pick(*chooser, latin1);
    const std::string excluded = (tree.path() / latin1).string();
    EXPECT_EQ(SettingsManager::shared().settings.value().preferences.excludedDirectories.back(), excluded);
    // Listed in Settings as the window shows such names.
    std::vector<QString> listed;
    for (auto* label : settings->findChildren<QLabel*>(QStringLiteral("excludedDirectoryPath")))
        listed.push_back(label->property("path").toString());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), QString::fromStdString(platform::escapeControlCharacters(excluded)));
    settings->close();
    settle();

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));
    settle(100);
    std::vector<std::string> reports;
    for (const auto& copy : groupNamed("report.txt").paths)
        reports.push_back(copy.path);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{(tree.path() / otherLatin1 / "report.txt").string(),
                                                 (tree.path() / "Docs/report.txt").string(),
                                                 (tree.path() / "Old/report.txt").string()}))
        << "the excluded folder's copy is left out, its namesake's is not";

    platform::UserDefaults::flushAll();
    EXPECT_EQ(AppSettings::load().excludedDirectories.back(), excluded) << "read back from the file";
}

// Return and Enter on a row open it, as a double click does, and choose
// nothing: as a source and as an exclusion alike, the folder is chosen only
// by the chooser's own button, and then it is the row selected, or with
// none, the folder shown.
TEST_F(SourceFolderNamesInTheChooser, ReturnOpensARowAndOnlyTheButtonChooses)
{
    std::filesystem::create_directories(tree.path() / latin1 / "inner");
    std::filesystem::create_directories(tree.path() / "Docs" / "inner" / "deepest");

    struct Case {
        const char* what;
        std::function<void()> open;
        std::function<std::vector<std::string>()> chosen;
    };
    app::SettingsView* settings = nullptr;
    const Case cases[] = {
        {"a source folder",
         [&] { view().chooseSourceFolder(); },
         [&] {
             std::vector<std::string> paths;
             for (const auto& folder : model().sourceFolders().value())
                 paths.push_back(folder.path);
             return paths;
         }},
        {"an excluded folder",
         [&] {
             if (settings == nullptr)
                 settings = openSettings();
             ASSERT_NE(settings, nullptr);
             auto* add = settings->findChild<QPushButton*>(QStringLiteral("addFolderButton"));
             ASSERT_NE(add, nullptr);
             QTest::mouseClick(add, Qt::LeftButton);
         },
         [&] { return SettingsManager::shared().settings.value().preferences.excludedDirectories; }},
    };
    // Return opens a row, the button chooses the folder shown; Enter opens a
    // row, the button chooses the row selected.
    struct Key {
        Qt::Key key;
        std::string first;
        std::string chosen;
    };
    const Key keys[] = {
        {Qt::Key_Return, latin1, (tree.path() / latin1 / "inner").string()},
        {Qt::Key_Enter, "Docs", (tree.path() / "Docs" / "inner" / "deepest").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto expected = c.chosen();
        for (const auto& key : keys) {
            SCOPED_TRACE(key.first);
            c.open();
            auto* chooser = chooserAt(tree.path());
            ASSERT_NE(chooser, nullptr);
            QPointer<app::FolderChooserDialog> open = chooser;
            auto* row = rowNamed(*chooser, key.first);
            ASSERT_NE(row, nullptr);
            chooser->list()->setFocus();
            QTest::mouseClick(chooser->list()->viewport(), Qt::LeftButton, {},
                              chooser->list()->visualItemRect(row).center());
            QTest::keyClick(chooser->list(), key.key);
            settle();
            ASSERT_TRUE(open && open->isVisible()) << "the chooser stays open";
            EXPECT_EQ(chooser->directory(), (tree.path() / key.first).string());
            ASSERT_TRUE(waitFor([&] { return chooser->isListed(); }));
            EXPECT_EQ(c.chosen(), expected) << "nothing chosen";

            // Typed to, then the key: the row typed to opens.
            chooser->list()->setFocus();
            QTest::keyClicks(chooser->list(), QStringLiteral("inn"));
            ASSERT_NE(chooser->list()->currentItem(), nullptr);
            QTest::keyClick(chooser->list(), key.key);
            settle();
            ASSERT_TRUE(open && open->isVisible()) << "the chooser stays open";
            EXPECT_EQ(chooser->directory(), (tree.path() / key.first / "inner").string());
            ASSERT_TRUE(waitFor([&] { return chooser->isListed(); }));
            EXPECT_EQ(c.chosen(), expected) << "nothing chosen";

            if (auto* deepest = rowNamed(*chooser, "deepest"))
                QTest::mouseClick(chooser->list()->viewport(), Qt::LeftButton, {},
                                  chooser->list()->visualItemRect(deepest).center());
            QTest::mouseClick(chooser->acceptButton(), Qt::LeftButton);
            settle();
            EXPECT_FALSE(open && open->isVisible());
            expected.push_back(key.chosen);
            EXPECT_EQ(c.chosen(), expected);
        }
    }
    if (settings != nullptr) {
        settings->close();
        settle();
    }
}

// Two folders whose names differ only in a byte that is not text show apart
// wherever the window names them, with that byte as the logs write it: their
// rows in the chooser, the source folder list (name and path) and the
// sidebar. Each is still chosen and kept byte for byte.
TEST_F(SourceFolderNamesInTheChooser, NamesThatDifferOnlyInBytesThatAreNotTextShowApart)
{
    for (const auto& name : {latin1, otherLatin1}) {
        writeFile(tree.path() / name / "a/report.txt", std::string(200 * 1024, 'r'));
        writeFile(tree.path() / name / "b/report.txt", std::string(200 * 1024, 's'));
    }
    const std::map<std::string, QString> shown = {{latin1, QStringLiteral("Caf\\xE9 archive")},
                                                  {otherLatin1, QStringLiteral("Caf\\xE8 archive")}};
    view().toolbar()->foldersAction()->trigger();
    settle(100);
    QTest::mouseClick(view().sourceFoldersPopover()->emptyState(), Qt::LeftButton, {}, QPoint(20, 20));
    auto* chooser = chooserAt(tree.path());
    ASSERT_NE(chooser, nullptr);
    for (const auto& [name, text] : shown) {
        auto* row = rowNamed(*chooser, name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text(), text);
        EXPECT_EQ(row->toolTip(), QString::fromStdString(tree.path().string() + "/") + text);
    }
    save(composed(window(), {chooser}), "chooser-names-apart");
    pick(*chooser, latin1);
    view().chooseSourceFolder();
    chooser = chooserAt(tree.path());
    ASSERT_NE(chooser, nullptr);
    pick(*chooser, otherLatin1);
    ASSERT_EQ(model().sourceFolders().value().size(), 2u);
    std::set<std::string> stored;
    for (const auto& folder : model().sourceFolders().value())
        stored.insert(folder.path);
    EXPECT_EQ(stored, (std::set<std::string>{(tree.path() / latin1).string(), (tree.path() / otherLatin1).string()}));

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 2; }, geminor::testing::kPatience));
    settle(100);

    const std::set<QString> expected = {shown.at(latin1), shown.at(otherLatin1)};
    auto& sidebar = view().folderSidebar()->rows();
    std::set<QString> sidebarNames, sidebarTips;
    for (int row = 1; row < sidebar.rowCount(); ++row) {
        if (sidebar.index(row).data(app::FolderSidebarModel::depthRole).toLongLong() != 0)
            continue;
        sidebarNames.insert(sidebar.index(row).data(Qt::DisplayRole).toString());
        sidebarTips.insert(sidebar.index(row).data(Qt::ToolTipRole).toString());
    }
    EXPECT_EQ(sidebarNames, expected);
    EXPECT_EQ(sidebarTips.size(), 2u);
    for (const auto& tip : sidebarTips)
        EXPECT_TRUE(tip.contains(QStringLiteral("Caf\\xE"))) << tip.toStdString();

    view().toolbar()->foldersAction()->trigger();
    auto* popover = view().sourceFoldersPopover();
    ASSERT_TRUE(waitFor([&] {
        return popover->isVisible() && popover->rows().size() == 2 && popover->rows()[0]->probeSettled()
               && popover->rows()[1]->probeSettled();
    }));
    settle(100);
    std::set<QString> listNames;
    for (auto* label : view().sourceFoldersPopover()->findChildren<QLabel*>(QStringLiteral("sourceFolderName")))
        listNames.insert(label->text());
    EXPECT_EQ(listNames, expected);
    std::set<QString> segments;
    for (auto* segment : view().sourceFoldersPopover()->findChildren<QWidget*>(QStringLiteral("breadcrumbSegment")))
        for (auto* label : segment->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                segments.insert(label->text());
    for (const auto& name : expected)
        EXPECT_TRUE(segments.contains(name)) << name.toStdString();
    save(composed(window(), {view().sourceFoldersPopover()}), "source-rows-and-sidebar-names-apart");
}

}  // namespace
}  // namespace geminor::test
