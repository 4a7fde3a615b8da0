#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>

#include "app/QuitCoordinator.h"
#include "app/Views/MainToolbar.h"
#include "app/UpdateManager.h"
#include "platform/UserDefaults.h"
#include "OfferingFeed.h"
#include "update/Updater.h"

namespace geminor::test {

using Screenshots = WindowFixture;

// The README's picture: the window of a first session, once the tree was
// added as a source folder and scanned from the toolbar's Scan, with a set
// selected. Made anew with the window it pictures, so it never goes stale.
class FirstSession : public WindowFixture {
protected:
    FirstSession() { prescan = false; }
};

TEST_F(FirstSession, TheReadmePictureIsTheWindowAfterAScan)
{
    model().addSourceFolder(tree.path().string());
    auto* scan = view().toolbar()->scanAction();
    ASSERT_TRUE(waitFor([&] { return scan->isEnabled(); }));
    scan->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, 60));
    select("beach.jpg");
    // As a user sees it a moment later, once the added folder's toast is gone.
    ASSERT_TRUE(waitFor([&] { return !model().toastMessage.value(); }, 10));
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle(200);
    EXPECT_TRUE(scan->isEnabled()) << "ready for the next scan";
    const QImage picture = composed(window(), {});
    save(picture, "readme-main-window");
    QDir().mkpath(QFileInfo(QStringLiteral(GEMINOR_README_SCREENSHOT)).path());
    EXPECT_TRUE(picture.save(QStringLiteral(GEMINOR_README_SCREENSHOT)));
}

// Renders the main window, its menus and the quit questions into
// build/<preset>/screenshots for a person to look at.
TEST_F(Screenshots, MainWindowMenusAndQuitQuestions)
{
    select("beach.jpg");
    // The offscreen screen is smaller than the window: at the origin, menus
    // open under their titles instead of being pushed onto the screen.
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle(100);
    const QImage mainWindow = composed(window(), {});
    save(mainWindow, "main-window");

    for (const auto& [title, name] :
         std::vector<std::pair<QString, const char*>>{{"&File", "menu-file"}, {"&Edit", "menu-edit"}, {"&View", "menu-view"}}) {
        SCOPED_TRACE(name);
        QMenu* menu = nullptr;
        QAction* menuAction = nullptr;
        for (auto* action : window().menuBar()->actions()) {
            if (action->text() == title) {
                menu = action->menu();
                menuAction = action;
            }
        }
        ASSERT_NE(menu, nullptr);
        const auto at = window().menuBar()->mapToGlobal(window().menuBar()->actionGeometry(menuAction).bottomLeft());
        menu->popup(at);
        settle(100);
        save(composed(window(), {menu}), name);
        menu->hide();
        settle();
    }

    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    for (const auto& [kind, name] : std::vector<std::pair<GeminorModel::QuitInterruption, const char*>>{
             {GeminorModel::QuitInterruption::scan, "quit-scan"},
             {GeminorModel::QuitInterruption::cleanup, "quit-cleanup"}}) {
        SCOPED_TRACE(name);
        presenters.alerts->present(app::QuitCoordinator::questionFor(static_cast<int>(kind)), [](int) {});
        saveMessageBox(window(), name);
    }

    SCOPED_TRACE("update-available");
    using namespace geminor::testing;
    platform::UserDefaults::standard().set(update::Updater::automaticChecksKey, false);
    platform::UserDefaults::standard().set(update::Updater::automaticDownloadsKey, false);
    OfferingFeed feed("1.4.0", "geminor-screenshot-updates");
    auto& updates = app::UpdateManager::shared();
    updates.useUpdater(update::Updater::create(feed.configuration), presenters.alerts, nullptr);
    updates.checkForUpdates();
    saveMessageBox(window(), "update-available", kPatience);
    updates.useUpdater(nullptr, nullptr, nullptr);
}

}  // namespace geminor::test
