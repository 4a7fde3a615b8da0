#pragma once

// A main window over a real database filled by a real scan of a small tree,
// and presenters that record what the window asks and answer as scripted.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>

#include <any>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppMenus.h"
#include "app/ContentView.h"
#include "app/MenuActionBridge.h"
#include "app/Presenters.h"
#include "app/WindowManager.h"
#include "model/GeminorModel.h"
#include "model/ModelTestSupport.h"
#include "model/TaskRunner.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {

// Counts the posts of one notification and keeps the last object.
struct Posts {
    explicit Posts(const std::string& name)
        : token(platform::NotificationCenter::defaultCenter().addObserver(name, [this](const platform::Notification& n) {
              ++count;
              if (const bool* value = std::any_cast<bool>(&n.object))
                  last = *value;
          }))
    {
    }
    ~Posts() { platform::NotificationCenter::defaultCenter().removeObserver(token); }

    platform::NotificationCenter::ObserverToken token;
    int count = 0;
    std::optional<bool> last;
};

// Runs the event loop (and with it the main executor) until `done` or the
// time-out. Events are processed at least once after the deadline too, so a
// process that a loaded machine left waiting for a CPU past the deadline
// still delivers what was posted before it.
inline bool waitFor(const std::function<bool()>& done, double seconds = geminor::testing::kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        const bool late = std::chrono::steady_clock::now() > deadline;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (late)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the event loop for `milliseconds` and at least a few rounds, so that
// work posted by work posted before (a model notice that schedules a view's
// sync) is done however long a loaded machine keeps the process waiting.
inline void settle(int milliseconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (int round = 0; round < 5 || std::chrono::steady_clock::now() < end; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Records every alert; answers with the next scripted button, or keeps the
// answer for the test to give later.
class ScriptedAlerts final : public app::AlertPresenter {
public:
    void present(const app::Alert& alert, std::function<void(int)> answer) override
    {
        shown.push_back(alert);
        if (!answers.empty()) {
            const int button = answers.front();
            answers.pop_front();
            answer(button);
        } else {
            pending = std::move(answer);
        }
    }

    std::vector<app::Alert> shown;
    std::deque<int> answers;
    std::function<void(int)> pending;
};

// Records every file and folder question; answers with the scripted path
// (none: cancelled).
class ScriptedFiles final : public app::FileChooser {
public:
    struct Question {
        QString title;
        QString acceptLabel;
        QString message;
    };
    void chooseFile(const QString& title, const QString& message, const QStringList&,
                    std::function<void(std::optional<QString>)> chosen) override
    {
        asked.push_back({title, {}, message});
        chosen(answer);
    }
    void chooseFolder(const QString& title, const QString& acceptLabel, const QString& message,
                      std::function<void(std::optional<QString>)> chosen) override
    {
        asked.push_back({title, acceptLabel, message});
        chosen(answer);
    }
    void chooseSaveFile(const QString& title, const QString& proposedName, const QString& nameFilter,
                        const QString& suffix, bool, std::function<void(std::optional<QString>)> chosen) override
    {
        saveQuestions.push_back(title + "|" + proposedName + "|" + nameFilter + "|" + suffix);
        asked.push_back({title, {}, {}});
        proposedNames.push_back(proposedName);
        chosen(answer);
    }
    std::vector<Question> asked;
    std::vector<QString> saveQuestions;  // "title|proposed name|filter|suffix"
    std::vector<QString> proposedNames;
    std::optional<QString> answer;
};

class RecordingRevealer final : public app::FileRevealer {
public:
    void reveal(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

class RecordingUrls final : public app::UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The fixture tree: three sets (a photo in four places, two of them inside a
// photo library, so that one library copy is never the primary; a document
// twice; a large binary twice) and one unique file.
inline void makeFixtureTree(const std::filesystem::path& root)
{
    const std::string photo(300 * 1024, 'p');
    const std::string document(200 * 1024, 'd');
    std::string binary(900 * 1024, 'b');
    binary[17] = 'x';
    writeFile(root / "Photos/beach.jpg", photo);
    writeFile(root / "Backup/beach copy.jpg", photo);
    writeFile(root / "Library/x.photoslibrary/originals/beach.jpg", photo);
    writeFile(root / "Library/x.photoslibrary/edited/beach.jpg", photo);
    writeFile(root / "Docs/report.txt", document);
    writeFile(root / "Old/report.txt", document);
    writeFile(root / "Disk/image.bin", binary);
    writeFile(root / "Backup/image.bin", binary);
    writeFile(root / "unique.txt", std::string(5000, 'u'));
}

// The application's window over a scanned fixture tree.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app::MenuActionBridge::shared().resetForTesting();
        app::WindowManager::shared().resetForTesting();
        // The window remembers its place and panels in the shared home: each
        // test starts from the first start's window.
        platform::UserDefaults::standard().remove(app::WindowManager::windowFrameKey);
        platform::UserDefaults::standard().remove(app::ContentView::showPreviewPanelKey);
        makeFixtureTree(tree.path());
        if (prescan) {
            ScanCache cache;
            scanFolder(tree.path().string(), *store.database, cache);
        }
        store.letTheScanNoticePass();
        auto& windows = app::WindowManager::shared();
        windows.makeServices = [this] {
            app::ContentView::Services services;
            services.presenters.alerts = alerts;
            services.presenters.revealer = revealer;
            services.presenters.urls = urls;
            if (desktopHandoff) {
                // The program's own, telling of failures through the scripted alerts.
                auto desktop = app::Presenters::desktop([] { return app::WindowManager::shared().mainWindow(); }, alerts);
                services.presenters.revealer = desktop.revealer;
                services.presenters.urls = desktop.urls;
            }
            windowUrls = services.presenters.urls;
            if (desktopFileDialogs)
                services.presenters.files =
                    app::Presenters::desktop([] { return app::WindowManager::shared().mainWindow(); }).files;
            else
                services.presenters.files = files;
            services.database = store.database.get();
            services.now = [this] { return clock ? *clock : platform::Date::now(); };
            // The tree is the source folder; the launch load keeps what lies in it.
            services.makeModel = [this](ProcessedFilesDatabase& database) {
                // The program's own model: stored preferences, its source
                // folders restored from the stored list at its start.
                if (programsOwnModel)
                    return GeminorModel::create(database, std::make_shared<ScanCache>(), std::nullopt);
                auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), modelPreferences);
                model->sourceRootPaths = {tree.path().string()};
                model->loadAtLaunch(true, {});
                return model;
            };
            // What would reach the file manager's ShowFolders.
            if (!desktopHandoff)
                services.showFolders = [this](std::vector<std::string> folders) { shownFolders.push_back(std::move(folders)); };
            if (realCleanups) {
                if (adjustServices)
                    adjustServices(services);
                return services;
            }
            services.batchCleanup.summarize = [this](std::function<void(app::CleanupSummary)> done) {
                ++cleanupSummaries;
                done({});
            };
            services.batchCleanup.refusalText = [this](const app::CleanupSummary&) { return cleanupRefusal; };
            services.batchCleanup.hasFilesToProcess = [this](const app::CleanupSummary&) { return cleanupHasFiles; };
            services.batchCleanup.perform = [this](AppSettings::CleanupMode mode, const app::CleanupSummary&) {
                performedCleanups.push_back(mode);
            };
            services.cleanGroup = [this](const DuplicateGroup& group, std::optional<AppSettings::CleanupMode> mode) {
                cleanedGroups.push_back(group);
                quickCleanModes.push_back(mode);
            };
            services.cleanPath = [this](const std::string& path, const std::string& primaryPath,
                                        std::optional<AppSettings::CleanupMode> mode) {
                cleanedPaths.emplace_back(path, primaryPath);
                quickCleanModes.push_back(mode);
            };
            return services;
        };
        windows.installMenus = [this](QMainWindow& window) {
            app::MenuCommands commands;
            commands.quit = [this] { ++quitRequests; };
            commands.copy = [] { app::WindowManager::shared().copy(); };
            commands.canCopy = [] { return app::WindowManager::shared().canCopy(); };
            commands.canCheckForUpdates = [] { return false; };
            commands.help = [this] { app::openHelpPage(*windowUrls); };
            new app::AppMenus(window, app::MenuActionBridge::shared(), std::move(commands));
        };
        windows.showMainWindow();
        const std::size_t listed = prescan ? 3 : 0;
        ASSERT_TRUE(waitFor([this, listed] {
            return model().filteredGroups.value().size() == listed && !model().isLoadingResults.value();
        })) << model().filteredGroups.value().size() << " sets listed";
        // A refresh or filter pass the start-up left running or scheduled
        // would publish over what a test sets next (its folder, its tree):
        // let it end first.
        ASSERT_TRUE(waitFor([this] {
            TaskRunner::shared().waitUntilIdle();
            return !model().isRefreshingDuplicates && !model().refreshDeferred && !model().isFiltering.value() &&
                   !model().isLoadingResults.value() && !model().isSearchFilterScheduled();
        })) << "the start-up's work did not end";
        settle();
    }

    void TearDown() override
    {
        // Folders a test added are stored in the defaults: the next test's
        // model would restore them.
        if (auto* content = app::WindowManager::shared().contentView()) {
            content->model().setSourceFolders({});
            content->model().saveSourceFolders();
        }
        app::WindowManager::shared().resetForTesting();
        app::WindowManager::shared().makeServices = nullptr;
        app::WindowManager::shared().installMenus = nullptr;
        TaskRunner::shared().waitUntilIdle();
        settle();
        app::MenuActionBridge::shared().resetForTesting();
    }

    app::ContentView& view() { return *app::WindowManager::shared().contentView(); }
    GeminorModel& model() { return view().model(); }
    app::WindowState& state() { return view().state(); }
    QMainWindow& window() { return *app::WindowManager::shared().mainWindow(); }

    const DuplicateGroup& groupNamed(const std::string& name)
    {
        // The scan names a set after whichever copy it hashed first, so a set
        // is found by the name of any of its copies.
        for (const auto& group : model().filteredGroups.value()) {
            if (group->assetName == name)
                return *group;
        }
        for (const auto& group : model().filteredGroups.value()) {
            for (const auto& copy : group->paths) {
                if (std::filesystem::path(copy.path).filename() == name)
                    return *group;
            }
        }
        throw std::runtime_error("no set named " + name);
    }

    // Selects the set and one of its copies by a part of the path; the bridge
    // hears of it on the next turn.
    void select(const std::string& name, const std::string& pathPart = {})
    {
        const auto& group = groupNamed(name);
        state().selectedGroupID.set(group.id);
        if (!pathPart.empty()) {
            for (const auto& copy : group.paths) {
                if (copy.path.find(pathPart) != std::string::npos)
                    state().selectedPathID.set(copy.id);
            }
        }
        settle();
    }

    // Selects a copy of the set that is neither its primary nor in a photo
    // library (and whose path holds `part`); returns its path.
    std::string selectPlainCopy(const std::string& name, const std::string& part = {})
    {
        const auto& group = groupNamed(name);
        state().selectedGroupID.set(group.id);
        std::string chosen;
        for (const auto& copy : group.paths) {
            if (!copy.isPrimary && copy.path.find(".photoslibrary/") == std::string::npos &&
                copy.path.find(part) != std::string::npos) {
                state().selectedPathID.set(copy.id);
                chosen = copy.path;
                break;
            }
        }
        settle();
        return chosen;
    }

    // The menu bar's command of that title.
    QAction* command(const QString& title)
    {
        for (auto* menuAction : window().menuBar()->actions()) {
            for (auto* action : menuAction->menu()->actions()) {
                if (action->text() == title)
                    return action;
            }
        }
        return nullptr;
    }

    // False: the database starts empty and the tree is only written.
    bool prescan = true;
    // True: the window's file questions are the desktop's dialogs, for the
    // test to answer in them, instead of `files`.
    bool desktopFileDialogs = false;
    // True: the window hands files, folders and addresses to the desktop as
    // the program does (its URL opener, revealer and folder opener) instead
    // of recording them; what nothing there takes comes back as alerts.
    bool desktopHandoff = false;
    // The URL opener the window and the Help command use.
    std::shared_ptr<app::UrlOpener> windowUrls;
    // The model's fixed preferences; a fixture may change them before SetUp.
    AppSettings::Preferences modelPreferences;
    // True: the model is the program's own, on the stored preferences and
    // folders, not on `modelPreferences` with the tree as its folder.
    bool programsOwnModel = false;
    ModelDatabase store;
    geminor::testing::TempFolder tree{"geminor-app-tree"};
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
    std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
    std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
    int quitRequests = 0;
    // The window's clock when set (the stop question, the status bar).
    std::optional<platform::Date> clock;
    // The scripted batch cleanup: its summary's refusal and whether it has files.
    int cleanupSummaries = 0;
    std::optional<std::string> cleanupRefusal;
    bool cleanupHasFiles = true;
    std::vector<AppSettings::CleanupMode> performedCleanups;
    std::vector<std::vector<std::string>> shownFolders;
    // With `realCleanups`: changes the window's services before it is made.
    std::function<void(app::ContentView::Services&)> adjustServices;
    // True: the window cleans through the model (sets, copies and the
    // batch cleanup) instead of recording the requests below.
    bool realCleanups = false;
    // The sets the window asked to clean whole, and the copies (with their
    // primaries) it asked to clean one by one.
    std::vector<DuplicateGroup> cleanedGroups;
    std::vector<std::pair<std::string, std::string>> cleanedPaths;
    // The mode each quick cleanup above was asked in; none for the stored one.
    std::vector<std::optional<AppSettings::CleanupMode>> quickCleanModes;
};

// The window over the fixture tree with one more copy of the report, in a
// folder whose name is not UTF-8 (an old archive's Latin-1 name).
class WindowWithALatin1Copy : public WindowFixture {
protected:
    void SetUp() override
    {
        makeFixtureTree(tree.path());
        std::filesystem::create_directories(std::filesystem::path(latin1).parent_path());
        std::filesystem::copy_file(tree.path() / "Docs/report.txt", latin1);
        WindowFixture::SetUp();
    }

    const std::string latin1 = (tree.path() / "Caf\xE9/report.txt").string();
};

}  // namespace geminor::test
