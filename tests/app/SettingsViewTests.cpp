// The settings window, offscreen and window-modal over a plain widget, on a
// real model over a real SQLite file from a real scan of the fixture tree.
// Its defaults file stays under the build folder (settings-defaults/<test>.json)
// for a person to look at.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "platform/NumberFormatting.h"

#include "app/PreferencesManager.h"
#include "app/UpdateManager.h"
#include "app/Views/Popover.h"
#include "app/Views/SegmentedPicker.h"
#include "app/Views/SettingsView.h"
#include "app/Views/Stepper.h"
#include "app/Views/SwitchButton.h"
#include "app/Views/MainToolbar.h"
#include "foundation/FileOperations.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/SettingsManager.h"
#include "foundation/XPCService.h"
#include "model/TaskRunner.h"
#include "helper/HelperDaemon.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/LoopMount.h"
#include "OfferingFeed.h"
#include "support/WaitUntil.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>

#include <sqlite3.h>

#include <atomic>
#include <set>
#include <future>

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using nlohmann::json;
using Preferences = AppSettings::Preferences;

// A daemon registration whose state the test sets.
class ScriptedDaemon final : public platform::DaemonService {
public:
    // The state is read from an atomic on every call, so a test can change it after the service
    // has been handed to the status manager, even while helper work is running on another thread.
    platform::DaemonStatus status() override { return state.load(); }
    platform::DaemonResult registerService() override
    {
        // Registration is counted and then refused. The refusal text reaches the window: the
        // helper test expects "Enabling the helper failed: not in this test.", so changing the
        // words here means changing them there.
        ++registrations;
        return platform::DaemonResult::failure("not in this test");
    }
    platform::DaemonResult unregisterService() override { return platform::DaemonResult::success(); }

    std::atomic<platform::DaemonStatus> state{platform::DaemonStatus::enabled};
    std::atomic<int> registrations{0};
};

// Answers the folder dialog with a scripted choice.
class ScriptedFolders final : public app::FileChooser {
public:
    // The single-file and single-folder dialogs answer as if cancelled. The exclusions list uses
    // `chooseFolders`, the one dialog here with a scripted answer.
    void chooseFile(const QString&, const QString&, const QStringList&,
                    std::function<void(std::optional<QString>)> chosen) override
    {
        chosen(std::nullopt);
    }
    void chooseFolder(const QString&, const QString&, const QString&,
                      std::function<void(std::optional<QString>)> chosen) override
    {
        chosen(std::nullopt);
    }
    // Calls back before it returns, so a test can check what was stored straight after the click
    // that opened the dialog. The message is recorded first, so it is there even when the answer
    // is a cancel.
    void chooseFolders(const QString& message, std::function<void(std::optional<std::vector<QString>>)> chosen) override
    {
        messages.push_back(message);
        chosen(answer);
    }

    // An empty optional stands for a cancelled dialog. The answer is not used up: it serves each
    // later call until a test sets another.
    std::optional<std::vector<QString>> answer;
    std::vector<QString> messages;
};

// Builds one file name per test from suite and test name, for example
// "SettingsWindow.Screenshots.json", so that tests running side by side do not write to each
// other's defaults. The folder is created on demand, and it is no error if it exists.
std::filesystem::path defaultsFileOfThisTest()
{
    // GoogleTest knows the current test only while one is running. The fixture's `file` member
    // calls this while the fixture is being constructed, which already counts; a global
    // initialiser would get a null pointer.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path folder = std::filesystem::path(GEMINOR_SCREENSHOT_FOLDER).parent_path() / "settings-defaults";
    std::filesystem::create_directories(folder);
    return folder / (std::string(info->test_suite_name()) + "." + info->name() + ".json");
}

}  // namespace

class SettingsWindow : public ::testing::Test {
protected:
    // Builds from the bottom up: files, scanned database, model, defaults, settings manager,
    // helper status. The window is left to `open()`, so a test can store preferences or swap the
    // helper before anything reads them.
    void SetUp() override
    {
        makeFixtureTree(tree.path());
        {
            // The scan's cache lives only in this block. The model below gets a fresh one, so what
            // it shows comes from the database and not from leftovers of the scan.
            ScanCache cache;
            scanFolder(tree.path().string(), *store.database, cache);
        }
        store.letTheScanNoticePass();
        // Clones picked: the clone status boxes show only in that mode.
        Preferences picked;
        // These preferences go to the model alone. The window reads its own from `manager`, so a
        // test that wants clone mode in both also stores it through `storePreferences`.
        picked.cleanupMode = AppSettings::CleanupMode::clone;
        model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), picked);
        // The file outlives the test, so the one from the previous run has to go before
        // `UserDefaults` is built on this path. Otherwise old values would take the place of the
        // defaults the tests expect.
        std::filesystem::remove(file);
        defaults = std::make_unique<platform::UserDefaults>(file);
        manager = std::make_unique<SettingsManager>(*defaults);
        HelperStatusManager::Options options;
        options.pingTimeout = 1.0;
        HelperStatusManager::HelperLink link;
        // The scripted helper. It captures the fixture, counts each ping and reads `helperAnswers`
        // at the time of the ping, so a test decides between "pong" and unreachable by setting the
        // flag before the window asks.
        link.ping = [this](HelperStatusManager::Reply reply, std::function<void(HelperStatusManager::NoConnection)> none) {
            ++pings;
            if (helperAnswers)
                reply(true, "pong");
            else
                none(HelperStatusManager::NoConnection::unreachable);
        };
        link.initialize = [](const std::string&, HelperStatusManager::Reply reply) { reply(true, "ok"); };
        helper = std::make_unique<HelperStatusManager>(daemon, link, options);
    }

    // The order matters. The view holds a bare pointer to `helper`, so it is closed first; helper
    // work still under way is waited for before `helper` is destroyed; the model goes last, with a
    // final `settle` for events still queued.
    void TearDown() override
    {
        close();
        app::SettingsView::waitForHelperWork();
        settle(50);
        helper.reset();
        model.reset();
        settle();
    }

    // Stores `change` of the defaults before the window is opened.
    void storePreferences(const std::function<void(Preferences&)>& change)
    {
        // Works with the window open as well: the change goes through the same manager the window
        // listens to, which is how the dialogs test gets its reset button enabled without
        // reopening. Saving explicitly puts the value in reach of `storedOnDisk`.
        manager->updatePreferences(change);
        manager->save();
    }

    // Closes any earlier window and builds a new `PreferencesManager` and view over the same
    // `manager`. Calling `close()` and `open()` in a row therefore shows what was really stored,
    // not what the old controls still held.
    app::SettingsView& open()
    {
        close();
        PreferencesManager::Services figures;
        // The count is taken from the fixture's database on each call, so the window's figure can
        // follow rows written or removed behind the model's back.
        figures.countAssets = [this] { return store.database->statistics().assets; };
        figures.databaseFile = store.file();
        preferences = std::make_shared<PreferencesManager>(*manager, std::move(figures));
        app::SettingsView::Services services;
        services.model = model;
        services.preferences = preferences;
        services.alerts = alerts;
        services.files = folders;
        // A bare pointer with no ownership. `helper` may be replaced only while no view exists, so
        // tests that install another one do it before `open()` or after `close()`.
        services.helperStatus = helper.get();
        // The parent is shown before the sheet opens, since the sheet is modal to that window. A
        // new parent for each opening keeps focus and geometry of an earlier one out of the test.
        parent = std::make_unique<QWidget>();
        parent->resize(900, 800);
        parent->show();
        view = new app::SettingsView(std::move(services), parent.get());
        view->setWindowModality(Qt::WindowModal);
        view->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
        settle();
        return *view;
    }

    // Safe to call with nothing open, as `TearDown` and `open()` do. The view is deleted before
    // its parent; deleting a child takes it off the parent's list, so the parent does not delete
    // it a second time.
    void close()
    {
        if (view) {
            view->close();
            delete view;
        }
        parent.reset();
        settle();
    }

    // Looks the widget up by object name in the current view. GoogleTest's fatal assertions work
    // only in functions returning void, so a name that is not found is recorded as a failure and
    // null goes back to the caller.
    template <class T>
    T* find(const char* name)
    {
        auto* found = view->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Finds the segment by its exact visible title and clicks it with the mouse, so the choice
    // takes the same path as a user's. The preference is stored by the time this returns, and
    // callers check it on the next line.
    void clickSegment(const char* picker, const QString& title)
    {
        for (auto* button : find<app::SegmentedPicker>(picker)->findChildren<QToolButton*>()) {
            if (button->text() == title) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no segment " << title.toStdString();
    }

    // The manager's value in memory. A test that has to know whether a change also reached the
    // file uses `storedOnDisk()`.
    Preferences stored() { return manager->settings.value().preferences; }
    // The preferences as another reader finds them in the file.
    json storedOnDisk()
    {
        // Flushes pending writes, then reads the file through a second `UserDefaults`, so nothing
        // cached in `defaults` can hide a value that was not written. If the settings key is
        // absent, the result is a JSON null.
        defaults->flush();
        return platform::UserDefaults(file).object(AppSettings::userDefaultsKey).value_or(json())["preferences"];
    }

    // Reads each row's "path" property and not its text, because a long path is shown elided in
    // the middle and the text would no longer equal the stored folder. The result keeps the order
    // of the rows.
    std::vector<std::string> listedDirectories()
    {
        std::vector<std::string> paths;
        for (auto* label : view->findChildren<QLabel*>(QStringLiteral("excludedDirectoryPath")))
            paths.push_back(label->property("path").toString().toStdString());
        return paths;
    }

    // Declared first and therefore destroyed last: the model and the asset count both use this
    // database.
    ModelDatabase store;
    geminor::testing::TempFolder tree{"geminor-settings-tree"};
    std::shared_ptr<GeminorModel> model;
    std::filesystem::path file = defaultsFileOfThisTest();
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<SettingsManager> manager;
    // Shared with the status manager, so a test can still change `state` after the manager has
    // been built.
    std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
    std::atomic<bool> helperAnswers{true};
    std::atomic<int> pings{0};
    std::unique_ptr<HelperStatusManager> helper;
    std::shared_ptr<PreferencesManager> preferences;
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedFolders> folders = std::make_shared<ScriptedFolders>();
    std::unique_ptr<QWidget> parent;
    // The parent widget owns the view. A `QPointer` turns null when the view is destroyed by
    // whatever route, and that is what makes the test in `close()` reliable.
    QPointer<app::SettingsView> view;
};

TEST_F(SettingsWindow, IsAFixedSheetOfEightCardsInOrder)
{
    auto& window = open();
    // Size, minimum and maximum being equal is what makes the sheet fixed; checking the size alone
    // would pass for a window the user could still resize.
    EXPECT_EQ(window.size(), QSize(540, 720));
    EXPECT_EQ(window.minimumSize(), QSize(540, 720));
    EXPECT_EQ(window.maximumSize(), QSize(540, 720));
    EXPECT_EQ(window.column()->width(), 520);
    std::vector<QString> names;
    for (auto* card : window.cards()) {
        names.push_back(card->objectName());
        // Never squeezed: each card has at least the height its content asks for.
        EXPECT_GE(card->height(), card->minimumSizeHint().height()) << card->objectName().toStdString();
    }
    // Compares the whole list, so an added, dropped or moved card fails here. The names are also
    // used to find the cleanup card and to name the screenshots.
    EXPECT_EQ(names, (std::vector<QString>{"card:General", "card:Updates", "card:Duplicate Cleanup",
                                           "card:Duplicate Verification", "card:Performance", "card:Exclusions",
                                           "card:Reports", "card:Advanced"}));
    EXPECT_GT(window.scrollArea()->verticalScrollBar()->maximum(), 0) << "the column scrolls";

    // Only "Done" is default; Return with no control taking it closes the sheet.
    std::vector<QString> defaultButtons;
    // `autoDefault` counts too: Qt turns it on for push buttons inside a dialog, and such a button
    // becomes the default once it has focus. Return would then press it instead of "Done".
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->isDefault() || button->autoDefault())
            defaultButtons.push_back(button->text());
    }
    EXPECT_EQ(defaultButtons, (std::vector<QString>{"Done"}));
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }));
    EXPECT_EQ(window.result(), QDialog::Accepted);
}

