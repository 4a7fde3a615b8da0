// The about, activity log, asset record and NAS helper sheets over the main
// window of a real scan of the fixture tree; the NAS rows come from test
// agents serving temporary folders that an injected mount table calls SMB
// shares. Each sheet is also saved as a screenshot.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVariantAnimation>

#include <sqlite3.h>

#include "GeminorVersion.h"
#include "app/Views/AboutView.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/ActivityLogView.h"
#include "app/Views/AssetRecordSheet.h"
#include "app/Views/NASHelperSheet.h"
#include "app/Views/SheetStyle.h"
#include "foundation/LogManager.h"
#include "support/HTTPSServer.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "nas/MemorySecretStore.h"
#include "nas/NASHelperDeploy.h"
#include "nas/TestAgent.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using Status = NASHelperShareStatus;
using app::NASRowControl;

// Polls the view for the sheet with this title until it is one of type Sheet. qobject_cast gives
// null for no sheet as well as for one of another type, so both count as "not open yet". A timeout
// records a failure under the title but lets the caller run on with a null pointer, which is why
// each test asserts the result before using it.
template <class Sheet>
Sheet* openSheetOf(app::ContentView& view, const char* title)
{
    Sheet* sheet = nullptr;
    EXPECT_TRUE(waitFor([&] {
        sheet = qobject_cast<Sheet*>(view.openSheet(QString::fromUtf8(title)));
        return sheet != nullptr;
    })) << title;
    return sheet;
}

// The texts of the labels that show when `root` does.
std::vector<QString> labelTexts(QWidget* root)
{
    std::vector<QString> texts;
    for (auto* label : root->findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show once `root` is shown, so the search also
        // works on sheets that a test builds but never shows. Labels hidden inside `root` are left
        // out.
        if (label->isVisibleTo(root))
            texts.push_back(label->text());
    }
    return texts;
}

// Compares whole texts: a label that merely contains `text` among other words does not count.
bool hasLabel(QWidget* root, const QString& text)
{
    const auto texts = labelTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void saveSheet(QWidget* sheet, const char* name)
{
    // Pending layout and painting get 50 ms before the grab. grab() renders the widget itself with
    // its children, so other windows lying over it do not appear in the picture.
    settle(50);
    save(sheet->grab().toImage(), name);
}

}  // namespace

using SheetTests = WindowFixture;

// Runs one statement on the database file, as an older version or another
// process would have written it.
void execute(const std::filesystem::path& file, const std::string& sql)
{
    // The statement goes through a connection of its own, beside the one the store holds on the
    // same file. ASSERT_EQ needs a void function, and it leaves only this helper: a calling test
    // goes on after a failed open.
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &connection), SQLITE_OK);
    // Waits up to ten seconds for a lock held by another connection; without it a busy database
    // would fail the statement at once.
    sqlite3_busy_timeout(connection, 10000);
    EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(connection);
}

TEST_F(SheetTests, AssetRecordOfARealSet)
{
    const auto& group = groupNamed("image.bin");
    // Setting the group in the state is what opens the sheet; closing it must empty the same value
    // again, as the last check of the test shows.
    state().assetRecordGroup.set(group);
    auto* sheet = openSheetOf<app::AssetRecordSheet>(view(), "Asset Record");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(600, 500));
    // The record is read in the background. The wait ends on whatever phase follows loading, so a
    // record that isn't found fails at the next line straight away instead of running into the
    // timeout.
    ASSERT_TRUE(waitFor([&] { return sheet->phase() != app::AssetRecordSheet::Phase::loading; }));
    ASSERT_EQ(sheet->phase(), app::AssetRecordSheet::Phase::shown);
    EXPECT_FALSE(hasLabel(sheet, "Asset not found in database"));
    auto* area = sheet->recordArea()->widget();
    // The heading counts the set's paths, so a set of two copies reads "Paths (2)"; the cards
    // below must come to the same number.
    EXPECT_TRUE(hasLabel(area, QStringLiteral("Paths (%1)").arg(group.paths.size())));
    EXPECT_TRUE(hasLabel(area, QString::fromStdString(group.id)));
    const auto cards = area->findChildren<QWidget*>(QStringLiteral("pathCard"));
    ASSERT_EQ(cards.size(), static_cast<qsizetype>(group.paths.size()));
    // Only the first badge of the first card is looked at: the copy listed first is the one marked
    // as primary.
    const auto firstBadges = cards.front()->findChildren<QLabel*>(QStringLiteral("badge"));
    ASSERT_FALSE(firstBadges.empty());
    EXPECT_EQ(firstBadges.front()->text(), "PRIMARY");
    // QLabel guesses the format by default, and a path or file name that looks like markup would
    // then be rendered instead of shown as written. Each label in the record must therefore be set
    // to plain text.
    for (auto* label : area->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    saveSheet(sheet, "sheet-asset-record");

    // Return closes it through Done.
    QTest::keyClick(sheet, Qt::Key_Return);
    // Closing is looked for by title, since the sheet pointer may dangle once the sheet is gone.
    EXPECT_TRUE(waitFor([&] { return view().openSheet("Asset Record") == nullptr; }));
    EXPECT_FALSE(state().assetRecordGroup.value());
}

