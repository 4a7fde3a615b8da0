/*
 * Checks the text and layout of the window's status bar, from the pure formatting of counts and
 * times up to the live widget. The fixture supplies a window over a scanned tree, its model and
 * its view state. Tests set the model's observable values, then either build a StatusBarContent
 * directly with a fixed clock or refresh the real bar and read its widgets. Model state carries
 * over from step to step inside a test, so the order of the assignments matters.
 */
#include "AppTestSupport.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTextDocumentFragment>
#include <QToolButton>

#include "app/Views/FilterBar.h"
#include "app/Views/StatusBar.h"
#include "platform/ByteCountFormatter.h"

namespace geminor::test {

using app::StatusBarContent;
using Activity = StatusBarContent::Activity;

// Both tables pin the edges of the formats. Counts from ten units up lose their decimal (12345 is
// "12K"), and rounding carries into the next unit, so 999999 reads "1M" and not "1000K". Times
// drop fractions (42.9 is 42 seconds) and negative input reads as zero. 90061 seconds are one day,
// one hour, one minute and one second: the stopwatch keeps counting hours to 25:01:01, while the
// age names just the two largest units.
TEST(StatusFormat, CountsStopwatchesAndAges)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    struct Count {
        std::int64_t count;
        const char* text;
    };
    for (const auto& c : std::vector<Count>{{0, "0"},
                                            {999, "999"},
                                            {1000, "1K"},
                                            {1234, "1.2K"},
                                            {12345, "12K"},
                                            {999999, "1M"},
                                            {3400000, "3.4M"},
                                            {2500000000, "2.5B"}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(app::StatusFormat::compactCount(c.count, english).toStdString(), c.text);
    }
    // The decimal separator comes from the locale; the K suffix stays the same.
    EXPECT_EQ(app::StatusFormat::compactCount(1234, QLocale(QLocale::German)).toStdString(), "1,2K");

    struct Time {
        double seconds;
        const char* stopwatch;
        const char* age;
    };
    for (const auto& t : std::vector<Time>{{0, "0:00", "0 seconds"},
                                           {1, "0:01", "1 second"},
                                           {42.9, "0:42", "42 seconds"},
                                           {62, "1:02", "1 minute, 2 seconds"},
                                           {300, "5:00", "5 minutes"},
                                           {3723, "1:02:03", "1 hour, 2 minutes"},
                                           {90061, "25:01:01", "1 day, 1 hour"},
                                           {-5, "0:00", "0 seconds"}}) {
        SCOPED_TRACE(t.seconds);
        EXPECT_EQ(app::StatusFormat::stopwatch(t.seconds).toStdString(), t.stopwatch);
        EXPECT_EQ(app::StatusFormat::relativeAge(t.seconds).toStdString(), t.age);
    }
}

using StatusBarRow = WindowFixture;

TEST_F(StatusBarRow, EmptyDatabase)
{
    // A model of its own over an empty database, because the fixture's model already holds the
    // scanned tree.
    ModelDatabase empty;
    auto model = GeminorModel::create(*empty.database, std::make_shared<ScanCache>(), AppSettings::Preferences{});
    const auto content = StatusBarContent::of(*model, platform::Date::now(), std::nullopt);
    EXPECT_EQ(content.assets.toStdString(), "0");
    EXPECT_EQ(content.dupes.toStdString(), "0");
    EXPECT_EQ(content.wasted.toStdString(), platform::ByteCountFormatter::string(0));
    EXPECT_TRUE(content.hiddenNote.isEmpty());
    EXPECT_EQ(content.activity, Activity::none);
    EXPECT_FALSE(content.nas.has_value());
    EXPECT_FALSE(content.showsTypeMenu);

    // The window's own bar over the scanned tree: the field without its clear button.
    auto* bar = view().statusBar();
    EXPECT_TRUE(bar->filterField()->text().isEmpty());
    EXPECT_EQ(bar->filterField()->placeholderText().toStdString(), "Filter duplicates\u2026");
    EXPECT_TRUE(bar->typeMenu()->isVisible()) << "the scanned tree has file types";
}

// The activity slot: the first rule that holds decides.
TEST_F(StatusBarRow, ActivityRulesInOrder)
{
    auto& m = model();
    const platform::Date now(1'700'000'000);
    const auto english = QLocale(QLocale::English, QLocale::UnitedStates);
    // The time is passed in, so ages and stopwatches come out exact whatever the real clock says.
    // The second time is when the activity was first drawn.
    auto contentAt = [&](platform::Date at, std::optional<platform::Date> firstDrawn = std::nullopt) {
        return StatusBarContent::of(m, at, firstDrawn, english);
    };

    // The total is set relative to the groups now shown, so the note's number is the difference
    // (1, then 3) however many sets the tree has. One more gives the singular "set".
    m.duplicateSetsTotal.set(static_cast<std::int64_t>(m.filteredGroups.value().size()) + 1);
    EXPECT_EQ(contentAt(now).hiddenNote.toStdString(), "(1 set hidden by filters)");
    m.duplicateSetsTotal.set(static_cast<std::int64_t>(m.filteredGroups.value().size()) + 3);
    EXPECT_EQ(contentAt(now).hiddenNote.toStdString(), "(3 sets hidden by filters)");
    m.scanProgress.set("Hashing 3 / 9");
    auto content = contentAt(now);
    EXPECT_TRUE(content.hiddenNote.isEmpty()) << "progress hides the note";
    EXPECT_EQ(content.activity, Activity::scanProgress);
    EXPECT_EQ(content.activityText.toStdString(), "Hashing 3 / 9");

    m.scanProgress.set("Discovering files");
    // No start time has been set yet, so the stopwatch runs from the first draw, 42 seconds before
    // the time passed in.
    content = contentAt(now.addingTimeInterval(42), now);
    EXPECT_EQ(content.activity, Activity::discovery);
    EXPECT_EQ(content.activityText.toStdString(), "Discovering");
    EXPECT_EQ(content.stopwatch.toStdString(), "0:42") << "from the first draw";
    ScanProgressInfo info;
    info.processed = 1234;
    // The first draw equals the present here and would give 0:00; reading 1:02 proves that the
    // scan's own start takes precedence once it is known.
    info.startedAt = now.addingTimeInterval(-62);
    m.scanProgressInfo.set(info);
    content = contentAt(now, now);
    EXPECT_EQ(content.activityText.toStdString(), "1.2K files");
    EXPECT_EQ(content.stopwatch.toStdString(), "1:02") << "from the scan's start";

    // Loading and verifying are switched on together to show that loading wins; verifying appears
    // only after loading ends.
    m.scanProgress.set("");
    m.isLoadingResults.set(true);
    m.isVerifyingInBackground.set(true);
    m.backgroundVerificationProgress.set("Verifying 2 of 7");
    EXPECT_EQ(contentAt(now).activityText.toStdString(), "Loading results\u2026");
    m.isLoadingResults.set(false);
    EXPECT_EQ(contentAt(now).activity, Activity::verifying);
    EXPECT_EQ(contentAt(now).activityText.toStdString(), "Verifying 2 of 7");
    m.isVerifyingInBackground.set(false);

    // The age needs both a scan date and at least one duplicate: with the date alone the slot
    // stays empty.
    m.lastScanDate.set(now.addingTimeInterval(-300));
    m.totalDuplicates.set(0);
    EXPECT_EQ(contentAt(now).activity, Activity::none) << "no duplicates, no age";
    m.totalDuplicates.set(5);
    EXPECT_EQ(contentAt(now).activityText.toStdString(), "Cached from 5 minutes ago");

    // The window's bar follows the model's signals on its own.
    m.totalWastedBytes.set(std::numeric_limits<std::uint64_t>::max());
    // Nothing calls refresh() here, so the wait succeeds only if the bar reacts to the model's
    // change itself. The largest 64-bit value also checks that the byte count survives without
    // going through a signed type.
    const auto most = QString::fromStdString(platform::ByteCountFormatter::string(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(waitFor([&] { return view().statusBar()->content().wasted == most; })) << most.toStdString();
    EXPECT_EQ(view().statusBar()->content().dupes.toStdString(), "5");
}

// One item sums up all shares: waiting ranks before failing, and failing before connected. A share
// still being set up counts even when it is not enabled, whereas a failed or idle one counts only
// when enabled.
TEST_F(StatusBarRow, NASHelperItem)
{
    auto share = [](const std::string& host, bool enabled, NASHelperShareStatus::State shareState) {
        NASHelperShareStatus status;
        status.share.host = host;
        status.share.share = "data";
        status.enabled = enabled;
        status.state = std::move(shareState);
        return status;
    };
    auto failed = [](const std::string& message) {
        NASHelperShareStatus::Failed failure;
        failure.error.message = message;
        return failure;
    };
    using Kind = StatusBarContent::NASItem::Kind;
    // An absent kind means the item is hidden and its texts go unchecked; an empty tool tip means
    // the tip is not compared.
    struct Case {
        const char* name;
        std::vector<NASHelperShareStatus> shares;
        std::optional<Kind> kind;
        std::string text;
        std::string accessibleName;
        std::string toolTip;
    };
    // In "one waiting" the failed share b does not show, since waiting ranks first. In "three
    // enabled, two failed" the label counts the 3 enabled shares, while the tool tip lists just
    // the 2 failures, one a line.
    const std::vector<Case> cases{
        {"one waiting",
         {share("nas.local", true, NASHelperShareStatus::WaitingForHelper{"run"}), share("b", true, failed("x"))},
         Kind::waiting, "NAS helper: waiting for nas.local\u2026", "Waiting for the NAS helper to start",
         "Run the command from Connect to NAS Helper\u2026 on the NAS. Geminor connects as soon as the helper "
         "answers. Click to see the command."},
        {"two pending",
         {share("a", false, NASHelperShareStatus::Deploying{}), share("b", true, NASHelperShareStatus::WaitingForHelper{})},
         Kind::waiting, "NAS helpers: waiting for 2\u2026", "Waiting for the NAS helper to start", ""},
        {"one failed", {share("nas.local", true, failed("<b>x</b> refused"))}, Kind::failing, "NAS helper: nas.local",
         "NAS helper unavailable", "<b>x</b> refused"},
        {"three enabled, two failed",
         {share("a", true, failed("a is down")), share("b", true, NASHelperShareStatus::Connected{}),
          share("c", true, failed("c is down"))},
         Kind::failing, "NAS helpers: 3", "NAS helper unavailable", "a is down\nc is down"},
        {"connected", {share("a", true, NASHelperShareStatus::Idle{}), share("off", false, NASHelperShareStatus::Idle{})},
         Kind::connected, "NAS helper: a", "NAS helper connected", "Discovery runs on the NAS. Click to manage."},
        {"all switched off", {share("a", false, failed("x")), share("b", false, NASHelperShareStatus::Idle{})},
         std::nullopt, "", "", ""},
    };
    auto* item = view().statusBar()->nasItem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model().nasHelperShares.set(c.shares);
        view().statusBar()->refresh();
        const auto& nas = view().statusBar()->content().nas;
        ASSERT_EQ(nas.has_value(), c.kind.has_value());
        EXPECT_EQ(item->isVisible(), c.kind.has_value());
        if (!nas)
            continue;
        EXPECT_EQ(nas->kind, *c.kind);
        EXPECT_EQ(item->text().toStdString(), c.text);
        EXPECT_EQ(item->accessibleName().toStdString(), c.accessibleName);
        if (!c.toolTip.empty()) {
            // Converting the tip from HTML back to plain text returns the tags of "<b>x</b>
            // refused" only if they were escaped; raw markup would come back as "x refused".
            EXPECT_EQ(QTextDocumentFragment::fromHtml(item->toolTip()).toPlainText().toStdString(), c.toolTip)
                << "outside text reads literally";
        }
    }
    // The last case left the item hidden, so a failing share brings it back for the click.
    model().nasHelperShares.set({share("nas.local", true, failed("down"))});
    view().statusBar()->refresh();
    item->click();
    settle();
    EXPECT_NE(view().openSheet("NAS Helper"), nullptr) << "the item opens the NAS helper sheet";
    view().openSheet("NAS Helper")->reject();
    settle();
    EXPECT_FALSE(state().showNASHelperSheet.value());
}

// The filter field keeps its place while the activity beside it changes its
// text, as a scan's progress does many times a second, and while the note
// and the NAS helper item come and go. The window is at its narrowest: the
// activity is shown whole, and one too long for the row is shortened at its
// end, never covered by the field.
TEST_F(StatusBarRow, TheFilterFieldStaysStillAsTheActivityChanges)
{
    auto& m = model();
    auto* bar = view().statusBar();
    auto* field = bar->filterField();
    auto* activity = bar->findChild<QWidget*>("statusActivity");
    auto* activityText = bar->findChild<QLabel*>("statusActivityText");
    ASSERT_NE(activity, nullptr);
    ASSERT_NE(activityText, nullptr);
    // The positions below are meant for the narrowest window; at a greater width the long text
    // might fit and the test would prove less.
    ASSERT_EQ(window().width(), 1024);
    // Position and size are both compared, in window coordinates, so a field that shrinks in place
    // fails as well.
    const auto placed = [&] { return QRect(field->mapTo(&window(), QPoint(0, 0)), field->size()); };
    const auto described = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    const platform::Date now = platform::Date::now();
    // A frozen clock keeps the ages and the stopwatch from changing between refreshes.
    bar->now = [now] { return now; };
    NASHelperShareStatus share;
    share.share.host = "nas.local";
    share.share.share = "data";
    share.enabled = true;
    share.state = NASHelperShareStatus::Connected{};
    ScanProgressInfo found;
    found.processed = 1'234'567;
    // 3723 seconds give the long stopwatch form 1:02:03, which takes more room than minutes and
    // seconds.
    found.startedAt = now.addingTimeInterval(-3723);
    const std::string longName(300, 'x');

    struct Step {
        const char* name;
        std::function<void()> change;
        bool whole = true;  // the activity's text fits
    };
    // The steps build on each other: the share set in "NAS helper" stays through "loading", so the
    // progress text and the item have to fit side by side.
    const std::vector<Step> steps{
        {"idle", [] {}},
        {"scan starts", [&] { m.scanProgress.set("Scanning..."); }},
        {"discovery", [&] { m.scanProgress.set("Discovering"); }},
        {"discovery counts", [&] { m.scanProgressInfo.set(found); }},
        {"evaluation", [&] { m.scanProgress.set("Evaluating  123456 / 1234567"); }},
        {"stopping", [&] { m.scanProgress.set("Stopping..."); }},
        {"NAS helper", [&] { m.nasHelperShares.set({share}); }},
        {"progress beside the NAS helper", [&] { m.scanProgress.set("Scanning  654321 / 1234567"); }},
        {"loading",
         [&] {
             m.scanProgress.set("");
             m.isLoadingResults.set(true);
         }},
        {"no NAS helper", [&] { m.nasHelperShares.set({}); }},
        {"cached, sets hidden",
         [&] {
             m.isLoadingResults.set(false);
             // 7500 seconds are 2 hours and 5 minutes, an age with two units, shown next to the
             // note about 3 hidden sets.
             m.lastScanDate.set(now.addingTimeInterval(-7500));
             m.totalDuplicates.set(5);
             m.duplicateSetsTotal.set(static_cast<std::int64_t>(m.filteredGroups.value().size()) + 3);
         }},
        {"a long folder removed", [&] { m.scanProgress.set("Removing " + longName + "..."); }, false},
        {"nothing",
         [&] {
             m.scanProgress.set("");
             // Without a scan date the age cannot take over once the progress is cleared, so the
             // slot ends up empty.
             m.lastScanDate.set(std::nullopt);
         }},
    };
    // The idle step sets the reference that the field's place is held against in the later steps.
    std::optional<QRect> first;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        bar->refresh();
        // The layout must have run before positions are read.
        settle();
        if (!first)
            first = placed();
        EXPECT_EQ(described(placed()), described(*first));
        if (!activity->isVisible())
            continue;
        const int fieldStart = field->mapTo(bar, QPoint(0, 0)).x();
        // The right edge of the activity, and of the NAS item when visible, must end left of the
        // field's start.
        for (auto* shown : {activity, static_cast<QWidget*>(bar->nasItem())}) {
            if (!shown->isVisible())
                continue;
            EXPECT_LT(shown->mapTo(bar, QPoint(shown->width(), 0)).x(), fieldStart) << shown->objectName().toStdString();
        }
        const QString full = bar->content().activityText;
        if (step.whole) {
            EXPECT_EQ(activityText->text(), full);
        } else {
            // The progress text itself ends in three plain dots, so the single ellipsis character
            // can only come from the shortening. The tool tip still carries the whole name.
            EXPECT_TRUE(activityText->text().endsWith(QChar(0x2026))) << activityText->text().toStdString();
            EXPECT_TRUE(activityText->toolTip().contains(QString::fromStdString(longName)));
        }
    }
}

// The text travels both ways: typing reaches the view state and the model's current search, and a
// change of the state comes back into the field.
TEST_F(StatusBarRow, FilterFieldWritesTheSearchText)
{
    auto* field = view().statusBar()->filterField();
    field->setFocus();
    QTest::keyClicks(field, "rep");
    EXPECT_EQ(state().searchText.value(), "rep");
    EXPECT_EQ(model().currentSearchText.value(), "rep");
    QToolButton* clear = nullptr;
    // QLineEdit offers no accessor for its clear button, so it is found by the object name Qt
    // gives the button's action.
    for (auto* button : field->findChildren<QToolButton*>()) {
        if (button->defaultAction() && button->defaultAction()->objectName() == "_q_qlineeditclearaction")
            clear = button;
    }
    ASSERT_NE(clear, nullptr);
    // Qt fades the clear button in and out, so its visibility is read after a longer settle.
    settle(300);
    EXPECT_TRUE(clear->isVisible()) << "the clear button with text";
    state().searchText.set("");
    EXPECT_TRUE(field->text().isEmpty()) << "the state writes back";
    settle(300);
    EXPECT_FALSE(clear->isVisible()) << "and the clear button goes";
}

}  // namespace geminor::test
