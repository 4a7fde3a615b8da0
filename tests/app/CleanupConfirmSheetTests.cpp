// The cleanup confirmation sheet: its rows, proposed list name and sizes as
// pure tables; the sheet itself with its toggle, keys, buttons and Save List….

#include "AppTestSupport.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTableView>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/Views/CleanupConfirmSheet.h"
#include "foundation/SettingsManager.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace geminor::test {

namespace {

// Builds small cleanup summaries and checks them at two levels: as plain function results for
// rows, list name and sheet size, and through a real sheet driven with clicks and keys. The
// fixture opens each sheet on a shown parent window with scripted alerts and file prompts and a
// fixed clock, so names, sizes and answers are predictable. Rows and saved lists arrive
// asynchronously, so tests wait for them before reading. Sheets can delete themselves on closing,
// which is why they are tracked through QPointer. The time zone, default locale and shared
// settings are process-wide and are put back after use.
CleanupItem item(const std::string& path, const std::string& primary = "/keep/p", std::uint64_t size = 1)
{
    return {path, "asset", primary, size};
}

// Wraps the items in a shared, read-only summary whose byte total is derived from them, so a test
// only has to list files.
std::shared_ptr<const CleanupSummary> summaryOf(std::vector<CleanupItem> items)
{
    CleanupSummary summary;
    // The total has to be summed before the items are moved into the summary, because the
    // moved-from vector can no longer be relied on to hold them.
    for (const auto& entry : items)
        summary.totalBytes += entry.fileSize;
    summary.filesToProcess = std::move(items);
    return std::make_shared<const CleanupSummary>(std::move(summary));
}

}  // namespace

// Each path goes through alone first, to pin how it splits into name and folder, then five go
// through together to pin the order.
TEST(CleanupConfirmRows, NamesFoldersAndByteOrderSort)
{
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    };
    // The odd shapes matter most here: the root is its own name and folder, a path without a slash
    // gets "/" as its folder, and a trailing slash leaves the name empty with everything before it
    // as the folder.
    const Case cases[] = {
        {"/Users/user1/a.txt", "a.txt", "/Users/user1"},
        {"/a.txt", "a.txt", "/"},
        {"/", "/", "/"},
        {"a", "a", "/"},
        {"/x/", "", "/x"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.path);
        const auto rows = app::cleanupConfirmRows({item(entry.path, "/p", 42)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (app::CleanupConfirmRow{0, entry.name, entry.folder, 42, "/p"}));
    }

    // Bytes, not collation: "Z" before "a", and "é" (0xC3…) after "z"; equal
    // paths keep their order (their primaries tell them apart).
    const auto rows = app::cleanupConfirmRows(
        {item("/b/z"), item("/b/\xC3\xA9"), item("/b/a", "/first"), item("/b/Z"), item("/b/a", "/second")});
    // The primary is kept beside the name because both "/b/a" rows look alike otherwise, and a
    // swap of the two would go unnoticed.
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& row : rows)
        order.emplace_back(row.name, row.primary);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Z", "/keep/p"}, {"a", "/first"}, {"a", "/second"}, {"z", "/keep/p"}, {"\xC3\xA9", "/keep/p"}};
    EXPECT_EQ(order, expected);
    // Ids follow the sorted position, not the input position: "/b/Z" is passed in fourth but gets
    // id 0.
    for (std::size_t index = 0; index < rows.size(); ++index)
        EXPECT_EQ(rows[index].id, static_cast<std::int64_t>(index));
}

// Runs in a zone nine hours ahead of UTC, where a name built from local time would carry the wrong
// day.
TEST(CleanupConfirmRows, ProposedNameCarriesTheUTCDate)
{
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable. Afterwards the pointer serves only to tell "was set" from "was unset".
    const std::string previous = saved ? saved : "";
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // 2026-12-15 00:05 in Tokyo is still the 14th in UTC.
    const platform::Date justAfterMidnight(1797260700.0);
    // This is 15:05 UTC on 14 December, so adding nine hours lands at 00:05 on the 15th.
    const std::time_t seconds = 1797260700;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Guards the test itself: if the zone had not taken effect, the UTC check below would pass
    // without proving anything.
    EXPECT_EQ(local.tm_mday, 15) << "the fixture is just after local midnight";
    EXPECT_EQ(app::cleanupListFileName(justAfterMidnight), "Geminor-Cleanup-List-2026-12-14.csv");
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library has to reread TZ after the restore, or later tests would keep running on Tokyo
    // time.
    tzset();
}