TEST_F(SheetTests, AssetRecordOfSampledUnknownAndOldRecords)
{
    // The fixture's sets are small enough to be hashed whole: a pair of files
    // above the whole-file limit, scanned for real, gets its middle sampled.
    const geminor::testing::TempFolder sampledFolder{"geminor-sampled"};
    const auto sampledTree = sampledFolder.path() / "tree";
    // One buffer of 3 × 1024 × 1024 = 3,145,728 bytes is written to both paths, so the two files
    // are true duplicates and are recorded as one asset.
    const auto large = geminor::testing::seededBytes(3 * 1024 * 1024, 7);
    writeFile(sampledTree / "a/big.bin", large);
    writeFile(sampledTree / "b/big.bin", large);
    ScanCache sampledCache;
    // The extra tree is scanned into the store's own database, where the sheets below read their
    // records; the cache is a fresh one, used for this scan alone.
    scanFolder(sampledTree.string(), *store.database, sampledCache);
    const auto sampledID = store.database->assetIDForPath((sampledTree / "a/big.bin").string());
    ASSERT_TRUE(sampledID);
    const auto id = groupNamed("image.bin").id;
    {
        SCOPED_TRACE("sampled");
        // Built directly rather than through the view, so nothing else opens or closes it. As a
        // local with the window for a parent, it is destroyed at the end of the block and takes
        // itself off the parent's list of children, so the window won't delete it a second time.
        app::AssetRecordSheet sheet(*sampledID, *store.database, &window());
        ASSERT_TRUE(waitFor([&] { return sheet.phase() != app::AssetRecordSheet::Phase::loading; }));
        ASSERT_EQ(sheet.phase(), app::AssetRecordSheet::Phase::shown);
        const auto texts = labelTexts(sheet.recordArea()->widget());
        // The label names how many samples went into the middle hash, here three. On a mismatch,
        // the texts that do show are printed, joined with bars.
        EXPECT_TRUE(hasLabel(sheet.recordArea()->widget(), "Middle Hash (3 samples)"))
            << QStringList(texts.begin(), texts.end()).join(QStringLiteral(" | ")).toStdString();
        // Needed for the screenshot only: the label checks before it work on a sheet that isn't
        // shown.
        sheet.show();
        saveSheet(&sheet, "sheet-asset-record-sampled");
    }
    {
        SCOPED_TRACE("unknown id");
        app::AssetRecordSheet sheet("NO-SUCH-ASSET", *store.database, &window());
        // Checked right after the constructor, before any event is processed, so the answer can't
        // have been delivered yet. A sheet that began with "not found" would fail here.
        EXPECT_EQ(sheet.phase(), app::AssetRecordSheet::Phase::loading) << "nothing is claimed before the answer";
        ASSERT_TRUE(waitFor([&] { return sheet.phase() != app::AssetRecordSheet::Phase::loading; }));
        EXPECT_EQ(sheet.phase(), app::AssetRecordSheet::Phase::notFound);
        EXPECT_TRUE(hasLabel(&sheet, "Asset not found in database"));
    }
    {
        SCOPED_TRACE("sampled hash recorded before sample counts were");
        // Clears the sample count of this one asset and leaves its hash alone. With no number to
        // name, the sheet has to fall back to the label without a count. The helper closes its
        // connection before the next sheet reads the record.
        execute(store.file(), "UPDATE assets SET middle_samples = NULL WHERE asset_id = '" + *sampledID + "';");
        app::AssetRecordSheet sheet(*sampledID, *store.database, &window());
        ASSERT_TRUE(waitFor([&] { return sheet.phase() != app::AssetRecordSheet::Phase::loading; }));
        ASSERT_EQ(sheet.phase(), app::AssetRecordSheet::Phase::shown);
        EXPECT_TRUE(hasLabel(sheet.recordArea()->widget(), "Multisample Hash (before 1.3.2)"));
    }
    {
        SCOPED_TRACE("closed before the answer");
        // Allocated on the heap so that it can be deleted while its query is still under way.
        // There is no expectation here: the block passes if the late answer does not touch the
        // deleted sheet.
        auto* sheet = new app::AssetRecordSheet(id, *store.database, &window());
        delete sheet;
        settle(100);  // the answer finds the sheet gone and is dropped
    }
}

