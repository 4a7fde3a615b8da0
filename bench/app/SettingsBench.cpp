// The settings window open over a scan of a tree made by bench/scan's
// scan_tree_generator (100,000 files by default):
//
//   QT_QPA_PLATFORM=offscreen settings_bench <tree root> [assets, default 1000000]
//
// The database is first seeded with that many assets. Then, idle, the
// database figures are refreshed once; the scan starts; while it runs the
// bench types 50 keystrokes into the patterns editor, makes 20 switch and
// segment changes and refreshes the figures again. A 10 ms heartbeat timer
// on the main thread reports the longest gap between its ticks (a stall).
// Also: main-thread time per keystroke, and how many times the defaults file
// was written for all those changes (coalesced).

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <sqlite3.h>

#include "app/MainExecutorBinding.h"
#include "app/PreferencesManager.h"
#include "app/Presenters.h"
#include "app/Views/SegmentedPicker.h"
#include "app/Views/SettingsView.h"
#include "app/Views/SwitchButton.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/UserDefaults.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ScanCache.h"

using namespace geminor;

namespace {

// Answers each call at once with a fixed result, so the helper status shown in the window depends
// on no installed service and on no wait for one.
class IdleDaemon final : public platform::DaemonService {
public:
    platform::DaemonStatus status() override { return platform::DaemonStatus::enabled; }
    platform::DaemonResult registerService() override { return platform::DaemonResult::success(); }
    platform::DaemonResult unregisterService() override { return platform::DaemonResult::success(); }
};

// Calls answer with 0 before present() returns. No dialog opens, so a nested modal loop can't hold
// up the scripted typing and clicking.
class NoAlerts final : public app::AlertPresenter {
public:
    void present(const app::Alert&, std::function<void(int)> answer) override { answer(0); }
};

// Writes through a connection of its own and creates no table, so the assets table must exist
// already: main() constructs the database on this file first. The rows get ids seed-1, seed-2 and
// so on.
void seedAssets(const std::filesystem::path& file, long count)
{
    sqlite3* connection = nullptr;
    sqlite3_open(file.c_str(), &connection);
    // The database object has the same file open. If it holds a lock, the insert waits up to 30 s
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(connection, 30000);
    // The recursion emits 1 before it tests the limit: a count of 3 gives 1, 2, 3, and a count of
    // 0 still gives one row. As a single statement it is also one transaction, so a million rows
    // don't cost a commit each.
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(count) + ") INSERT INTO assets(asset_id, asset_name) SELECT 'seed-' || i, 'f' FROM n;";
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "seeding failed: %s\n", sqlite3_errmsg(connection));
    sqlite3_close(connection);
}

