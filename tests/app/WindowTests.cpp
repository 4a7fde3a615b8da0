#include "AppTestSupport.h"

#include <nlohmann/json.hpp>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScreen>

#include "app/QuitCoordinator.h"
#include "app/Views/FolderChooserDialog.h"
#include "app/Views/MainToolbar.h"
#include "platform/UserDefaults.h"

namespace geminor::test {

using MainWindowManager = WindowFixture;

TEST_F(MainWindowManager, OneWindowThatClosingOnlyHides)
{
    auto* first = &window();
    auto* content = &view();
    EXPECT_TRUE(first->windowTitle().isEmpty());
    EXPECT_EQ(content->size(), QSize(1024, 650));
    app::WindowManager::shared().showMainWindow();
    EXPECT_EQ(&window(), first);
    EXPECT_EQ(&view(), content);

    LogManager::shared().setDebugEnabled(true);
    geminor::testing::LogCapture log;
    EXPECT_FALSE(first->close()) << "the close is refused";
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(log.has("DEBUG", "WindowManager: windowWillClose called"));
    LogManager::shared().setDebugEnabled(false);

    select("report.txt");
    app::WindowManager::shared().showMainWindow();
    EXPECT_EQ(&window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_NE(view().selectedGroup(), nullptr) << "the same window with its selection";
}

TEST_F(MainWindowManager, NeverSmallerThanItsMinimum)
{
    struct Case {
        QSize asked;
        QSize got;
    };
    for (const Case& c : std::vector<Case>{{{800, 400}, {1024, 580}},
                                           {{1300, 400}, {1300, 580}},
                                           {{800, 900}, {1024, 900}}}) {
        SCOPED_TRACE(std::to_string(c.asked.width()) + "x" + std::to_string(c.asked.height()));
        window().resize(c.asked);
        EXPECT_EQ(window().size(), c.got);
    }
}

// Edit ▸ Copy: a focused text field copies its own text; with the window
// itself focused, the selected file's path.
TEST_F(MainWindowManager, CopyGoesByFocus)
{
    auto* clipboard = QGuiApplication::clipboard();
    const auto path = selectPlainCopy("report.txt");
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    if (auto* focus = QApplication::focusWidget())
        focus->clearFocus();
    settle();
    ASSERT_TRUE(app::WindowManager::shared().isMainWindowKey());
    ASSERT_TRUE(command("Copy")->isEnabled());
    QTest::keyClick(&window(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), path);

    auto* field = new QLineEdit(&view());
    field->setText("field text");
    field->show();
    field->setFocus();
    field->selectAll();
    settle();
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text().toStdString(), "field text");
    delete field;
}

}  // namespace geminor::test

namespace geminor::test {

// A second window made in the same home (the next start) comes back where
// the user left the first, at its size, with the preview as it was (the
// model keeps the sidebar's flag itself).
TEST_F(MainWindowManager, TheNextWindowRemembersPlaceSizeAndPanels)
{
    view().toolbar()->previewAction()->trigger();
    settle();
    ASSERT_TRUE(view().previewColumn()->isVisible());
    window().resize(1500, 820);
    window().move(37, 21);
    settle(50);
    const QSize size = window().size();
    const QPoint corner = window().pos();
    ASSERT_EQ(size, QSize(1500, 820));

    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
    settle(50);
    EXPECT_EQ(window().size(), size);
    EXPECT_EQ(window().pos(), corner);
    EXPECT_TRUE(view().previewColumn()->isVisible());

    // A hidden preview is kept as well.
    view().toolbar()->previewAction()->trigger();
    settle();
    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
    settle(50);
    EXPECT_FALSE(view().previewColumn()->isVisible());
}

// The user quits with the window maximised: the next start shows it
// maximised, and restoring it gives back the place and size it had before.
// Quit while not maximised, it comes back so.
TEST_F(MainWindowManager, AWindowQuitMaximisedComesBackMaximisedOverItsSize)
{
    const auto quitAndStartAgain = [this] {
        int exits = 0;
        app::QuitCoordinator quit({.alerts = alerts,
                                   .model = [this] { return view().sharedModel(); },
                                   .database = store.database.get(),
                                   .exit = [&exits] { ++exits; }});
        quit.requestQuit();
        ASSERT_TRUE(waitFor([&] { return exits > 0; }));
        platform::UserDefaults::flushAll();
        platform::UserDefaults::standard().reload();
        app::WindowManager::shared().resetForTesting();
        app::WindowManager::shared().showMainWindow();
        ASSERT_TRUE(waitFor([this] { return !model().isLoadingResults.value(); }));
        settle(50);
    };
    window().resize(1100, 620);
    window().move(30, 20);
    settle(50);
    const QRect normal(window().pos(), window().size());
    window().showMaximized();
    ASSERT_TRUE(waitFor([this] { return window().isMaximized(); }));
    settle(50);

    quitAndStartAgain();
    EXPECT_TRUE(window().isMaximized());
    window().showNormal();
    ASSERT_TRUE(waitFor([this] { return !window().isMaximized(); }));
    settle(50);
    EXPECT_EQ(QRect(window().pos(), window().size()), normal);

    quitAndStartAgain();
    EXPECT_FALSE(window().isMaximized());
    EXPECT_EQ(QRect(window().pos(), window().size()), normal);
}

// A place no screen shows any more (a monitor since unplugged) gives the
// centred first-start window at the size kept.
TEST_F(MainWindowManager, AnUnseenPlaceIsCentred)
{
    platform::UserDefaults::standard().set(app::WindowManager::windowFrameKey,
                                           {{"x", 90000}, {"y", 90000}, {"width", 1100}, {"height", 700}});
    app::WindowManager::shared().resetForTesting();
    app::WindowManager::shared().showMainWindow();
    settle(50);
    EXPECT_EQ(window().size(), QSize(1100, 700));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((window().frameGeometry().center() - screen.center()).manhattanLength(), 4) << "centred, to rounding";
}

// Add Folder's chooser opens at the home folder, not the folder the
// program was started from.
TEST_F(MainWindowManager, TheFolderChooserOpensAtHome)
{
    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    presenters.files->chooseFolder("Select a folder to scan for duplicates", "Add Folder", {}, [](std::optional<QString>) {});
    app::FolderChooserDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window().findChild<app::FolderChooserDialog*>();
        return dialog != nullptr && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->directory(), QFile::encodeName(QDir::home().absolutePath()).toStdString());
    dialog->reject();
    settle();
}

}  // namespace geminor::test