// The activity rows count as a person says it: "1 file", "2 files".
TEST_F(SheetTests, ActivityRowsCountInTheirNumber)
{
    // The details are strings, as the log takes them; `text` is the complete row expected from
    // them.
    struct Case {
        UIActivityType type;
        std::map<std::string, std::string> details;
        std::string text;
    };
    // Zero takes the plural like any number but one. The verification rows mix the two forms, "1
    // group, 0 mismatches" and "4 groups, 1 mismatch", so each noun has to follow its own number
    // and not its neighbour's.
    const std::vector<Case> cases = {
        {UIActivityType::scanCompleted, {{"files_scanned", "1"}, {"duplicates", "1"}}, "Scan completed: 1 file, 1 duplicate"},
        {UIActivityType::scanCompleted, {{"files_scanned", "2"}, {"duplicates", "0"}}, "Scan completed: 2 files, 0 duplicates"},
        {UIActivityType::cleanupCompleted, {{"count", "1"}, {"mode", "trash"}}, "Cleanup: 1 file (trash)"},
        {UIActivityType::cleanupCompleted, {{"count", "3"}, {"mode", "trash"}}, "Cleanup: 3 files (trash)"},
        {UIActivityType::backgroundVerificationCompleted, {{"groups", "1"}, {"mismatches", "0"}},
         "Background verification: 1 group, 0 mismatches"},
        {UIActivityType::backgroundVerificationCompleted, {{"groups", "4"}, {"mismatches", "1"}},
         "Background verification: 4 groups, 1 mismatch"},
    };
    // The log is shared by the whole process, so the exact counts waited for below hold only if it
    // starts out empty. The pause lets notices of earlier entries run out first.
    LogManager::resetForTesting();
    settle(100);
    for (const auto& c : cases)
        LogManager::shared().logActivity(c.type, tree.path().string(), c.details);
    // Logging finishes in the background. Waiting for all the events before the sheet opens keeps
    // the rows from being compared while some are still on their way.
    ASSERT_TRUE(waitFor([&] { return LogManager::shared().activityEvents().size() == cases.size(); }));
    view().toolbar()->activityAction()->trigger();
    auto* sheet = openSheetOf<app::ActivityLogView>(view(), "Activity Log");
    ASSERT_NE(sheet, nullptr);
    auto* rows = sheet->list()->model();
    ASSERT_TRUE(waitFor([&] { return rows->rowCount() == static_cast<int>(cases.size()); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Newest first.
        const auto text = rows->index(static_cast<int>(cases.size() - 1 - i), 0).data(Qt::DisplayRole).toString();
        EXPECT_EQ(text.toStdString(), cases[i].text);
    }
    // Leaves the shared log empty behind the test. Clearing also completes later, hence the wait.
    LogManager::shared().clearActivity();
    EXPECT_TRUE(waitFor([] { return LogManager::shared().activityEvents().empty(); }));
}

TEST_F(SheetTests, ActivityLogCopiesMarksSeenAndClears)
{
    LogManager::resetForTesting();
    settle(100);
    const auto file = (tree.path() / "Docs/report.txt").string();
    // Three events of three kinds: a start on the folder, a failure on a file, and a deletion.
    // Only the failure raises the unread count, so the wait below is for 1 and not 3.
    LogManager::shared().logActivity(UIActivityType::scanStarted, tree.path().string());
    LogManager::shared().logActivity(UIActivityType::processingFailed, file);
    LogManager::shared().logActivity(UIActivityType::fileDeleted, (tree.path() / "gone.txt").string());
    ASSERT_TRUE(waitFor([&] { return state().unreadErrorCount.value() == 1; }));
    settle(200);  // every notice of the recording has arrived

    view().toolbar()->activityAction()->trigger();
    auto* sheet = openSheetOf<app::ActivityLogView>(view(), "Activity Log");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(500, 400));
    ASSERT_TRUE(waitFor([&] { return state().unreadErrorCount.value() == 0; })) << "opening marks it seen";
    settle(200);
    EXPECT_EQ(sheet->copies(), 2u) << "one copy on opening, one on the notice that marking posts; no loop";
    ASSERT_EQ(sheet->events().size(), 3u);
    EXPECT_EQ(sheet->list()->model()->rowCount(), 3);
    // The buttons stand for everything, errors and warnings, in that order. Of the three events
    // only the failed file is an error, which gives 3, 1 and 0.
    const auto buttons = sheet->filterButtons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->content().count, 3);
    EXPECT_EQ(buttons[1]->content().count, 1);
    EXPECT_EQ(buttons[2]->content().count, 0) << "a file deleted as asked is no warning";
    EXPECT_TRUE(buttons[0]->content().selected);
    saveSheet(sheet, "sheet-activity-log");

    {
        SCOPED_TRACE("the row menu");
        // Asks for a row's menu and waits, because the items come through a callback after the
        // file has been checked. Returns the titles for comparing, and the items too, so that an
        // action can be run. After a timeout, value_or yields an empty list of titles and the
        // failure is already recorded.
        const auto itemsOf = [&](int row) {
            std::optional<std::vector<app::ActionMenuItem>> items;
            sheet->requestMenuItems(row, [&](std::vector<app::ActionMenuItem> ready) { items = std::move(ready); });
            EXPECT_TRUE(waitFor([&] { return items.has_value(); }));
            std::vector<QString> titles;
            for (const auto& item : items.value_or(std::vector<app::ActionMenuItem>{}))
                titles.push_back(item.title);
            return std::make_pair(titles, items);
        };
        // Rows run newest first: row 0 is the deletion, row 1 the failed file and row 2 the start
        // of the scan, whose path is a folder.
        auto [existing, items] = itemsOf(1);  // processingFailed on an existing file
        ASSERT_EQ(existing, std::vector<QString>{"Show in Files"});
        // Runs the item's action itself, with no menu on screen; the fixture's revealer notes the
        // path instead of opening a file manager.
        items->front().action();
        EXPECT_EQ(revealer->revealed, std::vector<std::string>{file});
        EXPECT_TRUE(itemsOf(2).first.size() == 1u) << "a folder is shown too";
        EXPECT_TRUE(itemsOf(0).first.empty()) << "a deleted file offers nothing";
    }

    // An event that arrives while the sheet is open adds one copy, from two to three. The second
    // count, after a pause, shows that no further copies follow.
    LogManager::shared().logActivity(UIActivityType::accessDenied, file);
    ASSERT_TRUE(waitFor([&] { return sheet->copies() == 3u; }));
    ASSERT_EQ(sheet->events().size(), 4u);
    EXPECT_EQ(sheet->events().front().activityType, UIActivityType::accessDenied) << "newest first";
    settle(200);
    EXPECT_EQ(sheet->copies(), 3u);
    // Marking as seen is part of opening, not of showing new rows. The new error therefore stays
    // unread although the sheet is displaying it, and no extra notice is posted that would cause a
    // fourth copy.
    EXPECT_EQ(LogManager::shared().unreadErrorCount(), 1) << "only the next opening resets it";

    // The two errors are the failed file and the denied access. The filter narrows the list's
    // model and leaves the sheet's events as they are.
    sheet->setSeverityFilter(UIActivitySeverity::error);
    EXPECT_EQ(sheet->list()->model()->rowCount(), 2);
    sheet->setSeverityFilter(UIActivitySeverity::warning);
    EXPECT_EQ(sheet->list()->model()->rowCount(), 0);
    // Clicked while the warning filter is on and shows no rows, yet it clears all the events and
    // not just the filtered ones. The sheet empties its own copy within the click; the shared log
    // follows later and is waited for further down.
    QTest::mouseClick(sheet->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->events().empty()) << "emptied at once";
    EXPECT_FALSE(sheet->clearButton()->isEnabled());
    // The text for an empty list depends on the filter: clearing keeps the warning filter, and
    // only removing it brings back the general text.
    EXPECT_EQ(sheet->emptyLabel()->text(), "No warnings");
    sheet->setSeverityFilter(std::nullopt);
    EXPECT_EQ(sheet->emptyLabel()->text(), "No activity yet");
    EXPECT_TRUE(sheet->emptyLabel()->isVisible());
    for (auto* button : sheet->filterButtons())
        EXPECT_FALSE(button->content().showsBadge);
    EXPECT_TRUE(waitFor([] { return LogManager::shared().activityEvents().empty(); }));

    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return view().openSheet("Activity Log") == nullptr; }));
}

