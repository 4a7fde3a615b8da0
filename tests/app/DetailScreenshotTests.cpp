/*
 * Puts a window into one state after another and saves a picture of each: an empty preview, the
 * detail pane, a row's menu, the clean-all question, then an image and a text preview. Two small
 * files written to a temporary folder feed the previews, and a hand-made duplicate group goes
 * through the model's filter before the shared state selects it. The steps run in one test and
 * lean on each other: the row's menu, for example, needs the group already selected and listed.
 * Waits between the steps let work finish that the event loop delivers later.
 */
#include <QLinearGradient>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QSplitter>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/ThumbnailCache.h"
#include "app/Views/DetailPane.h"
#include "app/Views/PreviewPanel.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

using DetailScreenshots = WindowFixture;

// ASSERT_TRUE needs a function that returns void, and on failure it leaves just this one: the
// calling test carries on after a failed save.
void savePicture(const std::string& path)
{
    QImage image(640, 420, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 420);
    sky.setColorAt(0, QColor(0xff, 0x9a, 0x3c));
    // At 0.6 the middle colour falls on y 252 (0.6 * 420), almost level with the disc's centre at
    // 250.
    sky.setColorAt(0.6, QColor(0xd9, 0x4f, 0x70));
    sky.setColorAt(1, QColor(0x2d, 0x2a, 0x6e));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0xff, 0xe0, 0x8a));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(420, 250), 70, 70);
    // Painted after the disc, which reaches down to y 320 (250 + 70), so the band from 300 hides
    // its lowest 20 pixels.
    painter.fillRect(QRect(0, 300, 640, 120), QColor(0x1c, 0x1b, 0x3a));
    painter.end();
    ASSERT_TRUE(image.save(QString::fromStdString(path), "JPEG"));
}

bool settled(app::PreviewPanel& panel) { return !panel.preview()->isLoading() && panel.sizeSettled(); }

// The detail pane with every badge, a row's menu, the clean-all question and
// the preview panel in its three looks.
TEST_F(DetailScreenshots, DetailPaneRowMenuAndPreview)
{
    geminor::testing::TempFolder folder("geminor-shots");
    const std::string primary = folder / "Pictures/Holidays/sunset.jpg";
    // QImage::save doesn't create missing folders, so the parent has to exist first.
    std::filesystem::create_directories(std::filesystem::path(primary).parent_path());
    savePicture(primary);
    geminor::testing::writeFile(folder / "Notes/trip-notes.txt",
                                "Day 1\n  Arrived late; the harbour lights were beautiful.\n\nDay 2\n  Sunset walk, "
                                "photos from the pier.\n  <b>not bold</b> & plain text only\n");

    window().resize(1440, 900);
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));

    // No item yet: the panel's empty state.
    state().showPreviewPanel.set(true);
    settle(100);
    save(composed(window(), {}), "preview-none");
    state().showPreviewPanel.set(false);

    using Reason = DuplicatePath::ProtectionReason;
    auto copy = [](std::string path, bool isPrimary, bool clone, Reason protection) {
        DuplicatePath item;
        item.id = CopyID::make();
        item.path = std::move(path);
        item.fileSize = 2'431'118;
        item.isPrimary = isPrimary;
        item.isClone = clone;
        item.protection = std::move(protection);
        return item;
    };
    // Only the primary is written to disk; the others are bare paths. Index 4, the Downloads copy,
    // is used again below for the selection and for the menu's row, so moving an entry changes
    // both.
    std::vector<DuplicatePath> copies = {
        copy(primary, true, false, Reason::none()),
        copy(folder / "Backup/2023/Holidays/sunset.jpg", false, true, Reason::none()),
        copy(folder / "Archive/locked/sunset.jpg", false, false, Reason::locked()),
        copy(folder / "Library/Family.photoslibrary/originals/5/sunset.jpg", false, false,
             Reason::protectedContainer("photoslibrary")),
        copy(folder / "Downloads/sunset (1).jpg", false, false, Reason::none()),
        copy(folder / "Desktop/old stuff/sunset copy.jpg", false, false, Reason::none()),
    };
    auto group = makeDuplicateGroup("9F3A6C0B-44D2-4E61-A8E7-2C5D1B7E90AF", "sunset.jpg", primary, copies);
    auto groups = model().duplicateGroups().value();
    groups.insert(groups.begin(), group);
    model().setDuplicateGroups(groups);
    model().applyFilter();
    // The selection that follows names this group by its id, so wait until the filtered list
    // contains it.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& shown : model().filteredGroups.value()) {
            if (shown->id == group.id)
                return true;
        }
        return false;
    }));
    state().selectedGroupID.set(group.id);
    state().selectedPathID.set(group.paths[4].id);
    state().activePane.set(app::FocusPane::pathList);
    auto* pane = view().detailView();
    if (auto* split = qobject_cast<QSplitter*>(view().filesView()))
        split->setSizes({230, 560});
    ASSERT_TRUE(waitFor([&] { return app::ThumbnailCache::shared().cachedImage(primary).has_value(); }));
    settle(200);
    save(composed(window(), {}), "detail-pane");

    auto* list = pane->copiesList();
    const QRect row = list->visualRect(list->model()->index(4, 0));
    emit list->customContextMenuRequested(row.center());
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitFor([&] {
        menu = pane->findChild<QMenu*>();
        return menu != nullptr && menu->isVisible();
    }));
    settle(100);
    save(composed(window(), {menu}), "row-menu");
    menu->close();
    settle();

    pane->requestCleanAll();
    ASSERT_FALSE(alerts->shown.empty());
    // The request's alert was recorded in the fixture's list. Presenting the last one through
    // desktop presenters gives a box to photograph, and the empty callback ignores the answer.
    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    presenters.alerts->present(alerts->shown.back(), [](int) {});
    saveMessageBox(window(), "clean-all-confirm");

    auto& panel = *view().previewPanel();
    view().showPreview(primary);
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    settle(100);
    save(composed(window(), {}), "preview-image");

    view().showPreview(folder / "Notes/trip-notes.txt");
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    settle(100);
    save(composed(window(), {}), "preview-text");
}

}  // namespace
}  // namespace geminor::test