// The expanded sheet takes the window's size less 40 each way, but never goes below a minimum
// width and height.
TEST(CleanupConfirmRows, ExpandedSizeFollowsTheWindowWithinItsFloors)
{
    struct Case {
        const char* name;
        app::SheetSize content;
        int collapsed;
        app::SheetSize expected;
    };
    // With 1000 by 700 both sides follow the window: 960 by 660. At 700 wide, 660 would be too
    // narrow, so the width stops at 680 while the height still follows. At 300 by 120 both floors
    // apply, and a zero size gives the same 680 by 350 rather than something negative.
    const Case cases[] = {
        {"roomy window", {1000, 700}, 150, {960, 660}},
        {"narrow window", {700, 700}, 150, {680, 660}},
        {"tiny window", {300, 120}, 150, {680, 350}},
        {"no height at all", {0, 0}, 150, {680, 350}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(app::expandedCleanupSheetSize(entry.content, entry.collapsed), entry.expected);
    }
}

// Owns the parent window, the scripted presenters and the record of actions run. Tests adjust the
// inputs, open a sheet, then read back what these collected.
class CleanupConfirmSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Grouped counts and size texts depend on the default locale, so it is fixed before a
        // sheet is created.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // This size is what the expanded sheet is measured against: 1000 by 700 gives 960 by 660.
        parent.resize(1000, 700);
        parent.show();
    }
    void TearDown() override
    {
        // Sheets that already deleted themselves read as null here and are skipped. The rest are
        // deleted while the parent and the presenters still exist.
        for (auto& sheet : sheets) {
            if (sheet)
                delete sheet.data();
        }
        QLocale::setDefault(QLocale::system());
        // Background work can outlast the sheet that started it, so it is drained, and pending
        // events are handled, before the fixture's members go away.
        TaskRunner::shared().waitUntilIdle();
        settle();
    }

    // Creates the sheet with the fixture's services and returns once its window is exposed. The
    // raw pointer is good only until the sheet closes; a test that closes it should hold a
    // QPointer.
    app::CleanupConfirmSheet* open(app::CleanupConfirmSheet::Inputs inputs)
    {
        app::CleanupConfirmSheet::Services services;
        services.presenters.alerts = alerts;
        services.presenters.files = files;
        // The same moment as in the file name test, so the proposed name is known in advance.
        services.now = [] { return platform::Date(1797260700.0); };
        services.windowToFit = [this] { return &parent; };
        services.writeList = writer;
        auto* sheet = new app::CleanupConfirmSheet(std::move(inputs), std::move(services), &parent);
        sheets.emplace_back(sheet);
        sheet->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        return sheet;
    }

    // Gives the least a sheet needs: a title, a message, a summary and a confirm action. The
    // optional buttons stay out until a test fills in their fields.
    app::CleanupConfirmSheet::Inputs inputs(std::shared_ptr<const CleanupSummary> summary)
    {
        app::CleanupConfirmSheet::Inputs in;
        in.title = "Clean Up Duplicates?";
        in.message = "Move to Trash: 3 duplicate file(s).";
        in.summary = std::move(summary);
        in.actionLabel = "Move to Trash";
        in.onConfirm = [this] { ran.push_back("confirm"); };
        return in;
    }

    QWidget parent;
    // QPointer turns null when its sheet is destroyed, which keeps TearDown from deleting one
    // twice.
    std::vector<QPointer<app::CleanupConfirmSheet>> sheets;
    // Shared with the sheet's services, so a test can set answers and read what was asked even
    // after the sheet is open.
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
    // No test here assigns it, so sheets get the default-constructed value; the save test still
    // ends with a real file on disk.
    app::CleanupConfirmSheet::ListWriter writer;
    // Names of the actions run, in order; a cancelled sheet leaves it empty.
    std::vector<std::string> ran;
};