TEST_F(SheetTests, ActivityMenuGivesUpOnAHungCheck)
{
    LogManager::resetForTesting();
    LogManager::shared().logActivity(UIActivityType::processingFailed, "/mnt/hung/file");
    std::atomic<bool> release{false};
    app::ActivityLogView::Services services;
    services.revealer = revealer;
    // Holds the check until the flag is set and would then report the file as present. An empty
    // menu below can thus only come from giving up, not from a negative answer.
    services.exists = [&release](const std::string&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    {
        // The block ends, and the sheet is destroyed, while the check still hangs. A destructor
        // that waited for the check would never return, as the flag is set only after it.
        app::ActivityLogView sheet(services, &window());
        sheet.show();
        ASSERT_TRUE(waitFor([&] { return sheet.events().size() == 1u; }));
        std::optional<std::vector<app::ActionMenuItem>> items;
        // Taken just before the request, so the limit of one second at the end covers the whole
        // time a person would wait for the menu. The wait itself is more generous, so a slow
        // answer fails on the measured time.
        const auto asked = std::chrono::steady_clock::now();
        sheet.requestMenuItems(0, [&](std::vector<app::ActionMenuItem> ready) { items = std::move(ready); });
        EXPECT_FALSE(items.has_value()) << "the answer never comes on the spot";
        ASSERT_TRUE(waitFor([&] { return items.has_value(); }, geminor::testing::kPatience));
        EXPECT_TRUE(items->empty());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    }
    // Lets the hanging check end. The pause after it gives its thread time to leave the loop while
    // `release`, which it holds by reference, still exists.
    release = true;
    settle(50);
}

TEST_F(SheetTests, AboutGrowsShrinksAndCloses)
{
    // Each part falls back to "Unknown" by itself, so a missing build number leaves the version
    // standing.
    EXPECT_EQ(app::AboutView::versionLine("1.3.3", "").toStdString(), "Version 1.3.3 (Unknown)");
    EXPECT_EQ(app::AboutView::versionLine("", "").toStdString(), "Version Unknown (Unknown)");
    EXPECT_EQ(app::AboutView::versionLine("1.3.3", "42").toStdString(), "Version 1.3.3 (42)");
    const struct {
        const char* address;
        bool opens;
    } addresses[] = {
        {"https://www.norvale.app", true},   {"http://norvale.app/geminor", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"ftp://norvale.app", false},         {"not an address", false},
        {"https://", false},
    };
    for (const auto& item : addresses) {
        SCOPED_TRACE(item.address);
        EXPECT_EQ(!app::AboutView::openableWebAddress(item.address).isEmpty(), item.opens);
    }

    // Opens the sheet by the notification instead of by setting the state, so the whole way from
    // notice to open sheet is covered.
    platform::NotificationCenter::defaultCenter().post("ShowAboutWindow");
    auto* sheet = openSheetOf<app::AboutView>(view(), "About Geminor");
    ASSERT_NE(sheet, nullptr);
    // 300 × 320, taller only where the platform's fonts need it.
    EXPECT_EQ(sheet->width(), 300);
    // The height with the acknowledgments hidden can exceed 320 with larger fonts, so the heights
    // below are measured from it: at 320 the open sheet must reach 480, at 340 it must reach 500.
    const int closed = sheet->closedHeight();
    EXPECT_GE(closed, 320);
    EXPECT_EQ(sheet->height(), closed);
    EXPECT_TRUE(hasLabel(sheet, "Geminor"));
    EXPECT_TRUE(hasLabel(sheet, app::AboutView::versionLine(kShortVersion, kBuildNumber)));
    // The version is written out here, while the line before takes it from the constants. Both can
    // hold only while kShortVersion is 1.3.3, so a new version needs a change here.
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("Version 1.3.3 (%1)").arg(app::AboutView::buildString())));
    saveSheet(sheet, "sheet-about");

    // The fixture records the address instead of handing it to a browser.
    QTest::mouseClick(sheet->homePageButton(), Qt::LeftButton);
    ASSERT_EQ(urls->opened.size(), 1u);
    EXPECT_EQ(urls->opened.back(), QUrl(app::AboutView::homePageAddress()));

    QTest::mouseClick(sheet->acknowledgmentsButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->acknowledgmentsButton()->text(), "Hide Acknowledgments");
    // The sheet grows in steps, so the final height is waited for and not read right after the
    // click.
    ASSERT_TRUE(waitFor([&] { return sheet->height() == closed + 160; }, geminor::testing::kPatience)) << sheet->height();
    EXPECT_TRUE(sheet->acknowledgmentsBlock()->isVisible());
    saveSheet(sheet, "sheet-about-acknowledgments");
    QTest::mouseClick(sheet->acknowledgmentsButton(), Qt::LeftButton);
    // Both conditions have to hold at once: the sheet is back at its first height and the block is
    // really hidden, not just cut off.
    ASSERT_TRUE(waitFor([&] { return sheet->height() == closed && !sheet->acknowledgmentsBlock()->isVisible(); }, geminor::testing::kPatience))
        << sheet->height();
    QTest::mouseClick(sheet->acknowledgmentsButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return sheet->height() == closed + 160; }, geminor::testing::kPatience));

    // Return closes it with the block shown, whichever button has the focus.
    sheet->acknowledgmentsButton()->setFocus();
    // The key goes to the focused acknowledgments button. Return must reach the sheet's close
    // action and not press this button, which would only hide the block.
    QTest::keyClick(sheet->acknowledgmentsButton(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return view().openSheet("About Geminor") == nullptr; }));
    EXPECT_FALSE(state().showingAbout.value());
}

