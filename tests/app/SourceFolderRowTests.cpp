// The Folders popover's rows: their state badges, breadcrumbs over real and
// hung volumes, and the remove button's rule.

#include <QLabel>
#include <QToolButton>

#include <future>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/BreadcrumbSourceFolderRow.h"
#include "app/Views/SourceFoldersPopover.h"
#include "support/LoopMount.h"

namespace geminor::test {

namespace {

using app::BreadcrumbSegment;
using app::BreadcrumbSourceFolderRow;

// Drives the Folders popover in a real window and checks what its rows show for reachable,
// missing, slow and mounted folders. Folders are put straight into the model and the popover is
// shown through the window state, then the rows are read back through their badge, lock,
// breadcrumb and remove button. A row learns about its volume from a probe that finishes later, so
// a breadcrumb or lock means something only once the row reports its probe settled. The
// hung-volume case replaces the probe with one it can hold back, and the mount case skips itself
// where a mount fails.
class SourceFolderRows : public WindowFixture {
protected:
    // Opens the popover over these folders and waits until every row has
    // its answer.
    app::SourceFoldersPopover& openWith(std::vector<SourceFolder> folders, bool waitForAnswers = true)
    {
        // The model gets the folders before the popover is shown, so it opens on these rows.
        model().setSourceFolders(std::move(folders));
        state().showFolders.set(true);
        auto& popover = *view().sourceFoldersPopover();
        EXPECT_TRUE(waitFor([&] { return popover.isVisible(); }));
        // Passing false hands back rows whose probes may still be running, which a test of the
        // waiting itself needs.
        if (waitForAnswers) {
            EXPECT_TRUE(waitFor([&] {
                // With no rows this loop passes at once, so callers check the row count or use
                // at() before relying on a row.
                for (auto* row : popover.rows())
                    if (!row->probeSettled())
                        return false;
                return true;
            }));
        }
        return popover;
    }

    // Availability is whatever the caller says, not a look at the disk, and no bookmark is
    // attached.
    static SourceFolder folderAt(const std::string& path, bool available = true)
    {
        // The counter outlives a single test, so ids run folder-1, folder-2 and on, and two
        // folders with the same path still differ.
        static int next = 0;
        return SourceFolder{"folder-" + std::to_string(++next), path, std::nullopt, available};
    }
};

}  // namespace

TEST_F(SourceFolderRows, AvailableAndUnavailableFolders)
{
    auto& popover = openWith({folderAt(tree.path().string()), folderAt("/nowhere/Archive", false)});
    ASSERT_EQ(popover.rows().size(), 2u);
    auto* here = popover.rows()[0];
    auto* away = popover.rows()[1];

    EXPECT_FALSE(here->notConnectedBadge()->isVisible());
    EXPECT_FALSE(here->readOnlyLock()->isVisible()) << "the temporary folder can be written";
    const auto& segments = here->breadcrumb()->segments();
    ASSERT_FALSE(segments.empty());
    // Only the last segment is compared, because those before it depend on where the temporary
    // folder lies.
    EXPECT_EQ(segments.back(), (BreadcrumbSegment{"folder", tree.path().filename().string()}));

    EXPECT_TRUE(away->notConnectedBadge()->isVisible());
    EXPECT_FALSE(away->readOnlyLock()->isVisible());
    EXPECT_EQ(away->notConnectedBadge()->toolTip(),
              QStringLiteral("This folder isn't available — usually a network share that isn't mounted. Its results "
                             "are kept, and Geminor scans it again when it reconnects. Remove the folder to delete "
                             "its results."));
    EXPECT_TRUE(away->breadcrumb()->segments().empty()) << "an unmounted folder keeps its plain path";
    EXPECT_EQ(away->removeButton()->toolTip(), QStringLiteral("Remove folder"));

    // A refresh keeps the rows: their answers are asked once per showing.
    view().sourceFoldersPopover()->refresh();
    // Compares pointers: a rebuilt row with the same content would fail here.
    EXPECT_EQ(popover.rows()[0], here);
}

TEST_F(SourceFolderRows, RemoveButtonIsOffWhileTheModelUsesTheFolders)
{
    auto& popover = openWith({folderAt(tree.path().string())});
    auto* row = popover.rows().at(0);
    EXPECT_TRUE(row->removeButton()->isEnabled());
    // The flags are raised by hand, with no real scan or cleanup behind them, so each reason for
    // disabling the button is tested alone.
    const std::vector<std::pair<const char*, platform::Published<bool>*>> flags{
        {"scanning", &model().isScanning},
        {"cleaning up", &model().isCleaningUp},
        {"promoting", &model().isPromoting},
        {"updating the database", &model().isUpdatingDatabase},
        {"preparing a folder action", &model().isPreparingFolderAction}};
    for (const auto& [name, flag] : flags) {
        SCOPED_TRACE(name);
        flag->set(true);
        settle(150);
        EXPECT_FALSE(row->removeButton()->isEnabled());
        // Lowered before the next flag is raised; otherwise a flag the button ignored would be
        // hidden by the one before it.
        flag->set(false);
        settle(150);
        EXPECT_TRUE(row->removeButton()->isEnabled());
    }
    // No question: the folder goes at once.
    row->removeButton()->click();
    // Read right after the click with no settling, so the removal has to happen within the click
    // itself.
    EXPECT_TRUE(model().sourceFolders().value().empty());
    EXPECT_TRUE(alerts->shown.empty());
}

// A volume that does not answer leaves the plain path and a window that
// goes on; its late answer is dropped.
TEST_F(SourceFolderRows, HungVolumeShowsThePathAloneAfterTheDeadline)
{
    // The prober captures only the shared future. If an assertion ends the test early, destroying
    // the promise also makes that future ready, so a waiting probe still wakes.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    view().sourceFoldersPopover()->setProber([released](const std::string&) {
        released.wait();
        return app::FolderProbeAnswer{app::BreadcrumbVolume{"Late", "/"}, true};
    });
    // The deadline runs from the probe's start, inside the popover's opening.
    const auto started = std::chrono::steady_clock::now();
    auto& popover = openWith({folderAt(tree.path().string())}, false);
    auto* row = popover.rows().at(0);
    // Counts how often the condition is polled; an interface thread blocked by the probe would
    // leave this near zero.
    int turns = 0;
    ASSERT_TRUE(waitFor([&] {
        ++turns;
        return row->probeSettled();
    }));
    const auto waited = std::chrono::steady_clock::now() - started;
    // A lower bound with 100 ms of slack: settling 50 ms before the deadline passes, 150 ms before
    // it fails.
    EXPECT_GE(waited, BreadcrumbSourceFolderRow::probeDeadline - std::chrono::milliseconds(100));
    EXPECT_GT(turns, 50) << "the event loop kept turning meanwhile";
    EXPECT_TRUE(row->breadcrumb()->segments().empty());
    release->set_value();
    // Leaves time for the released answer to arrive, so the checks below can catch a row that
    // accepts it.
    settle(200);
    EXPECT_TRUE(row->breadcrumb()->segments().empty()) << "the late answer is dropped";
    EXPECT_FALSE(row->readOnlyLock()->isVisible());
}