TEST_F(SettingsWindow, GeneralAndPerformanceStoreEachChoiceAtOnce)
{
    // One value lies below its range of 3 to 8 and one above its range of 1 to 32, so both
    // directions of the way back into the range are covered.
    storePreferences([](Preferences& p) {
        p.samplePoints = 0;
        p.nasHelperHashWorkers = 40;
    });
    // Taken before the window opens. If opening alone rewrote a value, for example by pulling
    // `samplePoints` from 0 to 3, the comparison with the file further down would fail.
    auto before = storedOnDisk();
    auto& window = open();
    clickSegment("appearancePicker", "Dark");
    EXPECT_EQ(stored().appearanceMode, AppSettings::AppearanceMode::dark);
    EXPECT_EQ(storedOnDisk()["appearanceMode"], "dark");

    auto* threshold = find<QComboBox>("thresholdMenu");
    EXPECT_EQ(threshold->width(), 120);
    EXPECT_EQ(threshold->currentText(), "2 MB");
    threshold->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(threshold, Qt::Key_Down);
    EXPECT_EQ(threshold->currentText(), "16 MB");
    // Only the two chosen values are changed in the copy: the appearance, and the threshold of 16
    // MB, which is 16 x 1024 = 16384 KB. Comparing whole objects then shows that the out-of-range
    // 0 and 40 are still in the file.
    before["appearanceMode"] = "dark";
    before["fullHashThresholdKB"] = 16384;
    EXPECT_EQ(storedOnDisk(), before) << "16384 and every other stored value as before";

    // A stored value outside its range is shown as it is and kept until a step.
    auto* samples = find<app::Stepper>("samplePointsStepper");
    EXPECT_EQ(samples->text(), "0");
    EXPECT_EQ(samples->width(), 120);
    EXPECT_FALSE(samples->downButton()->isEnabled());
    EXPECT_EQ(stored().samplePoints, 0);
    QTest::mouseClick(samples->upButton(), Qt::LeftButton);
    EXPECT_EQ(stored().samplePoints, 3) << "the arrow toward the range goes to its nearest bound";
    auto* nasHash = find<app::Stepper>("nasHelperHashWorkersStepper");
    EXPECT_EQ(nasHash->text(), "40");
    EXPECT_FALSE(nasHash->upButton()->isEnabled());
    // One press takes 40 to 32, the upper bound, and not to 39, which would still be out of range.
    QTest::mouseClick(nasHash->downButton(), Qt::LeftButton);
    EXPECT_EQ(stored().nasHelperHashWorkers, 32);

    // The pointer to member lets one loop read a different preference in each round through
    // `stored().*bound.field`.
    struct Bound {
        const char* stepper;
        std::int64_t minimum;
        std::int64_t maximum;
        std::int64_t Preferences::*field;
    };
    for (const auto& bound : {Bound{"samplePointsStepper", 3, 8, &Preferences::samplePoints},
                              Bound{"hashWorkersStepper", 1, 16, &Preferences::hashWorkers},
                              Bound{"enumerationWorkersStepper", 1, 8, &Preferences::enumerationWorkers},
                              Bound{"nasHelperHashWorkersStepper", 1, 32, &Preferences::nasHelperHashWorkers},
                              Bound{"nasHelperEnumerationWorkersStepper", 1, 8, &Preferences::nasHelperEnumerationWorkers}}) {
        SCOPED_TRACE(bound.stepper);
        auto* stepper = find<app::Stepper>(bound.stepper);
        stepper->setFocus();
        // Forty presses are more than the widest range needs: from 1 to 32 takes 31 steps. The
        // surplus presses check that the value stops at the bound. The same holds for the way
        // down.
        for (std::int64_t i = 0; i < 40; ++i)
            QTest::keyClick(stepper, Qt::Key_Up);
        EXPECT_EQ(stored().*bound.field, bound.maximum);
        EXPECT_FALSE(stepper->upButton()->isEnabled());
        QTest::mouseClick(stepper->downButton(), Qt::LeftButton);
        EXPECT_EQ(stored().*bound.field, bound.maximum - 1) << "one press, one step";
        for (std::int64_t i = 0; i < 40; ++i)
            QTest::keyClick(stepper, Qt::Key_Down);
        EXPECT_EQ(stored().*bound.field, bound.minimum);
        EXPECT_EQ(stepper->text().toLongLong(), bound.minimum);
    }
    (void)window;
}