// With the application's own icon, as the program sets it at start, no part
// of the sheet is drawn over another or squeezed below its height, with the
// acknowledgments hidden and shown.
TEST_F(SheetTests, AboutKeepsItsTitleClearOfTheIcon)
{
    // The window icon belongs to the whole application, so the old one is kept and put back for
    // the tests that follow.
    const QIcon before = QApplication::windowIcon();
    QIcon icon;
    for (int size : {16, 32, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(GEMINOR_FIXTURES_DIR "/../../dist/desktop/icons/app.norvale.geminor-%1.png").arg(size));
    // addFile does not report a file it can't read; an empty pixmap is the first sign of it.
    // Without this check the layout would be judged without the real icon.
    ASSERT_FALSE(icon.pixmap(128).isNull());
    QApplication::setWindowIcon(icon);
    platform::NotificationCenter::defaultCenter().post("ShowAboutWindow");
    auto* sheet = openSheetOf<app::AboutView>(view(), "About Geminor");
    // Put back as soon as the sheet has opened with the new icon, and before the next assertion
    // can leave the test early.
    QApplication::setWindowIcon(before);
    ASSERT_NE(sheet, nullptr);
    auto* iconLabel = sheet->findChild<QLabel*>("aboutIcon");
    ASSERT_NE(iconLabel, nullptr);
    QLabel* title = nullptr;
    for (auto* label : sheet->findChildren<QLabel*>()) {
        if (label->text() == "Geminor")
            title = label;
    }
    ASSERT_NE(title, nullptr);

    // The rectangle of a widget in the sheet's coordinates. geometry() would be relative to the
    // widget's own parent, so parts in different containers could not be compared.
    const auto within = [sheet](QWidget* widget) { return QRect(widget->mapTo(sheet, QPoint(0, 0)), widget->size()); };
    // The order matters: the second pass starts from the sheet as the first one left it and opens
    // the acknowledgments with a single click.
    for (bool acknowledgments : {false, true}) {
        SCOPED_TRACE(acknowledgments ? "acknowledgments shown" : "acknowledgments hidden");
        if (acknowledgments) {
            auto* growth = sheet->findChild<QVariantAnimation*>();
            ASSERT_NE(growth, nullptr);
            QTest::mouseClick(sheet->acknowledgmentsButton(), Qt::LeftButton);
            // Positions are read only once the growing has stopped; halfway through, parts may be
            // cut short or still moving.
            ASSERT_TRUE(waitFor([&] { return growth->state() == QAbstractAnimation::Stopped; }, geminor::testing::kPatience));
        }
        settle(100);
        EXPECT_FALSE(within(iconLabel).intersects(within(title)))
            << "icon " << within(iconLabel).y() << "+" << within(iconLabel).height() << ", title at " << within(title).y();
        EXPECT_EQ(iconLabel->size(), QSize(128, 128));
        // Top to bottom, each part whole and below the one before it.
        std::vector<QWidget*> parts{iconLabel, title};
        for (auto* label : sheet->findChildren<QLabel*>()) {
            if (label->objectName() == "aboutVersion" || label->text().startsWith(QChar(0x00a9)))
                parts.push_back(label);
        }
        parts.push_back(sheet->homePageButton());
        parts.push_back(sheet->acknowledgmentsButton());
        if (acknowledgments)
            parts.push_back(sheet->acknowledgmentsBlock());
        parts.push_back(sheet->closeButton());
        ASSERT_EQ(parts.size(), acknowledgments ? 8u : 7u);
        for (std::size_t index = 0; index < parts.size(); ++index) {
            auto* part = parts[index];
            SCOPED_TRACE(part->objectName().toStdString() + " " + std::to_string(index));
            EXPECT_TRUE(part->isVisible());
            EXPECT_TRUE(sheet->rect().contains(within(part))) << "inside the sheet";
            // The block is held to being visible, inside the sheet and in order, but not to its
            // preferred height.
            if (part != sheet->acknowledgmentsBlock()) {
                EXPECT_GE(part->height(), part->sizeHint().height()) << "not squeezed";
            }
            if (index > 0) {
                // QRect::bottom() is top + height − 1: an icon of 128 pixels at 16 has its bottom
                // at 143, and a title right beneath it starts at 144.
                EXPECT_GE(within(part).top(), within(parts[index - 1]).bottom()) << "below the part before it";
            }
        }
        saveSheet(sheet, acknowledgments ? "sheet-about-icon-acknowledgments" : "sheet-about-icon");
    }
    sheet->closeButton()->click();
    EXPECT_TRUE(waitFor([&] { return view().openSheet("About Geminor") == nullptr; }));
}

// The NAS helper sheet over the window's model, with the share's "mount"
// injected and its access codes in memory.
class NASSheetTests : public WindowFixture {
protected:
    void SetUp() override
    {
        // Stored helper settings outlive a single test, so they are removed before the window is
        // set up and again after it is gone; otherwise a row could start out with the settings of
        // another test.
        platform::UserDefaults::standard().remove(NASHelperConfig::defaultsKey);
        WindowFixture::SetUp();
        auto& services = model().nasHelperServices;
        services.secrets = secrets;
        services.appVersion = "1.3.3";
        // Reports paths at or below the temporary folder as an SMB mount and everything else as a
        // local disk. The added "/" keeps neighbours out: with a share at /tmp/s, /tmp/s/photos
        // belongs to it and /tmp/s-old does not. The lambda reads members through `this`, so it
        // must not be called once the fixture is gone.
        services.mountLookup = [this](const std::string& path) -> std::optional<platform::MountedVolume> {
            const auto top = share.path().string();
            if (path == top || path.rfind(top + "/", 0) == 0)
                return platform::MountedVolume{top, "cifs", "//" + host + "/media", "", false};
            return platform::MountedVolume{"/", "ext4", "/dev/sda1", "", false};
        };
    }
    void TearDown() override
    {
        // The order counts: the agent stops first, then the window goes, then helper tasks still
        // running are waited for while the share's folder and the secrets exist. The settings are
        // removed last, so no late task can store them again.
        agent.reset();
        WindowFixture::TearDown();
        GeminorModel::waitUntilNASHelperTasksEnded();
        platform::UserDefaults::standard().remove(NASHelperConfig::defaultsKey);
    }

    // Has the same host, share name and mount point as the injected mount, so its key is the one
    // under which the sheet files the row.
    SMBShare smbShare() const { return SMBShare{host, "media", share.path().string(), ""}; }
    // Puts a share in the state of one set up before: the settings go into the user defaults and
    // the access code into the secret store, both under the share's key. Host, port number and
    // deployment must match those the tests give their agent.
    void storeSettings()
    {
        std::map<std::string, NASHelperConfig> settings;
        settings[smbShare().shareKey()] =
            NASHelperConfig{smbShare().shareKey(), host, 8788, deployment, false};
        NASHelperConfig::saveHelperConfigs(settings, platform::UserDefaults::standard());
        secrets->items[{NASHelperKeychain::service, smbShare().shareKey()}] = {"code", testing::kAgentCode};
    }
    // Opens the sheet the way the menu does and returns it once its rows are loaded; looking for a
    // row earlier could find none. The result is null if the sheet did not open, so callers assert
    // it.
    app::NASHelperSheet* openNASSheet()
    {
        app::MenuActionBridge::shared().showNASHelper();
        auto* sheet = openSheetOf<app::NASHelperSheet>(view(), "NAS Helper");
        if (sheet) {
            EXPECT_TRUE(waitFor([&] { return !sheet->isLoading(); }, geminor::testing::kPatience));
        }
        return sheet;
    }

    // Shared with the model's services, so a code the test puts in is the one the model reads.
    std::shared_ptr<testing::MemorySecretStore> secrets = std::make_shared<testing::MemorySecretStore>();
    testing::TempFolder share{"geminor-share"};
    std::string host = testing::ownLoopbackAddress();
    // Null until a test starts an agent; up to then nothing answers for the share.
    std::unique_ptr<testing::TestAgent> agent;
    const std::string deployment = "00000000-0000-4000-8000-000000000000";
};

TEST_F(NASSheetTests, NoSMBShareShowsTheNotice)
{
    // No source folder lies on the share, and the injected lookup reports the fixture's own tree
    // as a local disk, so there is nothing to list.
    auto* sheet = openNASSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width(), 560);
    EXPECT_TRUE(sheet->notice()->isVisible());
    EXPECT_EQ(sheet->rowCount(), 0u);
    sheet->reject();
}

