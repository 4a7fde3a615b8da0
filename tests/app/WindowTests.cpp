#include "AppTestSupport.h"

#include <QClipboard>
#include <QLineEdit>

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