TEST_F(SettingsWindow, AStoredValueThatNoOptionHoldsSelectsNone)
{
    // Both numbers are outside the menus' options. The menus have to show no selection at all,
    // since picking the nearest option would misstate the setting, and opening the window must not
    // write anything back.
    storePreferences([](Preferences& p) {
        p.fullHashThresholdKB = 3000;
        p.minimumFileSize = 5;
    });
    open();
    EXPECT_EQ(find<QComboBox>("thresholdMenu")->currentIndex(), -1);
    EXPECT_EQ(find<QComboBox>("minimumSizeMenu")->currentIndex(), -1);
    EXPECT_EQ(stored().fullHashThresholdKB, 3000);
    EXPECT_EQ(stored().minimumFileSize, 5u);
}

TEST_F(SettingsWindow, ExclusionsListAddsRemovesAndRestores)
{
    open();
    // Taken from the code's own defaults, so this test need not be changed when a default folder
    // is added or removed.
    const auto defaultFolders = SettingsManager::defaultSettings().preferences.excludedDirectories;
    EXPECT_EQ(listedDirectories(), defaultFolders);
    EXPECT_EQ(find<QComboBox>("minimumSizeMenu")->currentText(), "100 KB (Recommended)");
    EXPECT_EQ(find<QComboBox>("minimumSizeMenu")->width(), 220);
    EXPECT_EQ(find<QPlainTextEdit>("excludePatternsEditor")->toPlainText(), ".*\n*.tmp\n.DS_Store");
    EXPECT_TRUE(find<QPushButton>("restoreDefaultsButton")->isVisibleTo(view));

    // One use of the dialog: a listed folder, two new ones, one differing only
    // in letter case, and one that is the listed one in decomposed form.
    storePreferences([](Preferences& p) { p.excludedDirectories = {"/srv/Media", "/srv/caf\u00e9"}; });
    close();
    open();
    int saves = 0;
    // Subscribed only after the window is open again, so the count starts with the folders added
    // below and leaves out the change stored above.
    manager->settings.subscribe([&](const AppSettings&) { ++saves; });
    // Five folders are chosen and three are added. "/srv/Media" is listed already; "/srv/new1/"
    // loses its trailing slash; "/srv/media" counts as another folder because case matters; the
    // last, with an e and a combining accent, equals the listed one after normalisation and is
    // dropped.
    folders->answer = std::vector<QString>{"/srv/Media", "/srv/new1/", "/srv/new2", "/srv/media",
                                           QString::fromUtf8("/srv/cafe\u0301")};
    QTest::mouseClick(find<QPushButton>("addFolderButton"), Qt::LeftButton);
    EXPECT_EQ(folders->messages, (std::vector<QString>{"Select additional directories to exclude from scanning"}));
    const std::vector<std::string> expected = {"/srv/Media", "/srv/caf\u00e9", "/srv/new1", "/srv/new2", "/srv/media"};
    EXPECT_EQ(stored().excludedDirectories, expected);
    EXPECT_EQ(listedDirectories(), expected);
    EXPECT_EQ(saves, 3) << "one save for each added folder";

    folders->answer = std::nullopt;
    QTest::mouseClick(find<QPushButton>("addFolderButton"), Qt::LeftButton);
    EXPECT_EQ(stored().excludedDirectories, expected) << "a cancelled dialog changes nothing";

    QTest::mouseClick(find<QPushButton>("restoreDefaultsButton"), Qt::LeftButton);
    EXPECT_EQ(stored().excludedDirectories, defaultFolders);
    EXPECT_EQ(listedDirectories(), defaultFolders);

    // The first remove button is looked up anew in each round, since a removal changes the rows.
    // The number of rounds comes from the separate copy in `defaultFolders`, which does not shrink
    // as the list does.
    for (std::size_t i = 0; i < defaultFolders.size(); ++i)
        QTest::mouseClick(view->findChildren<QToolButton*>(QStringLiteral("removeExcludedDirectory")).front(),
                          Qt::LeftButton);
    EXPECT_TRUE(stored().excludedDirectories.empty());
    EXPECT_TRUE(find<QLabel>("noExclusionsText")->isVisibleTo(view));
    // With an empty list the window shows its "none" text and hides the restore button.
    EXPECT_FALSE(find<QPushButton>("restoreDefaultsButton")->isVisibleTo(view));
}