TEST_F(NASSheetTests, RowsFollowTheStatesAndTheCodeStaysHidden)
{
    // Starts before anything else, so the search for the access code at the end covers every line
    // logged during the test.
    testing::LogCapture log;
    // One source folder inside the share is enough to give the share a row, which counts it in the
    // singular.
    model().setSourceFolders({SourceFolder{"ID-0", (share.path() / "photos").string(), std::nullopt, true}});
    std::filesystem::create_directories(share.path() / "photos");
    auto* sheet = openNASSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->notice()->isVisible());
    const auto key = smbShare().shareKey();
    auto* row = sheet->row(key);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(hasLabel(row, QString::fromStdString("media on " + host)));
    EXPECT_TRUE(hasLabel(row, QString::fromStdString(share.path().string() + " \u00b7 1 source folder")));
    {
        SCOPED_TRACE("idle");
        EXPECT_EQ(row->statusLabel()->text(), "Not connected \u2014 scans over SMB");
        EXPECT_NE(row->button(NASRowControl::connect), nullptr);
        EXPECT_EQ(row->findChildren<QPushButton*>().size(), 1) << "only Connect";
        // The menu with further actions depends on stored settings, and none exist for this share
        // yet.
        EXPECT_EQ(row->moreActions(), nullptr);
        saveSheet(sheet, "sheet-nas-idle");
    }
    {
        SCOPED_TRACE("Return closes through Done while a row button has the focus");
        auto* connect = row->button(NASRowControl::connect);
        // A push button in a QDialog takes Return for itself by default while it has the focus.
        // That has to be off here, or the key would start a connection instead of closing the
        // sheet.
        EXPECT_FALSE(connect->autoDefault());
        connect->setFocus();
        QTest::keyClick(connect, Qt::Key_Return);
        EXPECT_TRUE(waitFor([&] { return view().openSheet("NAS Helper") == nullptr; }));
        settle(100);
        EXPECT_EQ(model().nasHelperShares.value().at(0).state, Status::State(Status::Idle{})) << "Connect never ran";
        // The closed sheet took its rows with it, so both pointers are fetched anew; the old ones
        // must not be used.
        sheet = openNASSheet();
        ASSERT_NE(sheet, nullptr);
        row = sheet->row(key);
        ASSERT_NE(row, nullptr);
    }
    // Stored with the sheet already open. The next Connect finds settings and a code but no agent,
    // and has to end in the failed state.
    storeSettings();
    {
        SCOPED_TRACE("nobody answers");
        QTest::mouseClick(row->button(NASRowControl::connect), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return std::holds_alternative<Status::Failed>(row->status().state); }, geminor::testing::kPatience));
        // Only the 15 characters of "Not connected: " are compared; the reason after them depends
        // on the system.
        EXPECT_EQ(row->statusLabel()->text().left(15), "Not connected: ");
        EXPECT_NE(row->moreActions(), nullptr) << "settings exist now";
        saveSheet(sheet, "sheet-nas-failed");
    }
    {
        SCOPED_TRACE("the agent answers");
        // The agent starts with the same host, port number, code and deployment as the stored
        // settings, so pressing Connect on the failed row is enough, with nothing to enter again.
        agent = std::make_unique<testing::TestAgent>(share.path().string(), std::vector<std::string>{}, host, 8788,
                                                     8797, testing::kAgentCode, deployment);
        ASSERT_TRUE(agent->running());
        QTest::mouseClick(row->button(NASRowControl::connect), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return std::holds_alternative<Status::Connected>(row->status().state); }, geminor::testing::kPatience));
        EXPECT_EQ(row->statusLabel()->text().toStdString(),
                  "Connected \u2014 helper 1.3.3 serving " +
                      std::get<Status::Connected>(row->status().state).serverRoot);
        EXPECT_NE(row->button(NASRowControl::disconnect), nullptr);
        EXPECT_EQ(sheet->row(key), row) << "the same row, keyed by the share";
        saveSheet(sheet, "sheet-nas-connected");
    }
    {
        SCOPED_TRACE("the menu's Uninstall, then Cancel");
        auto* more = row->moreActions();
        ASSERT_NE(more, nullptr);
        EXPECT_EQ(more->accessibleName(), "More actions");
        EXPECT_EQ(more->popupMode(), QToolButton::InstantPopup);
        ASSERT_NE(more->menu(), nullptr);
        const auto actions = more->menu()->actions();
        ASSERT_EQ(actions.size(), 2);
        EXPECT_EQ(actions[0]->text(), "Deploy Again\u2026");
        EXPECT_EQ(actions[1]->text(), "Uninstall\u2026");
        const auto before = model().nasHelperShares.value();
        // The index of the button to answer with: 1 is Cancel, as the titles below show. It has to
        // be set before the action is triggered, since the question is asked and answered within
        // that call.
        alerts->answers = {1};
        actions[1]->trigger();
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown.back().title, "Uninstall the NAS helper for media?");
        EXPECT_EQ(alerts->shown.back().buttons.at(0).title, "Uninstall\u2026");
        EXPECT_EQ(alerts->shown.back().buttons.at(1).title, "Cancel");
        settle(100);
        EXPECT_FALSE(row->confirmUninstall());
        EXPECT_EQ(model().nasHelperShares.value(), before) << "nothing changed";
    }
    {
        SCOPED_TRACE("waiting for the helper");
        NASHelperConfig config{key, host, 8788, deployment, false};
        const auto command = NASHelperDeploy::startCommand(config, "1.3.3", std::string(64, 'a'), testing::kAgentCode);
        ASSERT_TRUE(command);
        // The state is set by hand, so no deployment runs and nothing on the share changes; the
        // row just has to present the command it is given.
        model().setNASHelperState(key, Status::WaitingForHelper{*command});
        ASSERT_TRUE(waitFor([&] { return row->commandView() != nullptr; }));
        EXPECT_EQ(row->findChildren<QPushButton*>().size(), 2) << "Cancel and Copy";
        EXPECT_NE(row->button(NASRowControl::cancel), nullptr);
        // fullText() is read because the label displays a shortened text, and a code sitting in
        // the cut-out part would go unnoticed. Eight bullets take the place of the code.
        const QString shown = row->commandView()->commandLabel()->fullText();
        EXPECT_FALSE(shown.contains(QString::fromUtf8(testing::kAgentCode)));
        EXPECT_TRUE(shown.contains(QStringLiteral("GEMINOR_CODE='\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022'")));
        // Tooltips and accessible names can give away what a label masks, so they are searched on
        // each widget of the sheet and not only in this row.
        for (auto* widget : sheet->findChildren<QWidget*>()) {
            EXPECT_FALSE(widget->toolTip().contains(QString::fromUtf8(testing::kAgentCode)));
            EXPECT_FALSE(widget->accessibleName().contains(QString::fromUtf8(testing::kAgentCode)));
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                EXPECT_FALSE(label->text().contains(QString::fromUtf8(testing::kAgentCode)));
            }
        }
        saveSheet(sheet, "sheet-nas-waiting");
        {
            // The row shows the command cut in the middle, where the code
            // sits; the whole masked text, in the row's font, for reviewers.
            QLabel whole(shown);
            whole.setFont(row->commandView()->commandLabel()->font());
            whole.setWordWrap(true);
            whole.setTextFormat(Qt::PlainText);
            whole.setContentsMargins(12, 12, 12, 12);
            whole.setFixedWidth(560);
            whole.adjustSize();
            save(whole.grab().toImage(), "sheet-nas-waiting-command");
        }

        // Returns a reference to a setting shared by all command views. It is cut to 300 ms so the
        // test need not wait a minute, and set back to 60,000 below.
        app::CommandView::clearAfterMilliseconds() = 300;
        QTest::mouseClick(row->commandView()->copyButton(), Qt::LeftButton);
        // The clipboard owns this object and replaces it on the next change, so it is read to the
        // end before the clearing is waited for.
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->text().toStdString(), *command) << "the real command, code included";
        // A hint known to KDE's clipboard manager: content marked "secret" is kept out of its
        // history.
        EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
        EXPECT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text().isEmpty(); }, geminor::testing::kPatience))
            << "taken off the clipboard after a while";
        QTest::mouseClick(row->commandView()->copyButton(), Qt::LeftButton);
        // Other text replaces the command before the 300 ms are up. After 500 ms the clearing is
        // due and past, and it must have left the clipboard alone because the command is no longer
        // there.
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        settle(500);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "something else") << "what replaced it stays";
        app::CommandView::clearAfterMilliseconds() = 60'000;

        QTest::mouseClick(row->button(NASRowControl::cancel), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !std::holds_alternative<Status::WaitingForHelper>(row->status().state); }));
    }
    sheet->reject();
    // Writes out what is still buffered; otherwise the file read below could lack the last lines.
    LogManager::shared().flush();
    for (const auto& line : log.lines())
        EXPECT_EQ(line.message.find(testing::kAgentCode), std::string::npos) << line.message;
    // There may be no log file, and then only the captured lines are searched.
    if (const auto file = LogManager::shared().logPath()) {
        std::ifstream in(*file);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all.find(testing::kAgentCode), std::string::npos) << "the log file never holds the code";
    }
}