// Runs the event loop until `done`, waiting for events as the application
// does (a loop of processEvents calls would spin a CPU of its own).
void runUntil(const std::function<bool()>& done)
{
    // Work that finished synchronously returns here without entering the loop or waiting for a
    // first tick.
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The condition is polled on the calling thread about every 5 ms, so a change can be noticed
    // that much late. There is no time limit: the condition has to come true through events or
    // other threads.
    check.start(5);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tree root> [assets]\n", argv[0]);
        return 2;
    }
    // Has to precede the QApplication constructor, which picks the platform plugin. A value set by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Declared outside the block below, so it outlives the model and is still in place for the
    // event processing at teardown.
    app::MainExecutorBinding binding;
    const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    // Text that isn't a number gives 0, which seeds one row.
    const long assets = argc > 2 ? std::atol(argv[2]) : 1000000;
    const auto folder = std::filesystem::temp_directory_path() / ("geminor-settings-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto databaseFile = folder / "geminor.db";

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    {
        // Whatever uses the folder lives in this block, so the destructors have run before the
        // folder is removed.
        DatabaseUpdateDebouncer notice{0.5};
        ProcessedFilesDatabase database(databaseFile, 5000, notice);
        seedAssets(databaseFile, assets);
        AppSettings::Preferences fixed;
        fixed.minimumFileSize = 0;
        auto model = GeminorModel::create(database, std::make_shared<ScanCache>(), fixed);
        model->addSourceFolder(root);

        // The preferences changed by the typing and clicking go to this file in the temporary
        // folder, which is removed with it.
        platform::UserDefaults defaults(folder / "defaults.json");
        SettingsManager settings(defaults);
        PreferencesManager::Services figures;
        // Holds the database by reference, which is valid because the database is declared earlier
        // and so destroyed after the preferences.
        figures.countAssets = [&database] { return database.statistics().assets; };
        figures.databaseFile = databaseFile;
        auto preferences = std::make_shared<PreferencesManager>(settings, std::move(figures));
        // A link that reaches nothing: ping reports unreachable at once, and initialize drops its
        // reply.
        HelperStatusManager::HelperLink link;
        link.ping = [](HelperStatusManager::Reply, std::function<void(HelperStatusManager::NoConnection)> none) {
            none(HelperStatusManager::NoConnection::unreachable);
        };
        link.initialize = [](const std::string&, HelperStatusManager::Reply) {};
        HelperStatusManager helper(std::make_shared<IdleDaemon>(), link, {});

        app::SettingsView::Services services;
        services.model = model;
        services.preferences = preferences;
        services.alerts = std::make_shared<NoAlerts>();
        services.helperStatus = &helper;
        // Has no parent, so it is deleted by hand below. It keeps a plain pointer to helper and
        // must go before helper does.
        auto* view = new app::SettingsView(std::move(services));
        view->show();
        if (!QTest::qWaitForWindowExposed(view))
            std::fprintf(stderr, "the window was not shown\n");

        // Gaps include the 10 ms interval itself: ticks at 0, 10 and 75 ms give 65, and a loop
        // that is never held up reads about 10, not 0.
        double longestGap = 0;
        auto lastTick = Clock::now();
        QTimer heartbeat;
        heartbeat.setInterval(10);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            longestGap = std::max(longestGap, ms(now - lastTick));
            lastTick = now;
        });
        heartbeat.start();

        // The callback writes to a local flag, so this must not return before it has run. The time
        // includes up to about 5 ms until runUntil notices the flag.
        auto refreshTime = [&] {
            bool done = false;
            const auto start = Clock::now();
            preferences->refreshDatabaseStats([&] { done = true; });
            runUntil([&] { return done; });
            return ms(Clock::now() - start);
        };
        const double idleRefresh = refreshTime();
        std::printf("refreshDatabaseStats idle: %.1f ms (%lld assets)\n", idleRefresh,
                    static_cast<long long>(preferences->databaseFileCount.value()));
        // Drops the gaps from showing the window and the idle refresh. Resetting lastTick too
        // keeps the time before this point out of the next gap.
        longestGap = 0;
        lastTick = Clock::now();

        const auto writesBefore = defaults.fileWrites();
        const auto scanStart = Clock::now();
        model->requestScan();
        // Without this wait, the later wait for the scan's end could succeed before the scan had
        // begun.
        runUntil([&] { return model->isScanning.value(); });

        // The stall while the window is used, apart from what the scan's own publication holds.
        const double stallBeforeInteraction = longestGap;
        // lastTick stays as it is, so a gap already under way here counts in full towards the
        // interaction.
        longestGap = 0;
        auto* editor = view->findChild<QPlainTextEdit*>(QStringLiteral("excludePatternsEditor"));
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        double keystrokeTime = 0;
        // Starts with a line break so the first pattern doesn't join the editor's last line. The
        // text has 40 characters, so keystrokes 41 to 50 repeat its first ten and end in the
        // unfinished pattern /^t.
        const char* typed = "\n*.bak\n/^tmp-[0-9]+$/\nThumbs.db\n~*.docx\n";
        int keystrokes = 0;
        for (int i = 0; keystrokes < 50; ++i, ++keystrokes) {
            const char c = typed[i % std::strlen(typed)];
            QElapsedTimer timer;
            timer.start();
            if (c == '\n')
                QTest::keyClick(editor, Qt::Key_Return);
            else
                QTest::keyClicks(editor, QString(QChar(c)));
            // Covers only what the editor does before the key call returns. Work it leaves for
            // later runs in the wait below and shows up in the heartbeat's gaps instead.
            keystrokeTime += static_cast<double>(timer.nsecsElapsed()) / 1e6;
            QTest::qWait(15);
        }
        auto* hashSwitch = view->findChild<app::SwitchButton*>(QStringLiteral("verifyInBackgroundSwitch"));
        auto* mode = view->findChild<app::SegmentedPicker*>(QStringLiteral("cleanupModePicker"));
        // Even turns click the switch, ten times in all. Odd turns go round the segments: i = 1,
        // 3, 5, 7 picks 0, 1, 2, 0.
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0)
                QTest::mouseClick(hashSwitch, Qt::LeftButton);
            else
                QTest::mouseClick(mode->segment((i / 2) % 3), Qt::LeftButton);
            QTest::qWait(15);
        }
        // -1 marks a scan that ended before the refresh could start. The stall is read after this
        // line, so it includes the refresh.
        const double scanRefresh = model->isScanning.value() ? refreshTime() : -1;
        const double stallDuringInteraction = longestGap;
        runUntil([&] { return !model->isScanning.value(); });
        const double scanSeconds = std::chrono::duration<double>(Clock::now() - scanStart).count();
        // A coalesced write may still be pending. Flushing before fileWrites() is read below gets
        // it counted.
        defaults.flush();
        heartbeat.stop();

        std::printf("scan: %.1f s with the settings window open\n", scanSeconds);
        std::printf("longest main-thread stall (10 ms heartbeat) while typing, clicking and refreshing: %.1f ms "
                    "(limit 100 ms)\n",
                    stallDuringInteraction);
        // longestGap was not reset after the interaction, so it also holds the rest of the scan.
        // With stallBeforeInteraction, the maximum spans everything since the scan was requested.
        std::printf("longest main-thread stall over the whole scan and its publication: %.1f ms\n",
                    std::max({stallBeforeInteraction, stallDuringInteraction, longestGap}));
        // The 50 here and the 70 below (50 keystrokes and 20 clicks) repeat the loop bounds above
        // and have to change with them.
        std::printf("main-thread time per keystroke: %.2f ms (50 keystrokes)\n", keystrokeTime / 50);
        std::printf("defaults file writes for 70 changes: %llu\n",
                    static_cast<unsigned long long>(defaults.fileWrites() - writesBefore));
        if (scanRefresh >= 0)
            std::printf("refreshDatabaseStats during the scan: %.1f ms\n", scanRefresh);
        else
            std::printf("refreshDatabaseStats during the scan: the scan ended first\n");

        // The order matters: the view goes first, as it uses the model and helper. Then background
        // work is waited for, and processEvents delivers what it queued for this thread. Releasing
        // the model can leave more of both, hence the second round, all while the database still
        // exists.
        delete view;
        app::SettingsView::waitForHelperWork();
        GeminorModel::waitUntilScanJobsEnded();
        TaskRunner::shared().waitUntilIdle();
        QCoreApplication::processEvents();
        model.reset();
        TaskRunner::shared().waitUntilIdle();
        QCoreApplication::processEvents();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