// Each change of the list through its buttons shows, at once and in full,
// what is stored: every row visible inside the box, none cut off.
TEST_F(SettingsWindow, TheExcludedListShowsWhatIsStoredAfterEachChange)
{
    storePreferences([](Preferences& p) { p.excludedDirectories = {"/srv/one"}; });
    open();
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    // The steps build on each other and must stay in this order. Starting from one folder, the
    // list grows to three, then to four, shrinks to three when the first row is removed, and ends
    // as the default list.
    const Step steps[] = {
        {"Add Folder\u2026 with two folders",
         [&] {
             folders->answer = std::vector<QString>{"/srv/two", "/srv/three"};
             QTest::mouseClick(find<QPushButton>("addFolderButton"), Qt::LeftButton);
         }},
        {"Add Folder\u2026 with one more",
         [&] {
             folders->answer = std::vector<QString>{"/srv/four"};
             QTest::mouseClick(find<QPushButton>("addFolderButton"), Qt::LeftButton);
         }},
        {"a row's remove button",
         [&] {
             QTest::mouseClick(view->findChildren<QToolButton*>(QStringLiteral("removeExcludedDirectory")).front(),
                               Qt::LeftButton);
         }},
        {"Restore Defaults", [&] { QTest::mouseClick(find<QPushButton>("restoreDefaultsButton"), Qt::LeftButton); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Rows and box get their new geometry when layout events are handled, so positions
        // measured straight after the click could still be the old ones.
        settle(50);
        EXPECT_EQ(listedDirectories(), stored().excludedDirectories);
        auto* scroll = find<QScrollArea>("excludedDirectoriesScroll");
        ASSERT_TRUE(scroll->isVisible());
        const QRect shown = scroll->viewport()->rect();
        const auto labels = view->findChildren<QLabel*>(QStringLiteral("excludedDirectoryPath"));
        // Guards the loop below: with no labels it would check nothing and pass, and a row left
        // over from before the change would make the count too high.
        ASSERT_EQ(labels.size(), static_cast<qsizetype>(stored().excludedDirectories.size()));
        for (auto* label : labels) {
            EXPECT_TRUE(label->isVisible()) << label->property("path").toString().toStdString();
            // Each label's rectangle is brought into the viewport's coordinates, so that
            // `contains` compares like with like. It demands the whole label inside; a row cut at
            // the lower edge fails.
            const QRect where(label->mapTo(scroll->viewport(), QPoint(0, 0)), label->size());
            EXPECT_TRUE(shown.contains(where)) << label->property("path").toString().toStdString() << " at "
                                               << where.y() << "+" << where.height() << " in a box "
                                               << shown.height() << " high";
        }
    }
}

// A wheel over the page scrolls the page: it changes no control the user has
// not focused, whatever its kind. A focused menu still takes the wheel.
TEST_F(SettingsWindow, TheWheelScrollsThePageAndChangesOnlyAFocusedControl)
{
    auto& window = open();
    const auto before = storedOnDisk();
    auto* bar = window.scrollArea()->verticalScrollBar();
    std::vector<QWidget*> controls;
    for (auto* control : window.column()->findChildren<QWidget*>()) {
        // Picks the controls by class and not by name, so a new menu, stepper, picker or switch on
        // the page is covered without a change here.
        if (qobject_cast<QComboBox*>(control) || qobject_cast<app::Stepper*>(control) ||
            qobject_cast<app::SegmentedPicker*>(control) || qobject_cast<app::SwitchButton*>(control))
            controls.push_back(control);
    }
    ASSERT_GE(controls.size(), 4u);
    // Sends one wheel notch (120 units) to the middle of the control, as if the pointer were over
    // it. Qt offers a wheel event that a widget ignores to its parent, and in that way the page
    // gets to scroll.
    auto wheel = [](QWidget* control, int delta) {
        const QPointF at(control->width() / 2.0, control->height() / 2.0);
        QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(control, &event);
    };
    for (auto* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString() + " (" + control->metaObject()->className() + ")");
        ASSERT_FALSE(control->hasFocus());
        // Both directions are tried, as a control standing at the end of its range could not move
        // one way and would pass by accident. The bar is put back to its middle each time, so the
        // page has room to scroll up and down.
        for (int delta : {-120, 120, -120}) {
            bar->setValue(bar->maximum() / 2);
            const int from = bar->value();
            wheel(control, delta);
            settle();
            // A control that accepted focus from the wheel would take the next notch as its own,
            // so gaining focus is a failure even when no value changed.
            EXPECT_FALSE(control->hasFocus());
            EXPECT_EQ(storedOnDisk(), before);
            if (qobject_cast<QComboBox*>(control)) {
                EXPECT_NE(bar->value(), from) << "the page scrolls under the menu";
            }
        }
    }

    auto* minimum = find<QComboBox>("minimumSizeMenu");
    // A widget has keyboard focus only in the active window, so the window is activated first and
    // the focus is waited for. Without it the wheel would merely scroll the page again.
    window.activateWindow();
    minimum->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(waitFor([&] { return minimum->hasFocus(); }));
    // One notch down moves the menu by one option, from the default "100 KB (Recommended)" to "1
    // MB", which is stored as 1024 x 1024 = 1048576 bytes.
    wheel(minimum, -120);
    settle();
    EXPECT_EQ(minimum->currentText(), "1 MB");
    EXPECT_EQ(stored().minimumFileSize, 1048576u);
}

TEST_F(SettingsWindow, ManyExcludedFoldersScrollWithinTheBox)
{
    storePreferences([](Preferences& p) {
        p.excludedDirectories.clear();
        // The names grow by four letters per folder, so the last path has 5 + 120 + 4 = 129
        // characters, too many for a row, while the first ones are short.
        for (int i = 0; i < 30; ++i)
            p.excludedDirectories.push_back("/srv/" + std::string(static_cast<std::size_t>(i + 1) * 4, 'x') + "/end");
    });
    open();
    auto* scroll = find<QScrollArea>("excludedDirectoriesScroll");
    EXPECT_EQ(scroll->height(), 150);
    auto labels = view->findChildren<QLabel*>(QStringLiteral("excludedDirectoryPath"));
    ASSERT_EQ(labels.size(), 30);
    // Rows appear in stored order, so the last label belongs to the longest path. Eliding must
    // leave both ends readable: "/srv/" at the front and "/end" at the back.
    const QString longest = labels.back()->text();
    EXPECT_TRUE(longest.contains(QChar(0x2026))) << "elided in the middle: " << longest.toStdString();
    EXPECT_TRUE(longest.startsWith("/srv/")) << longest.toStdString();
    EXPECT_TRUE(longest.endsWith("/end")) << longest.toStdString();
}

TEST_F(SettingsWindow, TypedPatternsAreStoredPerKeystrokeAndShownNormalisedLater)
{
    open();
    auto* editor = find<QPlainTextEdit>("excludePatternsEditor");
    EXPECT_EQ(editor->height(), 60);
    editor->setFocus();
    // With everything selected, the first key typed replaces the default patterns instead of
    // adding to them.
    editor->selectAll();
    int saves = 0;
    manager->settings.subscribe([&](const AppSettings&) { ++saves; });
    QTest::keyClicks(editor, "  *.tmp");
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClicks(editor, ".DS_Store");
    // The stored list is the cleaned form of the text: the two leading spaces are trimmed and the
    // blank line between the patterns is left out. The editor is not rewritten meanwhile, which
    // would move the cursor under the user's hands.
    EXPECT_EQ(stored().excludePatterns, (std::vector<std::string>{"*.tmp", ".DS_Store"}));
    EXPECT_EQ(editor->toPlainText(), "  *.tmp\n\n.DS_Store") << "the editor keeps what was typed";
    // Seven keys for the first pattern with its spaces, two for Return and nine for ".DS_Store"
    // make 18. The check is a lower bound, so further notifications do no harm.
    EXPECT_GE(saves, 18) << "every keystroke stores";
    EXPECT_EQ(storedOnDisk()["excludePatterns"], json::array({"*.tmp", ".DS_Store"}));

    close();
    open();
    EXPECT_EQ(find<QPlainTextEdit>("excludePatternsEditor")->toPlainText(), "*.tmp\n.DS_Store");
}

TEST_F(SettingsWindow, ChoosingAMethodGreysTheBackgroundSwitchWithoutChangingIt)
{
    auto& window = open();
    // Created after the window has opened, so the count holds only what the clicks below cause.
    Posts posts("VerifyInBackgroundChanged");
    auto* method = find<app::SegmentedPicker>("hashMethodPicker");
    EXPECT_EQ(method->width(), 240);
    auto* background = find<app::SwitchButton>("verifyInBackgroundSwitch");
    EXPECT_TRUE(background->isEnabled());
    EXPECT_FALSE(background->isChecked());

    QTest::mouseClick(background, Qt::LeftButton);
    EXPECT_TRUE(stored().verifyInBackground);
    EXPECT_EQ(posts.count, 1);

    clickSegment("hashMethodPicker", "Multi-sample");
    EXPECT_EQ(stored().hashVerification, AppSettings::HashVerification::multisample);
    // Greyed but still on: the choice is kept in the control and in the file, so that going back
    // to MD5 below brings it back without a click and without another post.
    EXPECT_FALSE(background->isEnabled());
    EXPECT_TRUE(background->isChecked());
    EXPECT_TRUE(stored().verifyInBackground);
    EXPECT_EQ(storedOnDisk()["verifyInBackground"], true);
    EXPECT_EQ(posts.count, 1) << "a method change posts nothing";
    EXPECT_EQ(find<QLabel>("verifyCaption")->text(), "Background verification requires MD5 or SHA-256 hash method.");
    QTest::mouseClick(background, Qt::LeftButton);
    EXPECT_TRUE(stored().verifyInBackground) << "a disabled switch takes no click";

    clickSegment("hashMethodPicker", "MD5");
    EXPECT_TRUE(background->isEnabled());
    EXPECT_TRUE(background->isChecked());
    EXPECT_EQ(posts.count, 1);
    (void)window;
}

TEST_F(SettingsWindow, CleanupNotesFollowTheModeAndTheOriginalsSetting)
{
    storePreferences([](Preferences& p) { p.recoverSpaceImmediately = true; });
    auto& window = open();
    // The order of the modes matters: the loop ends on clones, and the checks after it rely on
    // that mode being selected.
    for (const auto* mode : {"Move to Trash", "Replace with Symlinks", "Replace with Clones"}) {
        SCOPED_TRACE(mode);
        clickSegment("cleanupModePicker", QString::fromUtf8(mode));
        EXPECT_EQ(find<QLabel>("originalsNote")->text(),
                  "Originals are permanently deleted after cleanup. This cannot be undone.");
        // The cross-volume note belongs to the two modes that replace a file by a reference to
        // another; moving to the Trash does not need it.
        EXPECT_EQ(find<QLabel>("crossVolumeNote")->isVisibleTo(&window), std::string(mode) != "Move to Trash");
    }
    EXPECT_EQ(stored().cleanupMode, AppSettings::CleanupMode::clone);
    EXPECT_EQ(find<QLabel>("cleanupModeDescription")->text(),
              "Duplicate files are replaced with clones of the primary copy. Clones share physical disk blocks but "
              "behave like independent files. Requires clone-capable volumes (Btrfs or XFS).");
    EXPECT_FALSE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window)) << "no source folders, no box";
    EXPECT_FALSE(find<QWidget>("cloneAllClearBox")->isVisibleTo(&window));

    // A folder the model has not examined yet is named too.
    model->addSourceFolder(tree.path().string());
    // Puts the model back to "nothing examined", whatever the check of the new folder has found so
    // far. The checked folders are cleared before `cloneCapability` is set, so a window that
    // reacts to the second finds the first already empty.
    model->cloneCapabilityChecked.clear();
    model->cloneCapability.set({});
    ASSERT_TRUE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window));
    EXPECT_TRUE(find<QLabel>("cloneWarningText")->text().endsWith(
        QString::fromStdString(tree.path().filename().string() + ": not checked yet")))
        << find<QLabel>("cloneWarningText")->text().toStdString();

    clickSegment("reportFormatPicker", "PDF");
    EXPECT_EQ(stored().reportFormat, AppSettings::ReportFormat::pdf);
}

