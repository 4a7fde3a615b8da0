// What the window draws is legible at its first size: the status bar's
// badges, the tinted symbols, the columns' titles, the copies in the detail
// pane, the quit bar's progress, and the contrast of a few marks as rendered.

#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/DetailPane.h"
#include "app/Views/DuplicateFoldersOutline.h"
#include "app/Views/FoldersView.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/QuitBar.h"
#include "app/Views/SegmentedPicker.h"
#include "app/Views/SettingsView.h"
#include "app/Views/BreadcrumbSourceFolderRow.h"
#include "app/Views/SourceFoldersPopover.h"
#include "app/Views/StatBadge.h"
#include "app/Views/StatusBar.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "foundation/SettingsManager.h"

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

// WCAG's relative luminance of a colour and the contrast ratio of two
// (1:1 for the same colour, 21:1 for black on white).
double luminance(const QColor& colour)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor& one, const QColor& other)
{
    const double a = luminance(one) + 0.05;
    const double b = luminance(other) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

// What a part of the rendered window shows: the colour most of its pixels
// have, near enough (what it is drawn on, a gradient counted as one), and
// how many pixels stand out from that by at least a ratio.
struct Rendered {
    QImage image;

    static Rendered of(QWidget* widget, QWidget* window)
    {
        const QImage whole = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const qreal ratio = whole.devicePixelRatio();
        const QRect at(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
        return Rendered{whole.copy(at)};
    }

    QColor background() const
    {
        // Colours in steps of 16 per channel; the answer is the mean of the
        // commonest step's pixels.
        struct Sum {
            int count = 0;
            long red = 0, green = 0, blue = 0;
        };
        std::map<QRgb, Sum> steps;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                auto& sum = steps[pixel & 0xf0f0f0u];
                ++sum.count;
                sum.red += qRed(pixel);
                sum.green += qGreen(pixel);
                sum.blue += qBlue(pixel);
            }
        }
        const auto most = std::max_element(steps.begin(), steps.end(),
                                           [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
        if (most == steps.end())
            return {};
        const auto& sum = most->second;
        return QColor(int(sum.red / sum.count), int(sum.green / sum.count), int(sum.blue / sum.count));
    }

    int pixelsStandingOut(double ratio) const
    {
        const QColor ground = background();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                count += contrast(QColor::fromRgb(image.pixel(x, y)), ground) >= ratio ? 1 : 0;
        }
        return count;
    }
};

}  // namespace

using Legibility = WindowFixture;

// A source folder's remove button is a symbol that stands out from the
// popover as a control must (3:1), not a pale mark beside the row.
TEST_F(Legibility, TheRemoveFolderSymbolStandsOutFromThePopover)
{
    model().setSourceFolders({SourceFolder{"a", tree.path().string(), std::nullopt, true}});
    window().move(0, 0);
    view().toolbar()->foldersAction()->trigger();
    auto* popover = view().sourceFoldersPopover();
    ASSERT_TRUE(waitFor([&] { return popover->isVisible() && popover->rows().size() == 1; }));
    settle(100);
    auto* remove = popover->rows().front()->removeButton();
    ASSERT_TRUE(remove->isEnabled());
    const auto rendered = Rendered::of(remove, popover);
    const int side = remove->iconSize().width();
    EXPECT_GE(rendered.pixelsStandingOut(3.0), side * side / 8)
        << "a drawing of its own size, at 3:1 against " << rendered.background().name().toStdString();
    save(composed(window(), {popover}), "popover-remove-symbol");
    state().showFolders.set(false);
    settle();
}

// The chosen cleanup mode of the settings window, opened from the toolbar:
// its segment differs from the others at 3:1, and its title reads on it at
// 4.5:1.
TEST_F(Legibility, TheChosenCleanupModeStandsOut)
{
    // The clicks below store the mode: the next test finds it as it was.
    const auto stored = SettingsManager::shared().settings.value().preferences.cleanupMode;
    view().toolbar()->settingsAction()->trigger();
    app::SettingsView* settings = nullptr;
    ASSERT_TRUE(waitFor([&] {
        settings = qobject_cast<app::SettingsView*>(view().openSheet("Settings"));
        return settings != nullptr && settings->isVisible();
    }));
    settle(100);
    auto* picker = settings->findChild<app::SegmentedPicker*>("cleanupModePicker");
    ASSERT_NE(picker, nullptr);
    for (int chosen = 0; chosen < 3; ++chosen) {
        SCOPED_TRACE(picker->segment(chosen)->text().toStdString());
        QTest::mouseClick(picker->segment(chosen), Qt::LeftButton);
        settle(50);
        ASSERT_EQ(picker->current(), chosen);
        const auto on = Rendered::of(picker->segment(chosen), settings);
        const auto off = Rendered::of(picker->segment((chosen + 1) % 3), settings);
        EXPECT_GE(contrast(on.background(), off.background()), 3.0)
            << on.background().name().toStdString() << " beside " << off.background().name().toStdString();
        const QFontMetrics metrics(picker->segment(chosen)->font());
        // About a quarter of a title's box is ink.
        const QSize title = metrics.size(0, picker->segment(chosen)->text());
        EXPECT_GE(on.pixelsStandingOut(4.5), title.width() * title.height() / 12) << "the title reads on its segment";
        EXPECT_GE(off.pixelsStandingOut(4.5), title.width() * title.height() / 12) << "and the others on theirs";
    }
    save(settings->grab().toImage(), "settings-chosen-cleanup-mode");
    settings->close();
    settle();
    SettingsManager::shared().updatePreferences([stored](AppSettings::Preferences& p) { p.cleanupMode = stored; });
    SettingsManager::shared().save();
}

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