// Expands, collapses and expands again, to show that the geometry is worked out each time while
// the rows are built once and kept.
TEST_F(CleanupConfirmSheetTest, ToggleCountsWithGroupingAndBuildsTheRowsOnce)
{
    std::vector<CleanupItem> many;
    for (int index = 0; index < 1234; ++index)
        many.push_back(item("/d/f" + std::to_string(index)));
    auto* sheet = open(inputs(summaryOf(std::move(many))));
    EXPECT_EQ(sheet->toggle()->text().toStdString(), "Show Files (1,234)");
    EXPECT_EQ(sheet->toggle()->accessibleDescription().toStdString(), "collapsed");
    EXPECT_EQ(sheet->width(), 680);
    // Remembered rather than hard-coded, since the collapsed height depends on fonts and style;
    // collapsing must return to exactly this.
    const int collapsedHeight = sheet->height();
    EXPECT_EQ(sheet->rows(), nullptr) << "no rows before the first expansion";

    QTest::mouseClick(sheet->toggle(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isExpanded());
    EXPECT_EQ(sheet->toggle()->accessibleDescription().toStdString(), "expanded");
    EXPECT_EQ(sheet->size(), QSize(960, 660));
    // The sheet grows at once, but the rows turn up later, so they have to be waited for.
    ASSERT_TRUE(waitFor([&] { return sheet->rows() != nullptr; }));
    EXPECT_EQ(sheet->rows()->size(), 1234u);
    EXPECT_EQ(sheet->table()->model()->rowCount(), 1234);

    QTest::mouseClick(sheet->toggle(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isExpanded());
    EXPECT_EQ(sheet->size(), QSize(680, collapsedHeight));
    // Resized while collapsed: the next expansion has to give 900 - 40 = 860 by 600 - 40 = 560,
    // not the earlier 960 by 660.
    parent.resize(900, 600);
    QTest::mouseClick(sheet->toggle(), Qt::LeftButton);
    EXPECT_EQ(sheet->size(), QSize(860, 560)) << "measured anew at each expansion";
    // Leaves time for a second build to show itself before the count is checked.
    settle(50);
    EXPECT_EQ(sheet->rowBuildsStarted(), 1);
}

// With no files the sheet still builds its rows, and the result is an empty list, not null; null
// means the build has not finished.
TEST_F(CleanupConfirmSheetTest, AnEmptySummaryShowsZeroAndAnEmptyTableWithItsHeaders)
{
    auto in = inputs(summaryOf({}));
    in.startExpanded = true;
    auto* sheet = open(std::move(in));
    EXPECT_EQ(sheet->toggle()->text().toStdString(), "Show Files (0)");
    EXPECT_TRUE(sheet->isExpanded()) << "opens expanded";
    EXPECT_EQ(sheet->rowBuildsStarted(), 1) << "starts building at once";
    ASSERT_TRUE(waitFor([&] { return sheet->rows() != nullptr; }));
    auto* model = sheet->table()->model();
    EXPECT_EQ(model->rowCount(), 0);
    QStringList headers;
    for (int column = 0; column < model->columnCount(); ++column)
        headers << model->headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(headers.join(",").toStdString(), "Name,Folder,Size,Kept Copy");
    EXPECT_FALSE(sheet->table()->horizontalHeader()->sectionsClickable()) << "no sorting by the headers";
    EXPECT_EQ(sheet->table()->selectionMode(), QAbstractItemView::NoSelection);
}

// File names are untrusted text for a rich-text tooltip, so the first one holds both a tag and an
// entity to show what is escaped and where.
TEST_F(CleanupConfirmSheetTest, CellsShowTheRowsWithFullTextTooltipsAndUnwrappedSizes)
{
    auto in = inputs(summaryOf({item("/Users/user1/<i>x&amp;.txt", "/keep/a.txt", 1500),
                                item("/a/huge", "/keep/huge", UINT64_MAX)}));
    in.startExpanded = true;
    auto* sheet = open(std::move(in));
    ASSERT_TRUE(waitFor([&] { return sheet->rows() != nullptr; }));
    auto* model = sheet->table()->model();
    // Byte order of the paths: "/U…" before "/a…".
    EXPECT_EQ(model->index(0, 0).data().toString().toStdString(), "<i>x&amp;.txt");
    EXPECT_EQ(model->index(0, 1).data().toString().toStdString(), "/Users/user1");
    // 1500 bytes is 1.5 in units of 1000 and rounds up to 2; in units of 1024 it would have come
    // out as 1.
    EXPECT_EQ(model->index(0, 2).data().toString().toStdString(), "2 KB");
    EXPECT_EQ(model->index(0, 3).data().toString().toStdString(), "/keep/a.txt");
    EXPECT_EQ(model->index(0, 1).data(Qt::ToolTipRole).toString().toStdString(), "<qt>/Users/user1</qt>");
    // The cell shows the raw name, but the tooltip escapes it: "<i>" becomes "&lt;i&gt;" and the
    // ampersand of "&amp;" is itself escaped, giving "&amp;amp;".
    EXPECT_EQ(model->index(0, 0).data(Qt::ToolTipRole).toString().toStdString(), "<qt>&lt;i&gt;x&amp;amp;.txt</qt>");
    // The largest unsigned 64-bit size would turn into -1 if it passed through a signed integer,
    // so a leading minus sign gives that away.
    EXPECT_FALSE(model->index(1, 2).data().toString().startsWith('-')) << model->index(1, 2).data().toString().toStdString();
    EXPECT_EQ(sheet->table()->textElideMode(), Qt::ElideLeft);
}

// Opens a new sheet for each case, presses one button, and checks which optional buttons exist,
// what ran, and that the sheet was already hidden by then.
TEST_F(CleanupConfirmSheetTest, ButtonsCloseThenRunOnlyTheirOwnAction)
{
    struct Case {
        const char* name;
        bool dontAsk;
        bool secondaryLabel;
        bool secondaryAction;
        const char* click;  // "cancel", "dontAsk", "secondary", "confirm"
        bool hasDontAsk;
        bool hasSecondary;
        std::vector<std::string> ran;
    };
    // The last two cases show that the secondary button needs both a label and an action; with
    // only one of them it is left out and confirming works as usual.
    const Case cases[] = {
        {"plain confirm", false, false, false, "confirm", false, false, {"confirm"}},
        {"cancel", true, true, true, "cancel", true, true, {}},
        {"don't ask again", true, false, false, "dontAsk", true, false, {"dontAsk"}},
        {"secondary", false, true, true, "secondary", false, true, {"secondary"}},
        {"label without action", false, true, false, "confirm", false, false, {"confirm"}},
        {"action without label", false, false, true, "confirm", false, false, {"confirm"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ran.clear();
        auto in = inputs(summaryOf({item("/a/b")}));
        bool closedFirst = true;
        // Declared before the callbacks because they capture it by reference, and filled in only
        // when the sheet opens, before anything can be clicked.
        QPointer<app::CleanupConfirmSheet> current;
        auto record = [&](const char* what) {
            return [&, what] {
                // The sheet must be hidden but not yet destroyed when its action runs. One bad
                // call keeps the flag false for the rest of the case.
                closedFirst = closedFirst && current && !current->isVisible();
                ran.push_back(what);
            };
        };
        in.onConfirm = record("confirm");
        if (entry.dontAsk)
            in.onDontAskAgain = record("dontAsk");
        if (entry.secondaryLabel)
            in.secondaryActionLabel = QString("Keep Both");
        if (entry.secondaryAction)
            in.onSecondary = record("secondary");
        current = open(std::move(in));
        EXPECT_EQ(current->dontAskAgainButton() != nullptr, entry.hasDontAsk);
        EXPECT_EQ(current->secondaryButton() != nullptr, entry.hasSecondary);
        // Qt makes push buttons in a dialog auto-default unless told otherwise, and Return would
        // then press one of them.
        for (auto* button : current->findChildren<QPushButton*>())
            EXPECT_FALSE(button->autoDefault() || button->isDefault()) << button->text().toStdString();
        const std::string click = entry.click;
        QPushButton* button = click == "cancel"      ? current->cancelButton()
                              : click == "dontAsk"   ? current->dontAskAgainButton()
                              : click == "secondary" ? current->secondaryButton()
                                                     : current->actionButton();
        ASSERT_NE(button, nullptr);
        button->click();
        // Compared straight after the click with no waiting, so the action has to run within it;
        // only the deletion may come later.
        EXPECT_EQ(ran, entry.ran);
        EXPECT_TRUE(closedFirst) << "the sheet closes before its action runs";
        // Waiting here also keeps the callbacks from outliving the locals they refer to in this
        // pass.
        EXPECT_TRUE(waitFor([&] { return current.isNull(); })) << "deleted once closed";
    }
}

// A stray Return must not start a cleanup, so it is tried with the focus on each of four buttons
// before Escape is tried once.
TEST_F(CleanupConfirmSheetTest, ReturnDoesNothingAndEscapeCancels)
{
    auto in = inputs(summaryOf({item("/a/b")}));
    in.onDontAskAgain = [this] { ran.push_back("dontAsk"); };
    QPointer<app::CleanupConfirmSheet> sheet = open(std::move(in));
    for (QWidget* focus : std::initializer_list<QWidget*>{sheet->actionButton(), sheet->dontAskAgainButton(),
                                                          sheet->saveButton(), sheet->toggle()}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Return);
        // The keypad's Enter is a key of its own in Qt and has to be ruled out separately.
        QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
    }
    // Closing or deletion could be queued, so events are processed before concluding that nothing
    // happened.
    settle();
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(files->asked.empty()) << "Return pressed no button, Save List… included";
    QTest::keyClick(sheet->actionButton(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return sheet.isNull(); }));
    EXPECT_TRUE(ran.empty()) << "Escape runs no action";
}

// Saves twice from one sheet, first to a writable folder and then to one that refuses, checking
// the file, the log, the alert and the button.
TEST_F(CleanupConfirmSheetTest, SaveListWritesWithTheModeOfTheMomentAndAFailureLeavesTheSheetUsable)
{
    geminor::testing::TempFolder folder{"geminor-cleanup-list"};
    const auto list = folder.path() / "chosen.csv";
    files->answer = QString::fromStdString(list.string());
    auto* sheet = open(inputs(summaryOf({item("/a/b.txt", "/k/b.txt", 5)})));
    const auto savedMode = SettingsManager::shared().settings.value().preferences.cleanupMode;
    // Changed after the sheet is open, so a mode captured at opening would show up as a wrong
    // Action column.
    SettingsManager::shared().updatePreferences(
        [](AppSettings::Preferences& preferences) { preferences.cleanupMode = AppSettings::CleanupMode::symlink; });
    std::vector<bool> ended;
    QObject::connect(sheet, &app::CleanupConfirmSheet::saveEnded, sheet, [&](bool ok) { ended.push_back(ok); });

    // Must exist before the click to catch the lines the save logs.
    geminor::testing::LogCapture log;
    sheet->saveButton()->click();
    ASSERT_EQ(files->asked.size(), 1u);
    EXPECT_EQ(files->asked[0].title.toStdString(), "Save Cleanup List");
    EXPECT_EQ(files->proposedNames[0].toStdString(), "Geminor-Cleanup-List-2026-12-14.csv");
    // The prompt is answered within the click, but the write ends later; the signal marks when the
    // file can be read.
    ASSERT_TRUE(waitFor([&] { return ended.size() == 1; }));
    EXPECT_TRUE(ended[0]);
    const std::string text = geminor::testing::readFile(list.string());
    EXPECT_NE(text.find("Action,File,Primary,Size (bytes)"), std::string::npos) << text;
    EXPECT_NE(text.find("symlink,/a/b.txt,/k/b.txt,5"), std::string::npos) << "the mode read at the click: " << text;
    EXPECT_TRUE(log.has("INFO", "Cleanup list saved: 1 files to " + list.string()));
    EXPECT_TRUE(alerts->shown.empty());

    // A folder nobody may write to, root included: a read-only mount.
    const auto readOnly = folder.path() / "read-only";
    std::filesystem::create_directories(readOnly);
    // Mounting needs privileges the test may lack. The skip returns at once, so the shared cleanup
    // mode is restored first; the successful save has already been checked by then.
    if (::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        SettingsManager::shared().updatePreferences(
            [savedMode](AppSettings::Preferences& preferences) { preferences.cleanupMode = savedMode; });
        GTEST_SKIP() << "a read-only tmpfs needs root: " << std::strerror(errno);
    }
    const auto refused = readOnly / "list.csv";
    files->answer = QString::fromStdString(refused.string());
    sheet->saveButton()->click();
    // Checked before waiting, while the write is still under way; the button comes back once it
    // ends, even in failure.
    EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "one list at a time";
    ASSERT_TRUE(waitFor([&] { return ended.size() == 2; }));
    ::umount(readOnly.c_str());
    // Restored ahead of the checks below, so that a failed assertion among them can't leave later
    // tests with the symlink mode.
    SettingsManager::shared().updatePreferences(
        [savedMode](AppSettings::Preferences& preferences) { preferences.cleanupMode = savedMode; });
    EXPECT_FALSE(ended[1]);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title.toStdString(), "Couldn't Save the List");
    EXPECT_FALSE(alerts->shown[0].message.isEmpty());
    const auto errors = log.linesContaining("ERROR", "Couldn't save the cleanup list to " + refused.string() + ": ");
    ASSERT_EQ(errors.size(), 1u);
    // The log has to carry the same reason the user was shown, not just the path.
    EXPECT_NE(errors[0].find(alerts->shown[0].message.toStdString()), std::string::npos) << errors[0];
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays for another try";
}

}  // namespace geminor::test