// Clone mode over an ext4 and an XFS volume with reflinks (root only).
TEST_F(SettingsWindow, CloneStatusBoxNamesTheFoldersThatCannotHoldClones)
{
    // The tests on real volumes need root to mount an image file. Where that fails, they are
    // skipped with the mount's own reason and not reported as broken. The size is in bytes: 64 <<
    // 20 is 64 MB.
    geminor::testing::LoopMount ext4({"mkfs.ext4", "-q", "-F"}, 64ll << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    // Reflink support is switched on explicitly, since clones on XFS depend on it. The image is
    // larger than the ext4 one because recent `mkfs.xfs` refuses volumes below 300 MB.
    geminor::testing::LoopMount xfs({"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}, 320ll << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    const auto plain = std::filesystem::path(ext4.path()) / "Plain";
    const auto cloning = std::filesystem::path(xfs.path()) / "Cloning";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(cloning);

    storePreferences([](Preferences& p) { p.cleanupMode = AppSettings::CleanupMode::clone; });
    auto& window = open();
    model->addSourceFolder(cloning.string());
    // Waits on the set of checked folders, because a folder that can hold clones gives no reason
    // to wait for in `cloneCapability`. The ext4 folder below is waited for there, where the text
    // explaining why it cannot is kept.
    ASSERT_TRUE(waitFor([&] { return model->cloneCapabilityChecked.count(cloning.string()) > 0; }));
    settle();
    EXPECT_TRUE(find<QWidget>("cloneAllClearBox")->isVisibleTo(&window));
    EXPECT_FALSE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window));

    model->addSourceFolder(plain.string());
    ASSERT_TRUE(waitFor([&] { return model->cloneCapability.value().count(plain.string()) > 0; }));
    settle();
    EXPECT_TRUE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window));
    EXPECT_FALSE(find<QWidget>("cloneAllClearBox")->isVisibleTo(&window));
    const auto text = find<QLabel>("cloneWarningText")->text().toStdString();
    // The expected reason is read from the model, so this checks that the box passes it on next to
    // the folder's name, without tying the test to its wording.
    EXPECT_NE(text.find("Plain: " + model->cloneCapability.value().at(plain.string())), std::string::npos) << text;

    clickSegment("cleanupModePicker", "Move to Trash");
    EXPECT_FALSE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window));
    EXPECT_FALSE(find<QLabel>("crossVolumeNote")->isVisibleTo(&window));
}

