/*
 * Tests what stands over the duplicates list while it is busy or empty, on three levels. Tables
 * check the plain functions that choose a status from a set of flags and supply its texts and
 * progress fraction. The filtering indicator runs on a clock moved by hand, so its delay is tested
 * without waiting. The overlay tests set the model's and the window state's flags and wait for the
 * widgets to follow. Those flags stay set until something clears them, so the tests and the
 * fixture's TearDown put them back.
 */
#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <map>

#include "app/FilteringIndicator.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/ListStatusContent.h"
#include "app/Views/ListStatusOverlay.h"
#include "support/WaitUntil.h"

namespace geminor::test {

using app::ListStatus;
using app::ListStatusInputs;

namespace {

// The chooser test compares these names instead of the enum values, so a failure prints
// "filtering" and not a number. A new status needs its own case: two statuses without one would
// both read "?" and compare equal.
const char* nameOf(ListStatus status)
{
    switch (status) {
    case ListStatus::none:
        return "none";
    case ListStatus::cleanupProgress:
        return "cleanup";
    case ListStatus::promoting:
        return "promoting";
    case ListStatus::updatingDatabase:
        return "updating";
    case ListStatus::filtering:
        return "filtering";
    case ListStatus::noMatches:
        return "no matches";
    case ListStatus::noDuplicates:
        return "no duplicates";
    case ListStatus::addSourceFolder:
        return "add folder";
    }
    return "?";
}

}  // namespace

// Each row of the chooser alone, then the busy rows against everything below
// them: the first matching row wins.
TEST(ListStatusChooser, RowsAndPrecedence)
{
    struct Case {
        const char* what;
        ListStatusInputs in;
        ListStatus shows;
        // What isFramedCard must say of the status shown: true in this table for cleanup and
        // filtering alone.
        bool framed;
    };
    // The two starting points of the rows. Unchanged, this one gives addSourceFolder (row 7) and
    // the one below gives none (row 8), so a row shows the effect of just the flags it changes.
    const ListStatusInputs emptyEverything{};
    ListStatusInputs listed;
    listed.hasDuplicateGroups = listed.hasFilteredGroups = listed.hasSourceFolders = true;
    // Takes the inputs by value: the change is made to a copy, and both starting points stay as
    // they are for the next row.
    auto with = [](ListStatusInputs in, auto change) {
        change(in);
        return in;
    };
    const std::vector<Case> cases{
        {"1 cleanup", with(listed, [](auto& i) { i.isCleaningUp = true; }), ListStatus::cleanupProgress, true},
        {"2 promoting", with(listed, [](auto& i) { i.isPromoting = true; }), ListStatus::promoting, false},
        {"3 updating", with(listed, [](auto& i) { i.isUpdatingDatabase = true; }), ListStatus::updatingDatabase,
         false},
        {"4 filtering", with(listed, [](auto& i) { i.showFilteringIndicator = true; }), ListStatus::filtering, true},
        {"5 filter hides every set", with(listed, [](auto& i) { i.hasFilteredGroups = false; }),
         ListStatus::noMatches, false},
        {"6 folders, no sets", with(emptyEverything, [](auto& i) { i.hasSourceFolders = true; }),
         ListStatus::noDuplicates, false},
        {"7 no folders, no sets", emptyEverything, ListStatus::addSourceFolder, false},
        {"8 sets listed", listed, ListStatus::none, false},
        {"8 sets listed, no folders", with(listed, [](auto& i) { i.hasSourceFolders = false; }), ListStatus::none,
         false},
        // A scan still publishing its results shows no empty state.
        {"scan, filter hides every set",
         with(listed, [](auto& i) { i.hasFilteredGroups = false;
             // Without this flag the inputs are those of row 5 and give noMatches; the scan alone
             // turns that into none.
             i.isScanning = true; }), ListStatus::none, false},
        {"scan, nothing found yet", with(emptyEverything, [](auto& i) { i.isScanning = true; }), ListStatus::none,
         false},
        {"scan, with folders", with(emptyEverything, [](auto& i) { i.isScanning = i.hasSourceFolders = true; }),
         ListStatus::none, false},
        // Busy cards stand over a running scan and over every empty state.
        {"cleanup during a scan", with(emptyEverything, [](auto& i) { i.isCleaningUp = i.isScanning = true; }),
         ListStatus::cleanupProgress, true},
        {"filtering with nothing", with(emptyEverything, [](auto& i) { i.showFilteringIndicator = true; }),
         ListStatus::filtering, true},
        {"cleanup while filtering",
         with(listed, [](auto& i) { i.isCleaningUp = i.showFilteringIndicator = true; }),
         ListStatus::cleanupProgress, true},
        {"cleanup over all", with(listed, [](auto& i) {
             // All four busy flags at once. With the two rows after it this fixes the whole order:
             // cleanup, promoting, updating, filtering.
             i.isCleaningUp = i.isPromoting = i.isUpdatingDatabase = i.showFilteringIndicator = true;
         }),
         ListStatus::cleanupProgress, true},
        {"promoting over updating and filtering",
         with(listed, [](auto& i) { i.isPromoting = i.isUpdatingDatabase = i.showFilteringIndicator = true; }),
         ListStatus::promoting, false},
        {"updating over filtering",
         with(emptyEverything, [](auto& i) { i.isUpdatingDatabase = i.showFilteringIndicator = true; }),
         ListStatus::updatingDatabase, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shown = app::chooseListStatus(c.in);
        EXPECT_STREQ(nameOf(shown), nameOf(c.shows));
        // Asks about the status that was really chosen, not the expected one, so a wrong choice
        // can fail here as well.
        EXPECT_EQ(app::isFramedCard(shown), c.framed);
    }
}

TEST(ListStatusTexts, CardsEmptyStatesAndQuitBar)
{
    struct Fraction {
        std::int64_t processed, total;
        double fraction;
    };
    // The fraction stays between 0 and 1 and never divides by zero. The rows fit a total counted
    // as at least 1: 0 of 0 and 0 of -3 give 0.0, and 1 of 0 gives 1.0. 5 of 4 is held at 1.0
    // instead of 1.25, and the largest 64-bit counts must still come out as 1.0.
    for (const auto& f : std::vector<Fraction>{{0, 0, 0.0},
                                                {0, 1, 0.0},
                                                {1, 1, 1.0},
                                                {1, 0, 1.0},
                                                {0, -3, 0.0},
                                                {250, 1000, 0.25},
                                                {5, 4, 1.0},
                                                {INT64_MAX, INT64_MAX, 1.0}}) {
        SCOPED_TRACE(std::to_string(f.processed) + " of " + std::to_string(f.total));
        EXPECT_DOUBLE_EQ(app::cleanupProgressFraction(f.processed, f.total), f.fraction);
    }

    // While quitting, the count is replaced, not extended: the same "Cleaning 3 / 10" goes in and
    // none of it comes out.
    EXPECT_EQ(app::cleanupProgressLine(false, "Cleaning 3 / 10"), "Cleaning 3 / 10");
    EXPECT_EQ(app::cleanupProgressLine(true, "Cleaning 3 / 10"), "Finishing the current file, then quitting\u2026");

    // The second argument is the search text. It matters to the filtering card only, so "x" leaves
    // the promoting text alone.
    EXPECT_EQ(app::busyCardText(ListStatus::promoting, "x"), "Promoting primaries\u2026");
    EXPECT_EQ(app::busyCardText(ListStatus::updatingDatabase, ""), "Updating database\u2026");
    EXPECT_EQ(app::busyCardText(ListStatus::filtering, ""), "Updating the list\u2026");
    EXPECT_EQ(app::busyCardText(ListStatus::filtering, "beach"), "Searching\u2026");

    struct Empty {
        ListStatus status;
        const char *symbol, *title, *description;
    };
    // The last row is a status that is not an empty state: it must give three empty strings. The
    // add-folder row has a title but no description.
    for (const auto& e : std::vector<Empty>{
             {ListStatus::noMatches, "line.3.horizontal.decrease.circle", "No Matches",
              "No duplicates match the current filter."},
             {ListStatus::noDuplicates, "checkmark.circle", "No Duplicates", "Press Scan to scan for duplicates."},
             {ListStatus::addSourceFolder, "folder.badge.plus", "Add a Source Folder", ""},
             {ListStatus::cleanupProgress, "", "", ""}}) {
        SCOPED_TRACE(nameOf(e.status));
        const auto text = app::emptyStateText(e.status);
        EXPECT_EQ(text.symbol, e.symbol);
        EXPECT_EQ(text.title, e.title);
        EXPECT_EQ(text.description, e.description);
    }

    EXPECT_EQ(app::quitBarText(false), "Quitting when the scan has saved the files hashed so far\u2026");
    EXPECT_EQ(app::quitBarText(true), "Quitting when the current file is done and the cleanup report is saved\u2026");
}

// A clock the test moves by hand: what the indicator schedules runs when
// the clock passes its time, in the order due.
class PumpedClock {
public:
    // The returned function keeps a pointer to this clock, so the clock has to outlive the
    // indicator. The tests declare the clock first, which destroys it last.
    app::FilteringIndicator::Schedule schedule()
    {
        return [this](int milliseconds, std::function<void()> fire) {
            // Filed under the absolute time it is due: a delay of 300 ms asked for at 250 goes
            // under 550.
            due_.emplace(now_ + milliseconds, std::move(fire));
        };
    }
    // Runs what is due up to and including the given time. The loop looks at the earliest entry
    // afresh each round, so a callback that schedules another one within the range has it run in
    // the same call. Times must not go backwards from call to call.
    void advanceTo(int milliseconds)
    {
        while (!due_.empty() && due_.begin()->first <= milliseconds) {
            // Taken out of the map before it is called: the callback may add entries, and the node
            // keeps the function alive while it runs.
            auto node = due_.extract(due_.begin());
            // During a callback the clock stands at that callback's own time. On the way to 1000,
            // one due at 300 that asks for 100 ms more is filed under 400, not 1100.
            now_ = node.key();
            node.mapped()();
        }
        // Moves on to the requested time even if nothing was due, so that the next delay counts
        // from there.
        now_ = milliseconds;
    }

private:
    int now_ = 0;
    // A multimap, because two callbacks may be due at the same millisecond; they then run in the
    // order they were scheduled.
    std::multimap<int, std::function<void()>> due_;
};

// Passes of the model's filtering as changes of isFiltering at given times;
// the indicator is read every 10 ms up to 2 s.
TEST(FilteringIndicator, ShowsOnlyPassesThatLast)
{
    struct Case {
        const char* what;
        // In ascending order and in multiples of 10: the loop below applies a change only when its
        // time equals a reading's, and one it misses would hold up those after it.
        std::vector<std::pair<int, bool>> changes;  // ms, isFiltering
        int firstShown;                             // -1: never
        int lastShown;
    };
    // The delay is 300 ms from the start of a pass. In the third row the pass that starts at 250
    // shows at 550. In the fourth the passes last 250, 240 and 190 ms, so none gets there. A pass
    // that ends at 1000 is last seen at 990, the reading before.
    for (const auto& c : std::vector<Case>{
             {"0.1 s pass", {{0, true}, {100, false}}, -1, -1},
             {"1 s pass", {{0, true}, {1000, false}}, 300, 990},
             {"a change restarts the delay", {{0, true}, {200, false}, {250, true}, {1000, false}}, 550, 990},
             {"short gaps never show", {{0, true}, {250, false}, {260, true}, {500, false}, {510, true}, {700, false}},
              -1, -1},
             {"a second pass shows again", {{0, true}, {500, false}, {600, true}, {1200, false}}, 300, 1190},
         }) {
        SCOPED_TRACE(c.what);
        app::Observable<bool> shown{false};
        PumpedClock clock;
        app::FilteringIndicator indicator(shown, false, nullptr, clock.schedule());
        std::size_t next = 0;
        int firstShown = -1;
        int lastShown = -1;
        for (int now = 0; now <= 2000; now += 10) {
            // The clock moves before the changes are applied, so a pass starting at 250 counts its
            // delay from 250 and not from the reading before. The indicator is read after both, so
            // a change counts at its own time.
            clock.advanceTo(now);
            while (next < c.changes.size() && c.changes[next].first == now)
                indicator.filteringChanged(c.changes[next++].second);
            if (shown.value()) {
                if (firstShown < 0)
                    firstShown = now;
                lastShown = now;
            }
        }
        EXPECT_EQ(firstShown, c.firstShown);
        EXPECT_EQ(lastShown, c.lastShown);
    }
}

// A pass already running when the window opens shows after the delay too.
TEST(FilteringIndicator, StartsWithThePassInProgress)
{
    app::Observable<bool> shown{false};
    PumpedClock clock;
    // With true the delay starts at construction, when the clock reads 0. Nothing may show at 299,
    // and the callback due at 300 runs when the clock reaches exactly 300.
    app::FilteringIndicator indicator(shown, true, nullptr, clock.schedule());
    clock.advanceTo(299);
    EXPECT_FALSE(shown.value());
    clock.advanceTo(300);
    EXPECT_TRUE(shown.value());
}

// The overlay over the window's groups list, driven by the model's flags as
// a cleanup, a promotion or a filter pass set them.
class ListOverlay : public WindowFixture {
protected:
    // Runs even when a failed ASSERT ends a test early with a card still up, and clears the busy
    // flags before the base fixture tears down.
    void TearDown() override
    {
        model().isCleaningUp.set(false);
        model().isPromoting.set(false);
        model().isUpdatingDatabase.set(false);
        WindowFixture::TearDown();
    }

    app::ListStatusOverlay& overlay() { return *view().listStatusOverlay(); }
    // Returns the result of the wait instead of asserting, so the calling test can ASSERT on it
    // and stop there. Both conditions are needed: the overlay can have the right widget current
    // and still be hidden.
    bool showing(QWidget* widget)
    {
        return waitFor([&] { return overlay().current() == widget && overlay().isVisible(); }, geminor::testing::kPatience);
    }
    QWidget* list() { return view().groupsPane(); }
};

TEST_F(ListOverlay, HiddenOverAListWithRows)
{
    settle(100);
    EXPECT_EQ(overlay().current(), nullptr);
    EXPECT_FALSE(overlay().isVisible());
    // Clicks reach the list.
    const QPoint middle = list()->rect().center();
    // childAt finds visible children only, so a hidden overlay cannot be the answer.
    EXPECT_NE(list()->childAt(middle), &overlay());
}

// Follows one run through its stages: 0 of 0, 1 of 1, then 1 of 4 while quitting, two cancels, and
// the end.
TEST_F(ListOverlay, CleanupCardFollowsTheRunAndCancels)
{
    // The counts and the line are set before the flag that brings up the card, so it appears with
    // this run's values.
    model().cleanupTotal.set(0);
    model().cleanupProcessed.set(0);
    model().cleanupProgress.set("Cleaning 0 / 0");
    model().isCleaningUp.set(true);
    // A busier filter pass underneath changes nothing.
    state().showFilteringIndicator.set(true);
    ASSERT_TRUE(showing(overlay().cleanupCard()));
    auto* card = overlay().cleanupCard();
    EXPECT_TRUE(card->isFramed());
    EXPECT_EQ(overlay().cleanupBar()->width(), 200);
    EXPECT_EQ(overlay().cleanupBar()->value(), 0) << "an empty bar over a total of 1";
    EXPECT_EQ(overlay().cleanupLine()->text().toStdString(), "Cleaning 0 / 0");
    // Centred over the list at its own size.
    EXPECT_LE((overlay().geometry().center() - list()->rect().center()).manhattanLength(), 2);
    // A card is smaller than the list; the empty states, tested further down, cover all of it.
    EXPECT_LT(overlay().width(), list()->width());

    model().cleanupTotal.set(1);
    model().cleanupProcessed.set(1);
    model().cleanupProgress.set("Cleaning 1 / 1");
    // The bar counts in barSteps, so 1 of 1 is the full number and the 1 of 4 below is a quarter
    // of it.
    ASSERT_TRUE(waitFor([&] { return overlay().cleanupBar()->value() == app::ListStatusOverlay::barSteps; }, geminor::testing::kPatience));
    EXPECT_EQ(overlay().cleanupLine()->text().toStdString(), "Cleaning 1 / 1");

    model().cleanupTotal.set(4);
    model().cleanupProcessed.set(1);
    model().isQuitting.set(true);
    ASSERT_TRUE(waitFor([&] { return overlay().cleanupLine()->text().startsWith("Finishing"); }, geminor::testing::kPatience));
    EXPECT_EQ(overlay().cleanupLine()->text().toStdString(), "Finishing the current file, then quitting\u2026");
    EXPECT_EQ(overlay().cleanupBar()->value(), app::ListStatusOverlay::barSteps / 4);
    ASSERT_TRUE(overlay().cancelButton()->isVisible()) << "Cancel stays while quitting";

    geminor::testing::LogCapture log;
    // Cleared first, so that only the click can be what sets it.
    model().cleanupCancelled = false;
    QTest::mouseClick(overlay().cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(model().cleanupCancelled.load());
    // A second click is logged too, which makes two lines: the button must still work after the
    // first cancel.
    QTest::mouseClick(overlay().cancelButton(), Qt::LeftButton);
    EXPECT_EQ(log.linesContaining("INFO", "Cleanup cancellation requested").size(), 2u);
    EXPECT_TRUE(overlay().cleanupCard()->isVisible()) << "the card stays until the run ends";

    // The filtering flag has been on since the start of the test, so ending the cleanup uncovers
    // the card that was next in order.
    model().isCleaningUp.set(false);
    ASSERT_TRUE(showing(overlay().busyCard())) << "the filter pass shows once the cleanup is gone";
    model().isQuitting.set(false);
}

TEST_F(ListOverlay, BusyCardsPlainAndFramed)
{
    struct Case {
        const char* what;
        // A function, because the flag may be raised only after the row's search text is set and
        // the filter pass it starts has ended.
        std::function<void()> start;
        std::string searchText;
        const char* text;
        bool framed;
    };
    for (const auto& c : std::vector<Case>{
             {"promoting", [this] { model().isPromoting.set(true); }, "", "Promoting primaries\u2026", false},
             {"updating", [this] { model().isUpdatingDatabase.set(true); }, "", "Updating database\u2026", false},
             {"filtering", [this] { state().showFilteringIndicator.set(true); }, "", "Updating the list\u2026", true},
             {"searching", [this] { state().showFilteringIndicator.set(true); }, "beach", "Searching\u2026", true}}) {
        SCOPED_TRACE(c.what);
        state().searchText.set(c.searchText);
        // The real indicator clears the flag when the pass the search starts ends.
        ASSERT_TRUE(waitFor([this] { return !model().isFiltering.value(); }, geminor::testing::kPatience));
        settle(50);
        c.start();
        ASSERT_TRUE(showing(overlay().busyCard()));
        ASSERT_TRUE(waitFor([&] { return overlay().busyText()->text().toStdString() == c.text; }, geminor::testing::kPatience))
            << overlay().busyText()->text().toStdString();
        EXPECT_EQ(overlay().busyCard()->isFramed(), c.framed);
        // Clears all three flags, whichever the row raised, so that the next row's wait cannot be
        // met by this row's card.
        model().isPromoting.set(false);
        model().isUpdatingDatabase.set(false);
        state().showFilteringIndicator.set(false);
        ASSERT_TRUE(waitFor([&] { return overlay().current() == nullptr || !overlay().busyCard()->isVisible(); }, geminor::testing::kPatience));
    }
    // The text follows the search field while the card is up.
    state().searchText.set("");
    state().showFilteringIndicator.set(true);
    ASSERT_TRUE(showing(overlay().busyCard()));
    EXPECT_EQ(overlay().busyText()->text().toStdString(), "Updating the list\u2026");
    state().searchText.set("report");
    // Read straight after the search text is set, with no wait: the card's text has to change
    // within that call.
    EXPECT_EQ(overlay().busyText()->text().toStdString(), "Searching\u2026");
    state().showFilteringIndicator.set(false);
    state().searchText.set("");
}

TEST_F(ListOverlay, NoMatchesWhenTheFilterHidesEverySet)
{
    state().searchText.set("no-such-file-anywhere");
    ASSERT_TRUE(showing(overlay().noMatchesState()));
    EXPECT_EQ(overlay().noMatchesState()->title().toStdString(), "No Matches");
    EXPECT_EQ(overlay().noMatchesState()->description().toStdString(), "No duplicates match the current filter.");
    EXPECT_EQ(overlay().geometry(), list()->rect());
    EXPECT_TRUE(overlay().testAttribute(Qt::WA_TransparentForMouseEvents)) << "the list keeps its clicks";
    // The overlay must keep covering the list when the window changes size, not just when it first
    // appears.
    window().resize(window().width() + 40, window().height() + 30);
    ASSERT_TRUE(waitFor([&] { return overlay().geometry() == list()->rect(); }, geminor::testing::kPatience));
    save(composed(window(), {}), "empty-no-matches");

    state().searchText.set("");
    ASSERT_TRUE(waitFor([&] { return overlay().current() == nullptr && !overlay().isVisible(); }, geminor::testing::kPatience));
}

// Nothing recorded and no source folder: the whole list area adds one.
class EmptyListOverlay : public ListOverlay {
protected:
    void SetUp() override
    {
        // Set before the base SetUp runs, so that it already finds the value there.
        prescan = false;
        ListOverlay::SetUp();
    }
};

TEST_F(EmptyListOverlay, AddSourceFolderTakesClicksAnywhereAndTheKeyboard)
{
    ASSERT_TRUE(showing(overlay().addSourceFolderState()));
    auto* area = overlay().addSourceFolderState();
    EXPECT_EQ(overlay().geometry(), list()->rect());
    EXPECT_EQ(area->cursor().shape(), Qt::PointingHandCursor);
    save(composed(window(), {}), "empty-add-folder");

    // Cancelled: nothing is added and the state stays.
    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(5, area->height() - 5));
    // The test's file chooser records each request. It has no answer yet, which stands for a
    // cancelled dialog.
    ASSERT_EQ(files->asked.size(), 1u);
    EXPECT_EQ(files->asked[0].title.toStdString(), "Select a folder to scan for duplicates");
    settle(50);
    EXPECT_TRUE(model().sourceFolders().value().empty());
    EXPECT_EQ(overlay().current(), area);

    // Return must ask for a folder just as a click does, which brings the requests to two. There
    // is still no answer, so the state stays up for the next click.
    area->setFocus();
    QTest::keyClick(area, Qt::Key_Return);
    EXPECT_EQ(files->asked.size(), 2u);

    // From here the chooser answers with a folder. The click adds it, and the status moves on from
    // addSourceFolder to noDuplicates, as in row 6 of the chooser's table.
    files->answer = QString::fromStdString(tree.path().string());
    QTest::mouseClick(area, Qt::LeftButton, {}, area->rect().center());
    ASSERT_TRUE(showing(overlay().noDuplicatesState())) << "a folder, and no sets yet";
    EXPECT_EQ(overlay().noDuplicatesState()->title().toStdString(), "No Duplicates");
    EXPECT_EQ(overlay().noDuplicatesState()->description().toStdString(), "Press Scan to scan for duplicates.");

    // A scan in progress shows no empty state.
    model().isScanning.set(true);
    ASSERT_TRUE(waitFor([&] { return !overlay().isVisible(); }, geminor::testing::kPatience));
    model().isScanning.set(false);
    ASSERT_TRUE(showing(overlay().noDuplicatesState()));
}

// Made for its picture: the one check is that the card is up. 4200 of 10000 fills 0.42 of the bar.
TEST_F(ListOverlay, CleanupProgressScreenshot)
{
    select("beach.jpg");
    model().cleanupTotal.set(10000);
    model().cleanupProcessed.set(4200);
    model().cleanupProgress.set("Cleaning 4200 / 10000");
    model().isCleaningUp.set(true);
    ASSERT_TRUE(showing(overlay().cleanupCard()));
    settle(100);
    save(composed(window(), {}), "cleanup-progress");
}

}  // namespace geminor::test