// Deploy in the NAS Helper sheet of a build that carries no helper builds (the
// default build input names none): the row says so at once, and nothing is
// asked of the download server.
TEST_F(NASSheetTests, DeployWithoutHelperBuildsSaysSoBeforeAnyDownload)
{
    testing::TempFolder work{"geminor-builds"};
    testing::TempFolder caches{"geminor-caches"};
    testing::TestCertificate certificate{work, "server"};
    testing::HTTPSServer server{certificate};
    // A reference into the model's services, so these changes apply to the Deploy pressed below.
    auto& deploy = model().nasHelperServices.deploy;
    // The builds this application was built with, unless a release named some.
    if (!NASHelperDeploy::artifacts().empty())
        deploy.table = std::vector<NASHelperArtifact>{};
    // A working server that records its requests, with a certificate the deployment accepts. A
    // download would therefore succeed and be seen, which gives the empty request list at the end
    // its meaning.
    deploy.server = server.origin();
    deploy.certificateAuthorityFile = certificate.certificateFile;
    deploy.cachesFolder = caches.path();
    model().setSourceFolders({SourceFolder{"ID-0", (share.path() / "photos").string(), std::nullopt, true}});
    std::filesystem::create_directories(share.path() / "photos");
    auto* sheet = openNASSheet();
    ASSERT_NE(sheet, nullptr);
    auto* row = sheet->row(smbShare().shareKey());
    ASSERT_NE(row, nullptr);

    // No helper answers: the row offers Deploy.
    QTest::mouseClick(row->button(NASRowControl::connect), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return row->button(NASRowControl::deployHelper) != nullptr; }, geminor::testing::kPatience))
        << row->statusLabel()->text().toStdString();
    QTest::mouseClick(row->button(NASRowControl::deployHelper), Qt::LeftButton);
    // Waits for a few telling words and compares the full sentence afterwards, so a change in
    // wording fails with both texts printed.
    ASSERT_TRUE(waitFor([&] { return row->statusLabel()->text().contains(QStringLiteral("no NAS helper builds")); }, geminor::testing::kPatience))
        << row->statusLabel()->text().toStdString();
    EXPECT_EQ(row->statusLabel()->text().toStdString(),
              "Not connected: This build of Geminor carries no NAS helper builds, so it can't deploy the helper. A "
              "helper already running on the NAS can still be connected.");
    settle(100);
    saveSheet(sheet, "sheet-nas-no-builds");
    // Work still under way might yet ask the server or write to the share, so it is allowed to end
    // before the two checks that nothing happened.
    GeminorModel::waitUntilNASHelperTasksEnded();
    settle(100);
    EXPECT_TRUE(server.requests().empty()) << "nothing downloaded";
    EXPECT_FALSE(std::filesystem::exists(share.path() / ".geminor-helper")) << "nothing written to the share";
    sheet->reject();
}