// Two source folders of the same name, one on a volume with clones: the
// warning says the folder it names is the only one without, and names it so
// that it can be told from the other (root only).
TEST_F(SettingsWindow, CloneStatusBoxTellsTheFolderWithoutClonesFromItsNamesake)
{
    geminor::testing::LoopMount ext4({"mkfs.ext4", "-q", "-F"}, 64ll << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    geminor::testing::LoopMount xfs({"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}, 320ll << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    // Both paths end in "gmwalk", so the last component alone would not tell them apart. The
    // warning is expected to add the parent folder and say "a/gmwalk".
    const auto plain = std::filesystem::path(ext4.path()) / "a" / "gmwalk";
    const auto cloning = std::filesystem::path(xfs.path()) / "b" / "gmwalk";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(cloning);

    storePreferences([](Preferences& p) { p.cleanupMode = AppSettings::CleanupMode::clone; });
    auto& window = open();
    model->addSourceFolder(cloning.string());
    model->addSourceFolder(plain.string());
    // Waits for both verdicts. With only one folder judged, the text could still name the other as
    // not checked, and the "(the others can)" wording could not be expected yet.
    ASSERT_TRUE(waitFor([&] {
        return model->cloneCapabilityChecked.count(cloning.string()) > 0
               && model->cloneCapability.value().count(plain.string()) > 0;
    }));
    settle();
    ASSERT_TRUE(find<QWidget>("cloneWarningBox")->isVisibleTo(&window));
    EXPECT_EQ(find<QLabel>("cloneWarningText")->text().toStdString(),
              "Clone mode requires clone-capable (Btrfs or XFS) volumes. Only these source folders cannot hold clones "
              "(the others can):\na/gmwalk: "
                  + model->cloneCapability.value().at(plain.string()));
}

// The settings window as the main window's toolbar opens it, over source
// folders on real volumes: an XFS with reflinks and two ext4 images (root only).
class SettingsOfTheWindow : public WindowFixture {
protected:
    // The mode is set in both places before the base fixture builds the window: in the preferences
    // handed to the model and in the shared settings manager, which the settings window reads. The
    // latter serves the whole process, so its previous mode is remembered first.
    void SetUp() override
    {
        modelPreferences.cleanupMode = AppSettings::CleanupMode::clone;
        storedMode = SettingsManager::shared().settings.value().preferences.cleanupMode;
        SettingsManager::shared().updatePreferences(
            [](Preferences& p) { p.cleanupMode = AppSettings::CleanupMode::clone; });
        WindowFixture::SetUp();
    }
    void TearDown() override
    {
        // The window goes first and the shared setting is restored afterwards, so no open window
        // reacts to the change back.
        WindowFixture::TearDown();
        SettingsManager::shared().updatePreferences([this](Preferences& p) { p.cleanupMode = storedMode; });
    }

    // Optional like the preference itself, so that a setting without a stored mode is put back as
    // such and not replaced by a concrete one.
    std::optional<AppSettings::CleanupMode> storedMode;

    // Adds the folder as the popover's Add Folder does, and waits for its check.
    void addSourceFolder(const std::string& path)
    {
        // The scripted answer has to be in place before the chooser is asked. A failed assertion
        // in this helper ends the helper alone; the calling test goes on.
        files->answer = QString::fromStdString(path);
        view().chooseSourceFolder();
        ASSERT_TRUE(waitFor([&] { return model().cloneCapabilityChecked.count(path) > 0; })) << path << " not judged";
    }

    // Opens the sheet as a user does, through the toolbar, and waits until it is both present and
    // visible. It returns null if that does not happen in time, so callers check the pointer
    // before using it.
    app::SettingsView* openSettings()
    {
        view().toolbar()->settingsAction()->trigger();
        app::SettingsView* settings = nullptr;
        EXPECT_TRUE(waitFor([&] {
            settings = qobject_cast<app::SettingsView*>(view().openSheet("Settings"));
            return settings != nullptr && settings->isVisible();
        }));
        settle(100);
        return settings;
    }
};

TEST_F(SettingsOfTheWindow, TheCloneBoxShowsAllItsLinesAndOnlyTheVolumesWithoutClones)
{
    geminor::testing::LoopMount xfs(geminor::testing::LoopMount::xfsWithReflink(), 320ll << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    geminor::testing::LoopMount plain(geminor::testing::LoopMount::ext4(), 32ll << 20);
    if (!plain.mounted())
        GTEST_SKIP() << plain.reason();
    // The volume gets a label because the warning names volumes: the test expects "Volume 'Holiday
    // 2019' does not support clones" for the folder on it.
    geminor::testing::LoopMount photos({"mkfs.ext4", "-q", "-F", "-L", "Holiday 2019"}, 32ll << 20);
    if (!photos.mounted())
        GTEST_SKIP() << photos.reason();
    const std::string cloning = xfs / "Cloning";
    const std::string ext = plain / "Ext";
    // Long enough that its line can wrap in the narrow box, which is the case in which the last
    // lines would be cut off.
    const std::string album = photos / "A folder with a rather long name of its own";
    for (const auto& folder : {cloning, ext, album})
        std::filesystem::create_directories(folder);
    window().move(0, 0);
    // The folders are added while the model's housekeeping thread is busy,
    // as a refresh of a large library keeps it after a scan or a cleanup:
    // their volumes are judged all the same.
    std::promise<void> release;
    std::atomic<bool> holding{false};
    // Occupies the utility thread until the promise is kept. The future is shared so that the
    // lambda holding it can be copied. The task writes to `holding` once, before it waits, and
    // does not touch it after being released.
    TaskRunner::shared().run(TaskRunner::Priority::utility,
                             [held = release.get_future().share(), &holding](const platform::CancellationFlag&) {
                                 holding = true;
                                 held.wait();
                             });
    // Releases the blocked task on every way out of the test, including a failed assertion or an
    // early return. Without it the shared runner would stay blocked for the tests that follow.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } releaseAtTheEnd{release};
    // The folders may be added only once the task is really holding the thread; otherwise their
    // checks could slip in before it and the test would prove nothing.
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    for (const auto& folder : {cloning, ext, album})
        addSourceFolder(folder);
    ASSERT_EQ(model().sourceFolders().value().size(), 3u);
    // The clone the box speaks of: XFS makes one, ext4 does not.
    ASSERT_TRUE(FileOperations::canClone(cloning, false).first);
    ASSERT_FALSE(FileOperations::canClone(ext, false).first);

    auto* settings = openSettings();
    ASSERT_NE(settings, nullptr);
    auto* box = settings->findChild<QWidget*>("cloneWarningBox");
    auto* text = settings->findChild<QLabel*>("cloneWarningText");
    ASSERT_NE(box, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(box->isVisible());

    // Only the folders on volumes without clones are named, one line each.
    const QStringList lines = text->text().split('\n');
    // The three lines are the sentence at the top and one each for "Ext" and the long-named
    // folder. The XFS folder gets no line.
    EXPECT_EQ(lines.size(), 3) << text->text().toStdString();
    EXPECT_FALSE(text->text().contains("Cloning")) << text->text().toStdString();
    EXPECT_FALSE(text->text().contains("not checked")) << text->text().toStdString();
    EXPECT_TRUE(text->text().contains("Ext: Volume '")) << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QString::fromStdString(std::filesystem::path(album).filename().string()) +
                                      ": Volume 'Holiday 2019' does not support clones"))
        << text->text().toStdString();

    // Every line whole: the label is as tall as its text at its width, and
    // the box and the card around it hold it.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    // Gives the widget's rectangle in the coordinates of `outer`, which has to be one of its
    // ancestors for `mapTo` to work.
    const auto within = [](QWidget* widget, QWidget* outer) {
        return QRect(widget->mapTo(outer, QPoint(0, 0)), widget->size());
    };
    EXPECT_TRUE(box->rect().contains(within(text, box)));
    QWidget* card = nullptr;
    for (auto* candidate : settings->cards()) {
        if (candidate->objectName() == "card:Duplicate Cleanup")
            card = candidate;
    }
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->rect().contains(within(box, card)));
    // The card as a whole must have the height its layout needs at this width, or one of the rows
    // below the box could be squeezed instead.
    EXPECT_GE(card->height(), card->layout()->totalHeightForWidth(card->width()));

    // The last line can be scrolled to.
    auto* area = settings->scrollArea();
    // With margins of zero the area scrolls just as far as needed, so the check fails if the
    // scroll range ends before the label's lower edge.
    area->ensureWidgetVisible(text, 0, 0);
    settle(50);
    const QRect shown = within(text, area->viewport());
    EXPECT_TRUE(area->viewport()->rect().contains(shown))
        << shown.top() << ".." << shown.bottom() << " in " << area->viewport()->height();
    save(settings->grab().toImage(), "settings-clone-warning");
    settings->close();
    settle();
}

// The minimum file size counts 1,024 bytes to the KB, the list 1,000: the
// line under the menu gives the limit in bytes, and a scan from the window's
// Scan button leaves out a pair of 100,500-byte files, which the list would
// show as 101 KB, and keeps a pair of exactly 102,400 bytes.
TEST_F(SettingsOfTheWindow, TheMinimumFileSizeSaysItsBytesAndTheScanSkipsWhatItSays)
{
    const auto folder = tree.path() / "Sizes";
    for (const char* name : {"a.bin", "b.bin"}) {
        // The files in each folder are identical to each other and differ from those in the other
        // folder, which gives two separate duplicate pairs. 100,500 bytes lie between 100 x 1,000
        // and 100 x 1,024, where the two ways of counting disagree.
        writeFile(folder / "under" / name, std::string(100'500, 'u'));
        writeFile(folder / "at" / name, std::string(102'400, 'v'));
    }
    auto* settings = openSettings();
    ASSERT_NE(settings, nullptr);
    auto* menu = settings->findChild<QComboBox*>("minimumSizeMenu");
    auto* bytes = settings->findChild<QLabel*>("minimumSizeBytes");
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(bytes, nullptr);
    struct Case {
        const char* title;
        std::string line;
    };
    // Numbers are grouped as the user's locale groups them ("1,024" in en_US).
    const auto limitLine = [](std::int64_t limit, const char* largestSkipped) {
        return "Here 1 KB is " + platform::groupedInteger(1024) + " bytes: files under " + platform::groupedInteger(limit)
               + " bytes are skipped, which the list (1 KB = " + platform::groupedInteger(1000)
               + " bytes) would show as up to " + largestSkipped + ".";
    };
    // The recommended size comes last on purpose: it is the limit still in force when the scan
    // below starts.
    const Case cases[] = {
        {"No minimum", "No file is skipped for its size."},
        {"1 MB", limitLine(1'048'576, "1 MB")},
        {"100 KB (Recommended)", limitLine(102'400, "102 KB")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.title);
        const int index = menu->findText(QString::fromUtf8(row.title));
        ASSERT_GE(index, 0);
        menu->setCurrentIndex(index);
        // Setting the index in code does not emit `activated`, which Qt sends only when a user
        // picks an entry. It is emitted by hand so that the choice is handled as one made with the
        // mouse.
        emit menu->activated(index);
        settle(50);
        EXPECT_EQ(bytes->text().toStdString(), row.line);
        EXPECT_TRUE(bytes->isVisible());
    }
    EXPECT_EQ(SettingsManager::shared().settings.value().preferences.minimumFileSize, 102'400u);
    settings->close();
    settle();

    addSourceFolder(folder.string());
    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    // The results are loaded after the scan itself, so both flags have to be down before the
    // groups can be read. This takes longer than the window's own reactions, hence the longer
    // patience.
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && !model().isLoadingResults.value(); }, geminor::testing::kPatience));
    settle(100);
    std::set<std::string> listed;
    for (const auto& group : model().filteredGroups.value()) {
        for (const auto& copy : group->paths) {
            // The slash after the folder keeps out a sibling whose name merely begins the same
            // way. Paths are then taken relative to the folder, so the expectation does not depend
            // on the temporary location.
            if (copy.path.starts_with(folder.string() + "/"))
                listed.insert(std::filesystem::path(copy.path).lexically_relative(folder).string());
        }
    }
    // The limit is inclusive: 102,400 bytes are not under 102,400, so the pair in "at" stays and
    // the pair in "under" is left out.
    EXPECT_EQ(listed, (std::set<std::string>{"at/a.bin", "at/b.bin"}));
}

// The helper's status comes from the real helper program on a temporary
// socket (root only); its registration stays scripted, as registering needs
// the system's service manager.
TEST_F(SettingsWindow, AdvancedShowsTheHelperAndRequestsRegistrationOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper daemon runs as root; this test starts it";
    geminor::testing::HelperDaemonOptions daemonOptions;
    daemonOptions.allowedGroups = {"root"};
    geminor::testing::HelperDaemon realHelper(daemonOptions);
    ASSERT_TRUE(realHelper.started()) << realHelper.diagnostics();
    // The connection settings apply to the whole process, so the present ones are kept and put
    // back at the end.
    const auto installed = XPCService::configuration();
    XPCService::Configuration configuration;
    configuration.socketPath = realHelper.socket();
    XPCService::configure(configuration);
    // A shared pointer runs its deleter even for a null pointer, which makes it a scope guard.
    // Declared after `realHelper`, it runs before the daemon is stopped, and it waits for helper
    // work so that no call is under way while the socket is switched back.
    std::shared_ptr<void> restore(nullptr, [&](void*) {
        app::SettingsView::waitForHelperWork();
        XPCService::configure(installed);
    });
    HelperStatusManager::Options options;
    // Replaces the scripted link by the real one. No window is open yet, so no view holds a
    // pointer to the manager being destroyed here.
    helper = std::make_unique<HelperStatusManager>(daemon, HelperStatusManager::defaultLink(), options);

    auto& window = open();
    EXPECT_FALSE(find<QWidget>("helperStatusRow")->isVisibleTo(&window)) << "switch off: no helper rows";

    // Running and answering.
    LogCapture log;
    QTest::mouseClick(find<app::SwitchButton>("privilegedHelperSwitch"), Qt::LeftButton);
    app::SettingsView::waitForHelperWork();
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("helperStatusText")->text() == "Helper is running"; }));
    EXPECT_TRUE(stored().usePrivilegedHelper);
    EXPECT_FALSE(find<QWidget>("helperActionBox")->isVisibleTo(&window));
    // Gives a wrongly started registration time to show itself before the log is checked. A helper
    // that answers must not lead to a request.
    settle(50);
    app::SettingsView::waitForHelperWork();
    EXPECT_TRUE(log.linesContaining("INFO", "Requesting helper registration/approval...").empty());

    // Stopped: off, then on again.
    QTest::mouseClick(find<app::SwitchButton>("privilegedHelperSwitch"), Qt::LeftButton);
    EXPECT_FALSE(find<QWidget>("helperStatusRow")->isVisibleTo(&window));
    realHelper.terminate();
    // Daemon and state are changed while the switch is off, so the next click is the first to meet
    // them and produces a single transition from "running" to "not available".
    daemon->state = platform::DaemonStatus::requiresApproval;
    QTest::mouseClick(find<app::SwitchButton>("privilegedHelperSwitch"), Qt::LeftButton);
    app::SettingsView::waitForHelperWork();
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("helperStatusText")->text() == "Helper not available"; }));
    ASSERT_TRUE(waitFor([&] { return !log.linesContaining("INFO", "Requesting helper registration/approval...").empty(); }));
    settle(50);
    app::SettingsView::waitForHelperWork();
    // Counted only after more events and helper work have been let through, so a second request
    // coming from a repeated status check would be caught.
    EXPECT_EQ(log.linesContaining("INFO", "Requesting helper registration/approval...").size(), 1u);
    EXPECT_TRUE(find<QWidget>("helperActionBox")->isVisibleTo(&window));
    EXPECT_EQ(find<QPushButton>("helperButton")->text(), "Enable Helper");
    std::vector<QString> box;
    for (auto* label : find<QWidget>("helperActionBox")->findChildren<QLabel*>()) {
        // The box also holds labels that are hidden in this situation, such as the steps, so only
        // those a user would see are compared.
        if (label->isVisibleTo(&window))
            box.push_back(label->text());
    }
    // The registration this test's daemon refuses is reported in place of the steps.
    EXPECT_EQ(box, (std::vector<QString>{"Action Required:",
                                         "Enabling the helper failed: not in this test. Click 'Enable Helper' to try "
                                         "again once that is solved (a password prompt needs the desktop's "
                                         "authentication agent), or ask an administrator to enable the helper."}));
    EXPECT_TRUE(window.findChildren<QLabel*>().size() > 0);
    for (auto* label : window.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("Full Disk Access")) << "no Full Disk Access row on Linux";
}