// Real volumes (root only): an ext4 image labelled Photos, a read-only mount,
// and an unlabelled one mounted in a home folder, named after its mount point.
TEST_F(SourceFolderRows, LabelledAndReadOnlyMounts)
{
    geminor::testing::LoopMount photos({"mkfs.ext4", "-q", "-F", "-L", "Photos"}, 32ll << 20);
    if (!photos.mounted())
        GTEST_SKIP() << photos.reason();
    // Created after mounting, so the folder lies on the volume and not beneath its mount point.
    std::filesystem::create_directories(photos / "2023");
    geminor::testing::LoopMount locked({"mkfs.ext4", "-q", "-F", "-L", "Archive"}, 32ll << 20, {"ro"});
    if (!locked.mounted())
        GTEST_SKIP() << locked.reason();
    // Declared before the mount inside it: locals are destroyed in reverse order, so the mount
    // goes before the folder holding it.
    geminor::testing::TempFolder home("geminor-row-home");
    geminor::testing::LoopMount ext(geminor::testing::LoopMount::ext4(), 32ll << 20, {}, home / "user/Ext");
    if (!ext.mounted())
        GTEST_SKIP() << ext.reason();

    window().move(0, 0);
    auto& popover = openWith({folderAt(photos / "2023"), folderAt(locked.path()), folderAt(ext.path())});
    ASSERT_EQ(popover.rows().size(), 3u);
    EXPECT_EQ(popover.rows()[2]->breadcrumb()->segments(), (std::vector<BreadcrumbSegment>{{"externaldrive", "Ext"}}))
        << "not Ext › … › user › Ext";
    settle(100);
    save(composed(window(), {&popover}), "popover-mounted-volumes");
    EXPECT_EQ(popover.rows()[0]->breadcrumb()->segments(),
              (std::vector<BreadcrumbSegment>{{"externaldrive", "Photos"}, {"folder", "2023"}}));
    EXPECT_FALSE(popover.rows()[0]->readOnlyLock()->isVisible());

    auto* readOnly = popover.rows()[1];
    EXPECT_EQ(readOnly->breadcrumb()->segments(), (std::vector<BreadcrumbSegment>{{"externaldrive", "Archive"}}))
        << "the volume's root reads as the volume, not as the mount point's path";
    EXPECT_TRUE(readOnly->readOnlyLock()->isVisible());
    EXPECT_EQ(readOnly->readOnlyLock()->toolTip(),
              QStringLiteral("Read-only volume — duplicates on this volume cannot be cleaned up"));
    // Closes the popover while the mounts still exist; they are destroyed when the test returns.
    state().showFolders.set(false);
    settle();
}

}  // namespace geminor::test