// A share connected in the NAS Helper sheet is scanned through its helper by
// the toolbar's Scan: the agent lists and hashes the share's files, and their
// set appears in the list.
TEST_F(NASSheetTests, TheToolbarsScanGoesThroughTheHelperTheSheetConnected)
{
    const auto photos = share.path() / "photos";
    // The two beach files have the same bytes. The third has their size but comes from another
    // seed, so equal size alone must not bring it into the set.
    const auto photo = testing::seededBytes(150'000, 7);
    writeFile(photos / "a/beach.jpg", photo);
    writeFile(photos / "b/beach.jpg", photo);
    writeFile(photos / "b/other.jpg", testing::seededBytes(150'000, 8));
    model().setSourceFolders({SourceFolder{"ID-0", photos.string(), std::nullopt, true}});
    // Settings, code and a running agent are all in place before the sheet opens, so a single
    // Connect is enough.
    storeSettings();
    agent = std::make_unique<testing::TestAgent>(share.path().string(), std::vector<std::string>{}, host, 8788, 8797,
                                                 testing::kAgentCode, deployment);
    ASSERT_TRUE(agent->running());
    auto* sheet = openNASSheet();
    ASSERT_NE(sheet, nullptr);
    auto* row = sheet->row(smbShare().shareKey());
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row->button(NASRowControl::connect), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<Status::Connected>(row->status().state); }, geminor::testing::kPatience));
    // Closes the sheet before the scan; the connection lives in the model and has to outlast it.
    sheet->accept();
    ASSERT_TRUE(waitFor([&] { return view().openSheet("NAS Helper") == nullptr; }));

    // Counts the agent's requests to one route by the beginning of the request line. The space
    // after the route stops "hash" from matching a longer route that begins the same way.
    auto requestsTo = [&](const std::string& route) {
        const auto lines = agent->requests();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind("POST /v1/" + route + " ", 0) == 0; });
    };
    // Begins after connecting, so a warning found in it belongs to the scan.
    testing::LogCapture log;
    auto* scan = view().toolbar()->scanAction();
    ASSERT_TRUE(waitFor([&] { return scan->isEnabled(); }));
    scan->trigger();
    // Waits for the start first and then for the end. Waiting only for "not scanning" could
    // succeed before the scan had begun.
    ASSERT_TRUE(waitFor([&] { return model().isScanning.value(); }, geminor::testing::kPatience));
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value(); }, geminor::testing::kPatience));
    EXPECT_FALSE(log.contains("WARNING", "NAS helper is not available"));
    EXPECT_EQ(model().lastErrorMessage.value(), std::nullopt);
    // At least one listing and one hashing request prove that the helper did the work; the same
    // set could also be found by reading the folder directly.
    EXPECT_GE(requestsTo("discover"), 1) << ::testing::PrintToString(agent->requests());
    EXPECT_GE(requestsTo("hash"), 1) << ::testing::PrintToString(agent->requests());
    // The fixture's tree, scanned before, keeps its sets beside the share's.
    const std::set<std::string> expected{(photos / "a/beach.jpg").string(), (photos / "b/beach.jpg").string()};
    EXPECT_TRUE(waitFor([&] {
        const auto& sets = model().filteredGroups.value();
        return std::any_of(sets.begin(), sets.end(), [&](const auto& set) {
            std::set<std::string> copies;
            for (const auto& copy : set->paths)
                copies.insert(copy.path);
            return copies == expected;
        });
    }, geminor::testing::kPatience)) << model().filteredGroups.value().size() << " sets";
    // Scanning must not drop the connection made in the sheet.
    EXPECT_TRUE(std::holds_alternative<Status::Connected>(model().nasHelperShares.value().at(0).state));
}

}  // namespace geminor::test