// A helper that Enable Helper cannot enable leaves the box saying why and
// what the user can do, in place of the steps that would not help: one that
// is not installed, a password request dismissed, and a registration whose
// privileged command failed (no polkit authority to ask).
TEST_F(SettingsWindow, EnableHelperSaysWhatFailedAndWhatToDo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper program a registration names must be root's; this test writes one";
    const auto program = tree.path() / "helper-program";
    writeFile(program, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // One way in which enabling fails. `exitStatus` and `errorOutput` are what the privileged
    // command reports; `shownBeforeTheClick` marks the case in which the window can explain the
    // failure without trying.
    struct Case {
        const char* what;
        std::string program;
        int exitStatus;
        std::string errorOutput;
        bool shownBeforeTheClick;
        std::string told;
    };
    const std::string authority =
        "Error getting authority: Error initializing authority: Could not connect: No such file or directory";
    const Case cases[] = {
        {"not installed", (tree.path() / "no-such-helper").string(), 0, "", true,
         "The helper is not installed. An administrator installs it with Geminor's package, or as root with "
         "\"cmake --install\" from a build of Geminor; until then Geminor works with this user's own rights."},
        {"dismissed", program.string(), 126, "Error executing command as another user: Request dismissed\n", false,
         "The request for administrator rights was dismissed, so the helper stays off. Click 'Enable Helper' to be "
         "asked again."},
        {"no authority", program.string(), 127, authority + "\n", false,
         "Enabling the helper failed: install failed: " + authority +
             ". Click 'Enable Helper' to try again once that is solved (a password prompt needs the desktop's "
             "authentication agent), or ask an administrator to enable the helper."},
    };
    storePreferences([](Preferences& p) { p.usePrivilegedHelper = true; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::DaemonService::Configuration configuration;
        configuration.program = c.program;
        configuration.registrationFolder = (tree.path() / "daemons").string();
        configuration.socketPath = (tree.path() / "helper.sock").string();
        auto requests = std::make_shared<std::atomic<int>>(0);
        // Stands in for the privileged command, so no real password prompt appears. The case is
        // captured by copy and the counter through a shared pointer, because the manager keeps
        // this function until the next round replaces it.
        configuration.privilegedRunner = [c, requests](const std::vector<std::string>&) {
            ++*requests;
            platform::ProcessResult refused;
            refused.started = true;
            refused.exitStatus = c.exitStatus;
            refused.errorOutput = c.errorOutput;
            return refused;
        };
        HelperStatusManager::Options options;
        options.pingTimeout = 1.0;
        // The view and any running helper work still use the old manager, so both have to be
        // finished before the new one takes its place.
        close();
        app::SettingsView::waitForHelperWork();
        settle(50);
        helper = std::make_unique<HelperStatusManager>(
            std::make_shared<platform::RecordDaemonService>(configuration), HelperStatusManager::HelperLink{}, options);
        auto& window = open();
        app::SettingsView::waitForHelperWork();
        // The first program path does not exist, which gives `notFound`; the other cases name an
        // existing program that has no registration yet, which gives `notRegistered`.
        const auto found = c.shownBeforeTheClick ? platform::DaemonStatus::notFound : platform::DaemonStatus::notRegistered;
        ASSERT_TRUE(waitFor([&] { return helper->status.value() == found; }));
        settle(50);
        auto* failure = find<QLabel>("helperFailureText");
        ASSERT_NE(failure, nullptr);
        // Collects the visible labels of the box except the failure text, so that the steps and
        // the failure can be checked separately before and after the click.
        auto steps = [&] {
            std::vector<QString> shown;
            for (auto* label : find<QWidget>("helperActionBox")->findChildren<QLabel*>()) {
                if (label->isVisibleTo(&window) && label != failure)
                    shown.push_back(label->text());
            }
            return shown;
        };
        ASSERT_TRUE(find<QWidget>("helperActionBox")->isVisibleTo(&window));
        EXPECT_EQ(failure->isVisibleTo(&window), c.shownBeforeTheClick);
        if (!c.shownBeforeTheClick) {
            EXPECT_EQ(steps(), (std::vector<QString>{"Action Required:", "1. Click 'Enable Helper' above.",
                                                     "2. You may be prompted for your password."}));
        }

        QTest::mouseClick(find<QPushButton>("helperButton"), Qt::LeftButton);
        app::SettingsView::waitForHelperWork();
        // The text has to match in full. In the last case the command's output ends in a line
        // break, which must be gone, since the message continues with ". Click" on the same line.
        ASSERT_TRUE(waitFor([&] { return failure->isVisibleTo(&window) && failure->text().toStdString() == c.told; }))
            << failure->text().toStdString();
        EXPECT_EQ(steps(), std::vector<QString>{"Action Required:"}) << "the steps that cannot help are gone";
        // For a helper that is not installed the privileged command must not run at all: the user
        // would be asked for a password for nothing.
        EXPECT_EQ(requests->load(), c.shownBeforeTheClick ? 0 : 1);
    }
}

TEST_F(SettingsWindow, DatabaseFiguresFillInAndFollowAReset)
{
    {
        // 1234567 assets, written straight into the scanned database.
        sqlite3* connection = nullptr;
        ASSERT_EQ(sqlite3_open(store.file().c_str(), &connection), SQLITE_OK);
        // The scanned database is open elsewhere in this process, so this second connection waits
        // up to ten seconds for a lock instead of failing at once.
        sqlite3_busy_timeout(connection, 10000);
        // The recursive query counts from 1 to 1234567 and gives each row its own id, from
        // "seed-1" on. As a single statement the insert is one transaction, which keeps more than
        // a million rows quick to write.
        ASSERT_EQ(sqlite3_exec(connection,
                               "DELETE FROM asset_paths; DELETE FROM assets;"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234567)"
                               " INSERT INTO assets(asset_id, asset_name) SELECT 'seed-' || i, 'f' FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(connection);
    }
    auto& window = open();
    // Grouped in the user's locale, as the window's other counts are.
    const QString manyFiles = QString::fromStdString(platform::groupedInteger(1234567) + " files");
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("databaseFileCount")->text() == manyFiles; }, geminor::testing::kPatience));
    EXPECT_NE(find<QLabel>("databaseSize")->text(), "Zero KB");

    // Cancel changes nothing.
    alerts->answers = {0};
    QTest::mouseClick(find<QPushButton>("resetDatabaseButton"), Qt::LeftButton);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title, "Reset Database");
    EXPECT_EQ(alerts->shown[0].buttons.size(), 2u);
    EXPECT_EQ(alerts->shown[0].buttons[1].role, app::Alert::Role::destructive);
    settle(100);
    EXPECT_EQ(find<QLabel>("databaseFileCount")->text(), manyFiles);
    // Asks the database itself, as the label alone could still be showing a figure from before.
    EXPECT_EQ(store.database->statistics().assets, 1234567);

    alerts->answers = {1};
    QTest::mouseClick(find<QPushButton>("resetDatabaseButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("databaseFileCount")->text() == "0 files"; }, geminor::testing::kPatience));
    (void)window;
}

// The automatic-check switch takes effect when it is clicked, not at the next
// start: on, the updater checks at once (its feed offers a newer version) and
// every 24 hours after; off, no automatic check is scheduled.
TEST_F(SettingsWindow, TheAutomaticCheckSwitchTakesEffectWhenClicked)
{
    // The standard defaults belong to the whole process, so both keys are set outright instead of
    // relying on their values. They have to be off before the updater is created, or it could
    // start a check before the switch is touched.
    auto& standard = platform::UserDefaults::standard();
    standard.set(update::Updater::automaticChecksKey, false);
    standard.set(update::Updater::automaticDownloadsKey, false);
    OfferingFeed feed("9.9.9", "geminor-settings-updates");
    auto& server = feed.server;
    auto offers = std::make_shared<ScriptedAlerts>();
    auto& updates = app::UpdateManager::shared();
    updates.useUpdater(update::Updater::create(feed.configuration), offers, nullptr);
    // Takes the updater off the shared manager on every way out of the test. Declared after
    // `feed`, it runs while the feed's server still exists, so the updater cannot outlive what it
    // talks to.
    std::shared_ptr<void> detach(nullptr, [&](void*) { updates.useUpdater(nullptr, nullptr, nullptr); });
    settle(50);
    ASSERT_FALSE(updates.checksAutomatically());
    EXPECT_TRUE(server.requests().empty()) << "no check while the setting is off";

    open();
    auto* toggle = find<app::SwitchButton>("automaticChecksSwitch");
    ASSERT_FALSE(toggle->isChecked());
    // Set before the click, because the check starts with it and its offer needs an answer as soon
    // as it appears.
    offers->answers = {1};  // Not Now
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(update::Updater::automaticallyChecks(standard));
    EXPECT_TRUE(updates.checksAutomatically());
    // Waits for the offer and also for the updater to be ready again. Switching off while the
    // first check is still running could let a late request into the count taken below.
    ASSERT_TRUE(waitFor([&] { return offers->shown.size() == 1 && updates.canCheckForUpdates(); },
                        geminor::testing::kPatience));
    EXPECT_EQ(offers->shown[0].title, "Geminor 9.9.9 is available");

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(update::Updater::automaticallyChecks(standard));
    EXPECT_FALSE(updates.checksAutomatically());
    // The number of requests may be more than one for a single check, so the test keeps it and
    // demands only that nothing is added.
    const auto checked = server.requests().size();
    settle(100);
    EXPECT_EQ(server.requests().size(), checked);
    EXPECT_EQ(offers->shown.size(), 1u);
}

TEST_F(SettingsWindow, ResetDialogsTurnsTheConfirmationsBackOn)
{
    open();
    auto* reset = find<QPushButton>("resetDialogsButton");
    EXPECT_FALSE(reset->isEnabled()) << "all three are on by default";
    // Changed behind the open window: the button must follow the stored settings and not the state
    // it found on opening.
    storePreferences([](Preferences& p) { p.confirmBatchCleanup = false; });
    EXPECT_TRUE(reset->isEnabled());
    LogCapture log;
    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_TRUE(stored().confirmCleanSelected && stored().confirmCleanAll && stored().confirmBatchCleanup);
    EXPECT_EQ(storedOnDisk()["confirmBatchCleanup"], true);
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_TRUE(log.messages("INFO").empty());
}

TEST_F(SettingsWindow, PopoversOpenAndCloseFromTheirButtons)
{
    auto& window = open();
    auto* button = find<QToolButton>("implicitFileTypeInfoButton");
    // The button lies far down the page, so it is scrolled into view before the click, as a user
    // would have to.
    window.scrollArea()->ensureWidgetVisible(button);
    settle();
    auto* popover = find<app::Popover>("implicitFileTypeHelp");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return popover->isOpen(); }));
    EXPECT_EQ(popover->width(), 420);
    // Joins all labels with line breaks. That is why the check for ".xcworkspace" followed
    // directly by a line break proves that the list ends without a full stop.
    QString all;
    for (auto* label : popover->findChildren<QLabel*>()) {
        all += label->text() + "\n";
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse) << label->text().toStdString();
    }
    EXPECT_TRUE(all.contains("their contents are not scanned: .app, .appex, .band,")) << all.toStdString();
    EXPECT_TRUE(all.contains(".xcodeproj, .xcworkspace\n")) << "no full stop after the last";
    EXPECT_TRUE(all.contains("(chattr +i or +a)"));
    popover->hide();
    EXPECT_FALSE(popover->isOpen());
    // Checks that the button does not still take the popover for open after it was hidden by other
    // means; it would then need two presses.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return popover->isOpen(); })) << "one press opens it again";
    popover->hide();
    EXPECT_EQ(find<app::Popover>("performanceInfo")->width(), 380);
}

