// What the window draws is legible at its first size: the status bar's
// badges, the tinted symbols, the columns' titles, the copies in the detail
// pane and the quit bar's progress.

#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/DetailPane.h"
#include "app/Views/DuplicateFoldersOutline.h"
#include "app/Views/FoldersView.h"
#include "app/Views/QuitBar.h"
#include "app/Views/SourceFoldersPopover.h"
#include "app/Views/StatBadge.h"
#include "app/Views/StatusBar.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"

namespace geminor::test {

namespace {

// The opaque pixels of a drawing, and how many of them have the colour.
struct Ink {
    int opaque = 0;
    int matching = 0;
};

Ink inkOf(const QPixmap& pixmap, const QColor& colour)
{
    Ink ink;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 128)
                continue;
            ++ink.opaque;
            if (std::abs(pixel.red() - colour.red()) <= 8 && std::abs(pixel.green() - colour.green()) <= 8 &&
                std::abs(pixel.blue() - colour.blue()) <= 8)
                ++ink.matching;
        }
    }
    return ink;
}

}  // namespace

using Legibility = WindowFixture;

TEST_F(Legibility, StatusBadgesAreSymbolsInTheTextColourAtTheCaptionsHeight)
{
    const auto badges = view().statusBar()->findChildren<app::StatBadge*>();
    ASSERT_EQ(badges.size(), 3);
    for (auto* badge : badges) {
        SCOPED_TRACE(badge->label().toStdString());
        const QPixmap symbol = badge->symbolLabel()->pixmap();
        ASSERT_FALSE(symbol.isNull());
        const int caption = QFontMetrics(app::captionFont(badge, 1)).height();
        EXPECT_GE(symbol.deviceIndependentSize().height(), caption);
        EXPECT_GE(caption, 12);
        const auto ink = inkOf(symbol, badge->palette().color(QPalette::WindowText));
        EXPECT_GT(ink.opaque, caption) << "a drawing, not an empty square";
        EXPECT_EQ(ink.matching, ink.opaque) << "one colour: the text's";
    }
    save(view().statusBar()->grab().toImage(), "status-bar-badges");
}

// Each digit takes the widest digit's room: a total keeps its width as it counts.
TEST_F(Legibility, TotalsUseTabularDigits)
{
    app::TabularDigitsLabel label;
    label.setFont(app::captionFont(&label, 1, QFont::DemiBold));
    const QFontMetrics metrics(label.font());
    int widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    struct Case {
        const char* text;
        int digits;
        const char* rest;
    };
    for (const Case& c : std::vector<Case>{{"1,111", 4, ","}, {"8,808", 4, ","}, {"4.1 GB", 2, ". GB"}, {"0", 1, ""}}) {
        SCOPED_TRACE(c.text);
        label.setText(QString::fromUtf8(c.text));
        EXPECT_EQ(label.text(), QString::fromUtf8(c.text));
        EXPECT_EQ(label.sizeHint().width(), c.digits * widest + metrics.horizontalAdvance(QString::fromUtf8(c.rest)));
    }
}

// Tinting keeps a symbol's details only in its one-colour drawing.
TEST_F(Legibility, TintedSymbolsUseTheOneColourDrawings)
{
    for (const char* symbol : {"folder.badge.plus", "trash", "doc", "doc.on.doc", "externaldrive"}) {
        SCOPED_TRACE(symbol);
        EXPECT_TRUE(app::symbolicIcon(symbol).name().endsWith("-symbolic")) << app::symbolicIcon(symbol).name().toStdString();
    }
}

TEST_F(Legibility, RemoveAllIsRedInTextAndSymbol)
{
    model().setSourceFolders({SourceFolder{"a", tree.path().string(), std::nullopt, true}});
    state().showFolders.set(true);
    auto* popover = view().sourceFoldersPopover();
    ASSERT_TRUE(waitFor([&] { return popover->isVisible() && popover->removeAllButton()->isVisible(); }));
    auto* button = popover->removeAllButton();
    const QColor red = button->palette().color(QPalette::ButtonText);
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 60);
    const auto ink = inkOf(button->icon().pixmap(button->iconSize()), red);
    EXPECT_GT(ink.opaque, 10);
    EXPECT_EQ(ink.matching, ink.opaque);
    settle(100);
    save(composed(window(), {popover}), "remove-all");
    state().showFolders.set(false);
    settle();
}

// The first window shows at least three copies of a set below its list.
TEST_F(Legibility, TheDetailPaneShowsThreeCopiesAtTheFirstSize)
{
    select("beach.jpg");
    settle(100);
    auto* list = view().detailView()->copiesList();
    ASSERT_GE(list->model()->rowCount(), 4);
    const QRect third = list->visualRect(list->model()->index(2, 0));
    EXPECT_LE(third.bottom(), list->viewport()->height()) << "viewport " << list->viewport()->height();
    save(window().grab().toImage(), "window-first-size");
}

TEST_F(Legibility, TheQuitBarShowsARunningBar)
{
    model().isQuitting.set(true);
    auto* bar = view().quitBar();
    ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
    auto* progress = bar->progressBar();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 0) << "it runs without an end";
    settle(100);
    save(bar->grab().toImage(), "quit-bar");
    model().isQuitting.set(false);
    settle();
}

TEST_F(Legibility, FolderColumnTitlesFit)
{
    auto& outline = *view().foldersModeView()->outline();
    auto* header = outline.header();
    for (int section = 1; section < header->count(); ++section) {
        SCOPED_TRACE(header->model()->headerData(section, Qt::Horizontal).toString().toStdString());
        EXPECT_GE(header->sectionSize(section), header->sectionSizeHint(section));
    }
}

}  // namespace geminor::test