// Renders the window scrolled to each card, and its popovers, into
// build/<preset>/screenshots for a person to look at.
TEST_F(SettingsWindow, Screenshots)
{
    storePreferences([](Preferences& p) {
        p.usePrivilegedHelper = true;
        p.excludedDirectories = {"/opt", "/srv/media/archive/2019/a-rather-long-folder-name-that-needs-eliding/inner"};
    });
    // Set before the window opens: with the helper preference on, its status is looked up then,
    // and the pictures are to show the box that asks for action.
    helperAnswers = false;
    daemon->state = platform::DaemonStatus::notRegistered;
    model->addSourceFolder(tree.path().string());
    // The folder's check is finished before the pictures are taken, so the clone box does not
    // appear in a passing state that differs from run to run.
    ASSERT_TRUE(waitFor([&] { return model->cloneCapabilityChecked.count(tree.path().string()) > 0; }));
    auto& window = open();
    app::SettingsView::waitForHelperWork();
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("databaseFileCount")->text() != "0 files"; }));
    settle(100);
    const QString folder = QStringLiteral(GEMINOR_SCREENSHOT_FOLDER);
    QDir().mkpath(folder);
    auto save = [&](const QImage& image, const QString& name) {
        const auto png = folder + "/" + name + ".png";
        EXPECT_TRUE(image.save(png)) << png.toStdString();
    };
    int position = 1;
    for (auto* card : window.cards()) {
        window.scrollArea()->ensureWidgetVisible(card, 0, 0);
        // With zero margins the first card would be scrolled just to its own edge. Setting the bar
        // to zero shows the page from its very top.
        if (card == window.cards().front())
            window.scrollArea()->verticalScrollBar()->setValue(0);
        settle(50);
        const QImage image = window.grab().toImage();
        // On a screen with scaling the image has more pixels than the window has units; dividing
        // by the ratio makes the comparison hold on each display.
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(540, 720));
        // `mid(5)` cuts off the five characters of "card:". The third card, "card:Duplicate
        // Cleanup", is thus saved as "settings-3-duplicate-cleanup.png", and the number keeps the
        // files in page order.
        save(image, QStringLiteral("settings-%1-%2")
                        .arg(position++)
                        .arg(card->objectName().mid(5).toLower().replace(' ', '-')));
    }
    for (const auto& [button, popoverName] : std::vector<std::pair<const char*, const char*>>{
             {"performanceInfoButton", "performanceInfo"},
             {"implicitDirectoryInfoButton", "implicitDirectoryHelp"},
             {"implicitFileTypeInfoButton", "implicitFileTypeHelp"}}) {
        auto* anchor = find<QToolButton>(button);
        // The vertical margin of 200 keeps the button away from the edge of the view, leaving room
        // around it.
        window.scrollArea()->ensureWidgetVisible(anchor, 0, 200);
        settle(50);
        QTest::mouseClick(anchor, Qt::LeftButton);
        auto* popover = find<app::Popover>(popoverName);
        ASSERT_TRUE(waitFor([&] { return popover->isOpen(); }));
        settle(50);
        save(popover->grab().toImage(), QStringLiteral("settings-popover-") + QString::fromUtf8(popoverName));
        // Hidden before the next round, so that an open popover does not swallow the click meant
        // for the next button.
        popover->hide();
        settle();
    }
}

}  // namespace geminor::test
