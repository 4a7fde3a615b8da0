// What the about, activity, asset record and NAS helper sheets show, decided
// by their Qt-free functions.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "app/Views/ActivityLogFilter.h"
#include "app/Views/AssetRecordRows.h"
#include "app/Views/NASHelperRowContent.h"
#include "app/Views/Symbols.h"
#include "platform/ByteCountFormatter.h"

#include <cstdint>
#include <limits>

namespace geminor::test {

namespace {

using app::ActivityLogFilter;
using app::AssetRecordRow;
using Record = ProcessedFilesDatabase::AssetRecord;
using PathRecord = ProcessedFilesDatabase::PathRecord;
using Status = NASHelperShareStatus;

UILogEvent event(UIActivityType type, std::string path = {})
{
    static int next = 0;
    UILogEvent result;
    result.id = "ID-" + std::to_string(++next);
    result.activityType = type;
    result.filePath = std::move(path);
    return result;
}

// Returns the ids in list order, so one comparison checks which events passed a filter and that
// their order was kept.
std::vector<std::string> titlesOf(const std::vector<UILogEvent>& events)
{
    std::vector<std::string> ids;
    for (const auto& item : events)
        ids.push_back(item.id);
    return ids;
}

TEST(ActivityLogFilterTest, CountsBadgesAndFilters)
{
    using T = UIActivityType;
    // Positions matter, because later expectations index into this list: 1, 4 and 7 are the
    // errors, 5 is the one warning, and the remaining six count as neither. An entry inserted in
    // the middle shifts those indices.
    const std::vector<UILogEvent> events{
        event(T::scanStarted),         event(T::processingFailed), event(T::fileDeleted),
        event(T::scanCompleted),       event(T::accessDenied),     event(T::verificationMismatch),
        event(T::sourceAdded),         event(T::processingFailed), event(T::cleanupCompleted),
        event(T::cloneCreated),
    };
    // A new filter has no severity set, which is the state the "All" button stands for; the
    // selected flags below rely on it.
    ActivityLogFilter filter;
    EXPECT_EQ(ActivityLogFilter::errorCount(events), 3);
    EXPECT_EQ(ActivityLogFilter::warningCount(events), 1) << "a file moved as asked is no warning";
    auto buttons = filter.buttons(events);
    // An ASSERT and not an EXPECT, since the lines after it index up to buttons[2] and must not
    // run on a shorter list.
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].title, "All");
    EXPECT_EQ(buttons[0].count, 10);
    EXPECT_EQ(buttons[1].title, "Errors");
    EXPECT_EQ(buttons[1].count, 3);
    EXPECT_EQ(buttons[1].badgeColour, "red");
    EXPECT_EQ(buttons[2].title, "Warnings");
    EXPECT_EQ(buttons[2].count, 1);
    EXPECT_EQ(buttons[2].badgeColour, "orange");
    // A badge is due here on the three buttons because their counts are 10, 3 and 1. The zero
    // case, where the badge goes away, is in EmptyTexts.
    for (const auto& button : buttons)
        EXPECT_TRUE(button.showsBadge) << button.title;
    EXPECT_TRUE(buttons[0].selected);
    EXPECT_FALSE(buttons[1].selected);
    EXPECT_EQ(filter.filteredEvents(events).size(), 10u);

    filter.severity = UIActivitySeverity::error;
    EXPECT_EQ(titlesOf(filter.filteredEvents(events)),
              (std::vector<std::string>{events[1].id, events[4].id, events[7].id}))
        << "errors only, in their order";
    // The button list is a copy taken when buttons() ran, so it has to be fetched again after the
    // severity changes to see the new selection.
    buttons = filter.buttons(events);
    EXPECT_FALSE(buttons[0].selected);
    EXPECT_TRUE(buttons[1].selected);
    EXPECT_EQ(buttons[1].count, 3) << "the counts are over the whole list";

    filter.severity = UIActivitySeverity::warning;
    EXPECT_EQ(titlesOf(filter.filteredEvents(events)), (std::vector<std::string>{events[5].id}));
}

// A cleanup summary is filed and drawn by what its run did: with failures it
// is no success, an error when nothing succeeded; the files it failed on are
// errors of their own, the files it moved as asked are no warnings.
TEST(ActivityLogFilterTest, ACleanupSummaryIsFiledByItsFailures)
{
    // The figures travel as text in the details map, so the severity has to be worked out from
    // strings such as "failed" = "2".
    auto summary = [](std::map<std::string, std::string> details) {
        auto entry = event(UIActivityType::cleanupCompleted);
        entry.details = std::move(details);
        return entry;
    };
    // The severity serves twice: as the expected result and as the filter setting that must let
    // the entry through.
    struct Case {
        const char* name;
        UILogEvent entry;
        UIActivitySeverity severity;
        std::string symbol;
        std::string colour;
    };
    // The "failed" figure decides first: 0 or absent gives info. Above zero, "count" decides: 0
    // done with 2 failed is an error, 3 done with 1 failed is a warning. The last two rows show
    // that colour does not follow severity alone, as a file moved to the Trash is info yet drawn
    // in red.
    const Case cases[] = {
        {"all succeeded", summary({{"count", "93"}, {"mode", "trash"}, {"failed", "0"}}), UIActivitySeverity::info,
         "sparkles", "green"},
        {"nothing succeeded", summary({{"count", "0"}, {"mode", "clone"}, {"failed", "2"}}),
         UIActivitySeverity::error, "exclamationmark.circle", "red"},
        {"some failed", summary({{"count", "3"}, {"mode", "clone"}, {"failed", "1"}}), UIActivitySeverity::warning,
         "exclamationmark.triangle", "orange"},
        {"an older entry without the figure", summary({{"count", "4"}}), UIActivitySeverity::info, "sparkles", "green"},
        {"a failed file", event(UIActivityType::processingFailed), UIActivitySeverity::error, "exclamationmark.circle",
         "red"},
        {"a file moved to the Trash", event(UIActivityType::fileDeleted), UIActivitySeverity::info, "trash.circle",
         "red"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.severity(), c.severity);
        // This passes the whole event, because the type alone cannot tell a clean cleanup from a
        // failed one. The overload taking just a type is used in IconsAndAges.
        const auto icon = app::activityIcon(c.entry);
        EXPECT_EQ(icon.symbol, c.symbol);
        EXPECT_EQ(icon.colour, c.colour);
        ActivityLogFilter filter;
        filter.severity = c.severity;
        EXPECT_TRUE(filter.passes(c.entry));
    }
}

TEST(ActivityLogFilterTest, EmptyTexts)
{
    // Neither entry is an error, which is what the first expectation needs. The first of them is
    // filed as info by the cleanup table above.
    const std::vector<UILogEvent> warningsOnly{event(UIActivityType::fileDeleted),
                                               event(UIActivityType::changesNotScanned)};
    ActivityLogFilter filter;
    filter.severity = UIActivitySeverity::error;
    EXPECT_TRUE(filter.filteredEvents(warningsOnly).empty());
    // The text depends on the chosen severity alone; emptyText() is given no events and does not
    // check that the list is really empty.
    EXPECT_EQ(filter.emptyText(), "No errors");
    filter.severity = UIActivitySeverity::warning;
    EXPECT_EQ(filter.emptyText(), "No warnings");

    // Clearing the optional brings back the unfiltered state, whose text speaks of activity in
    // general and not of a severity.
    filter.severity.reset();
    EXPECT_EQ(filter.emptyText(), "No activity yet");
    for (const auto& button : filter.buttons({})) {
        EXPECT_EQ(button.count, 0);
        EXPECT_FALSE(button.showsBadge) << button.title;
    }
}

TEST(ActivityLogFilterTest, IconsAndAges)
{
    // Running over the full list of types means a type added there without an icon or colour fails
    // here, with its raw value in the message.
    for (const auto type : allUIActivityTypes) {
        const auto icon = app::activityIcon(type);
        EXPECT_FALSE(icon.symbol.empty()) << rawValue(type);
        EXPECT_FALSE(icon.colour.empty()) << rawValue(type);
    }
    EXPECT_EQ(app::activityIcon(UIActivityType::fileDeleted).symbol, "trash.circle");
    EXPECT_EQ(app::activityIcon(UIActivityType::primaryPromoted).colour, "yellow");

    // A fixed "now" keeps the ages exact; with the real clock the boundary cases could tip over
    // between two calls.
    const platform::Date now(1'000'000);
    // Values sit on both sides of the unit changes, and parts of a unit are cut off, not rounded:
    // 3599 s is 59.98 minutes and reads 59, 86399 s is 23.99 hours and reads 23, while 86400 s
    // becomes a day. Three days and five seconds still reads 3 days. A negative age is an event
    // dated after "now", as when a clock was set back, and reads like a fresh one.
    const struct {
        double secondsAgo;
        const char* text;
    } cases[] = {
        {-30, "just now"},   {0, "just now"},          {59, "just now"},         {60, "1 min ago"},
        {300, "5 min ago"},  {3599, "59 min ago"},     {7200, "2 h ago"},        {86399, "23 h ago"},
        {86400, "1 day ago"}, {3 * 86400 + 5, "3 days ago"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.secondsAgo);
        // The age is subtracted, so -30 gives a date 30 seconds in the future.
        EXPECT_EQ(app::relativeTime(now.addingTimeInterval(-item.secondsAgo), now), item.text);
    }
}

// A desktop whose icon theme lacks the activity icons still gets a drawing
// for every kind, not an empty square.
TEST(ActivityLogFilterTest, IconsDrawWithoutAnIconTheme)
{
    (void)app::symbolIcon("trash");  // the table picks its theme on first use
    // The icon theme is global to the process. The old name is kept here and put back at the end
    // so that other tests see the theme they expect.
    const QString theme = QIcon::themeName();
    // No theme of this name is expected to exist, so theme lookups find nothing and the icon has
    // to come from another source.
    QIcon::setThemeName(QStringLiteral("geminor-no-such-theme"));
    for (const auto type : allUIActivityTypes) {
        const std::string symbol(app::activityIcon(type).symbol);
        SCOPED_TRACE(symbol);
        const QImage image = app::symbolIcon(symbol).pixmap(16, 16).toImage();
        // One pixel that is not fully transparent is enough. A null pixmap becomes an image of
        // height 0, so the loops never run and the flag stays false, which fails the test as it
        // should.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = qAlpha(image.pixel(x, y)) > 0;
        EXPECT_TRUE(drawn);
    }
    // This is reached even when an icon fails, because the loop uses EXPECT; an ASSERT there would
    // return early and leave the made-up theme set.
    QIcon::setThemeName(theme);
}

// The length counts hex characters, not bytes: the default 32 makes a 16-byte digest and 64 makes
// the 32 bytes of a SHA-256. The result is dereferenced at once, so fill must be a hex digit and
// the length one that fromHex accepts.
platform::DigestValue digest(char fill, std::size_t length = 32)
{
    return *platform::DigestValue::fromHex(std::string(length, fill));
}

// Handed to assetRecordRows as its date formatter, so the expected text does not hang on locale or
// time zone: a date 10 seconds after 1970 reads "D10".
std::string dateText(platform::Date date)
{
    return "D" + std::to_string(static_cast<std::int64_t>(date.timeIntervalSince1970()));
}

std::vector<std::string> labelsOf(const std::vector<AssetRecordRow>& rows)
{
    std::vector<std::string> labels;
    for (const auto& row : rows)
        labels.push_back(row.label);
    return labels;
}

// Three rows always open the expected grid and two close it; only the hash rows between them
// change from case to case.
TEST(AssetRecordRowsTest, AssetGridFollowsTheHashes)
{
    const std::vector<std::string> tail{"First Seen", "Last Action"};
    // Builds the full label list around the given hash labels. "everything" passes five, so its
    // grid has 3 + 5 + 2 = 10 rows.
    const auto with = [&](std::vector<std::string> hashes) {
        std::vector<std::string> labels{"Asset ID", "Name", "Primary Path"};
        labels.insert(labels.end(), hashes.begin(), hashes.end());
        labels.insert(labels.end(), tail.begin(), tail.end());
        return labels;
    };
    // The order of hash rows is fixed: SHA-256, MD5, head, tail, middle. Head and tail alone do
    // not replace the "Scan Hashes" row, but a SHA-256 or a multisample hash does. A multisample
    // hash without a sample count gets a label of its own, since no number can be shown for it.
    const struct {
        const char* name;
        ContentHashes hashes;
        std::vector<std::string> labels;
    } cases[] = {
        {"no hashes", {}, with({"Scan Hashes"})},
        {"head and tail only", {.head = digest('a'), .tail = digest('b')}, with({"Scan Hashes", "Head Hash", "Tail Hash"})},
        {"SHA-256 only", {.sha256 = digest('c', 64)}, with({"SHA-256"})},
        {"sampled without a count", {.multisample = digest('d')}, with({"Multisample Hash (before 1.3.2)"})},
        {"one sample", {.multisample = digest('d'), .samples = 1}, with({"Middle Hash (1 samples)"})},
        {"everything",
         {.multisample = digest('d'), .samples = 3, .head = digest('a'), .tail = digest('b'), .md5 = digest('e'),
          .sha256 = digest('c', 64)},
         with({"SHA-256", "MD5", "Head Hash", "Tail Hash", "Middle Hash (3 samples)"})},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Name, path and dates stay unset here; their rows are still expected, as a missing value
        // does not drop its row.
        Record record;
        record.assetID = "A1";
        record.hashes = item.hashes;
        const auto content = app::assetRecordRows(record, dateText);
        EXPECT_EQ(labelsOf(content.asset), item.labels);
        for (const auto& row : content.asset) {
            if (row.label == "Scan Hashes") {
                EXPECT_EQ(row.value, "Not computed");
            }
            // "Scan Hashes" also contains "Hash" but holds a phrase and not a digest, so it is
            // left out. The labels "SHA-256" and "MD5" lack the word, so this check does not reach
            // those rows.
            if (row.label.find("Hash") != std::string::npos && row.label != "Scan Hashes") {
                EXPECT_TRUE(row.monospaced) << row.label;
            }
        }
    }
}

TEST(AssetRecordRowsTest, MissingValuesAndDates)
{
    Record record;
    record.assetID = "A1";
    auto content = app::assetRecordRows(record, dateText);
    EXPECT_EQ(content.pathsHeading, "Paths (0)");
    EXPECT_TRUE(content.paths.empty());
    // The third field is the monospaced flag, set here for the id alone. Whole rows are compared,
    // so label, value, flag and order are all covered, and a missing value has to read as a dash.
    const std::vector<AssetRecordRow> expected{
        {"Asset ID", "A1", true},          {"Name", "\u2014", false},        {"Primary Path", "\u2014", false},
        {"Scan Hashes", "Not computed", false}, {"First Seen", "\u2014", false}, {"Last Action", "\u2014", false},
    };
    EXPECT_EQ(content.asset, expected);

    // The same record is filled in and converted again. It still has no hashes, so "Scan Hashes"
    // stays at index 3 and the dates at 4 and 5; adding hashes here would move them.
    record.assetName = "a.jpg";
    record.primaryPath = "/p/a.jpg";
    record.firstSeenDate = platform::Date(10);
    record.lastActionDate = platform::Date(20);
    content = app::assetRecordRows(record, dateText);
    EXPECT_EQ(content.asset[1].value, "a.jpg");
    EXPECT_EQ(content.asset[2].value, "/p/a.jpg");
    EXPECT_EQ(content.asset[4].value, "D10");
    EXPECT_EQ(content.asset[5].value, "D20");
}

TEST(AssetRecordRowsTest, PathCards)
{
    Record record;
    record.assetID = "A1";
    // The dates are left out of the parameters on purpose of the test: only the first record sets
    // them, so the others show what a card does without dates.
    const auto pathRecord = [](std::string path, std::uint64_t size, bool primary, bool clone,
                               std::optional<std::string> method, std::optional<std::string> hash) {
        PathRecord result;
        result.path = std::move(path);
        result.fileSize = size;
        result.isPrimary = primary;
        result.isClone = clone;
        result.verifyMethod = std::move(method);
        result.verifyHash = std::move(hash);
        return result;
    };
    // Three different dates, so that two rows with their values swapped would be noticed. Both
    // flags are set to fix the order of the badges.
    PathRecord both = pathRecord("/p/both", 1'500'000, true, true, "sha256", "abc");
    both.fileModificationDate = platform::Date(1);
    both.firstSeenDate = platform::Date(2);
    both.lastSeenDate = platform::Date(3);
    const PathRecord clone =
        pathRecord("/p/clone", std::numeric_limits<std::uint64_t>::max(), false, true, "md5", "def");
    // A method that is neither sha256 nor md5, to show which label the row falls back to.
    const PathRecord other = pathRecord("/p/other", 0, false, false, "blake3", "123");
    // This record and the next each lack one half of the verification pair, one the hash and the
    // other the method.
    const PathRecord methodOnly = pathRecord("/p/method", 0, false, false, "sha256", std::nullopt);
    const PathRecord hashOnly = pathRecord("/p/hash", 0, false, false, std::nullopt, "456");
    record.paths = {both, clone, other, methodOnly, hashOnly};
    const auto content = app::assetRecordRows(record, dateText);
    EXPECT_EQ(content.pathsHeading, "Paths (5)");
    // Stops the test before the indexing below if cards are missing.
    ASSERT_EQ(content.paths.size(), 5u);

    EXPECT_EQ(content.paths[0].path, "/p/both");
    EXPECT_EQ(content.paths[0].badges, (std::vector<std::string>{"PRIMARY", "CLONE"}));
    // Sizes use decimal units, so 1,500,000 bytes is 1.5 MB. The verification row comes last, and
    // only its value is monospaced.
    EXPECT_EQ(content.paths[0].details,
              (std::vector<AssetRecordRow>{{"Size", "1.5 MB", false},
                                           {"Modified", "D1", false},
                                           {"First Seen", "D2", false},
                                           {"Last Seen", "D3", false},
                                           {"SHA-256", "abc", true}}));
    EXPECT_EQ(content.paths[1].badges, std::vector<std::string>{"CLONE"});
    // The file size is 2^64 - 1, and the text expected is that of 2^63 - 1. It is built with the
    // formatter itself, so the check is on the clamping and not on the wording of a huge number.
    EXPECT_EQ(content.paths[1].details[0].value,
              platform::ByteCountFormatter::string(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        << "a size beyond the signed range reads as the largest signed one";
    // Index 1 is the "Modified" row; with no date it stays in place and shows a dash.
    EXPECT_EQ(content.paths[1].details[1].value, "\u2014");
    EXPECT_EQ(content.paths[1].details.back(), (AssetRecordRow{"MD5", "def", true}));
    EXPECT_TRUE(content.paths[2].badges.empty());
    EXPECT_EQ(content.paths[2].details.back(), (AssetRecordRow{"MD5", "123", true})) << "any method but sha256";
    // The two half-filled records are first shown to have equal labels, so the single list below
    // speaks for both.
    EXPECT_EQ(labelsOf(content.paths[3].details), labelsOf(content.paths[4].details));
    EXPECT_EQ(labelsOf(content.paths[3].details),
              (std::vector<std::string>{"Size", "Modified", "First Seen", "Last Seen"}))
        << "no verification row without both method and hash";
}

// Host, share name and mount path are the same throughout, so the expected titles can be literals.
// The source count matters only to the subtitle test, hence its default.
Status shareStatus(Status::State state, bool enabled, bool hasSettings, std::int64_t sources = 2)
{
    Status status;
    status.share = SMBShare{"nas.local", "media", "/mnt/media", ""};
    status.sourceCount = sources;
    status.enabled = enabled;
    status.hasSettings = hasSettings;
    status.state = std::move(state);
    return status;
}

TEST(NASHelperRowContentTest, StatusLines)
{
    // The first field is the message that ends up in the status line; the second is the start
    // command flag, which affects the buttons and not this text.
    const NASHelperConnectError error{"The helper did not answer.", true, false};
    // The same failure reads differently by mode: with the helper enabled its folders are skipped,
    // without it the share is merely not connected. For an uninstall, a note takes the place of
    // the standard text and also turns the trash symbol into an orange warning.
    const struct {
        const char* name;
        Status::State state;
        bool enabled;
        app::NASStatusLine line;
    } cases[] = {
        {"connected", Status::Connected{"1.3.3", "/volume1/media"}, true,
         {"Connected \u2014 helper 1.3.3 serving /volume1/media", "checkmark.circle.fill", "green"}},
        {"failed in helper mode", Status::Failed{error}, true,
         {"Unavailable \u2014 this share's folders are skipped until it's back. The helper did not answer.",
          "exclamationmark.triangle.fill", "orange"}},
        {"failed out of helper mode", Status::Failed{error}, false,
         {"Not connected: The helper did not answer.", "exclamationmark.triangle.fill", "orange"}},
        {"deploying", Status::Deploying{"Writing the helper to media\u2026"}, false,
         {"Writing the helper to media\u2026", "arrow.down.circle", "secondary"}},
        {"waiting", Status::WaitingForHelper{"start"}, false,
         {"Helper files are on the share. Waiting for the helper to start\u2026", "hourglass", "secondary"}},
        {"uninstalling with a note", Status::Uninstalling{"stop", "The helper still answers."}, true,
         {"The helper still answers.", "exclamationmark.triangle.fill", "orange"}},
        {"uninstalling", Status::Uninstalling{"stop", std::nullopt}, true, {"Uninstalling", "trash", "secondary"}},
        {"idle", Status::Idle{}, false, {"Not connected \u2014 scans over SMB", "circle", "secondary"}},
        {"checking", Status::Checking{}, true, {"Checking\u2026", "circle.dotted", "secondary"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Stored settings must not change the line, so the nine cases run with both values, 18
        // checks in total.
        for (const bool hasSettings : {false, true})
            EXPECT_EQ(app::statusLine(shareStatus(item.state, item.enabled, hasSettings)), item.line);
    }
}

TEST(NASHelperRowContentTest, ActionButtonsOfEveryState)
{
    using C = app::NASRowControl;
    // Only the flag varies, because it alone adds or removes the deploy button in the cases below.
    const auto failed = [](bool showStartCommand) {
        return Status::Failed{{"message", showStartCommand, false}};
    };
    // Enabled picks disconnect over connect, whatever the state: a connected share out of helper
    // mode still offers connect. A failure adds deployHelper in front when the start command is to
    // be shown, and retry when enabled. Stored settings add moreActions at the end. With all
    // three, the row is deployHelper, retry, disconnect, moreActions, and the order counts.
    const struct {
        const char* name;
        Status::State state;
        bool enabled;
        bool hasSettings;
        std::vector<C> controls;
    } cases[] = {
        {"idle", Status::Idle{}, false, false, {C::connect}},
        {"idle with settings", Status::Idle{}, false, true, {C::connect, C::moreActions}},
        {"idle in helper mode", Status::Idle{}, true, false, {C::disconnect}},
        {"connected", Status::Connected{"1.3.3", "/r"}, true, true, {C::disconnect, C::moreActions}},
        {"connected out of helper mode", Status::Connected{"1.3.3", "/r"}, false, false, {C::connect}},
        {"failed", failed(false), false, false, {C::connect}},
        {"failed with start command", failed(true), false, false, {C::deployHelper, C::connect}},
        {"failed with start command and settings", failed(true), false, true,
         {C::deployHelper, C::connect, C::moreActions}},
        {"failed in helper mode", failed(true), true, true, {C::deployHelper, C::retry, C::disconnect, C::moreActions}},
        {"failed in helper mode without start command", failed(false), true, false, {C::retry, C::disconnect}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(app::actionButtons(shareStatus(item.state, item.enabled, item.hasSettings)), item.controls);
    }
    // In these states the buttons depend on the state alone, so no flags are listed and the loops
    // below try the four combinations of them, 16 checks in all.
    const struct {
        const char* name;
        Status::State state;
        std::vector<C> controls;
    } whatever[] = {
        {"deploying", Status::Deploying{"x"}, {C::progress}},
        {"checking", Status::Checking{}, {C::progress}},
        {"waiting", Status::WaitingForHelper{"start"}, {C::cancel}},
        {"uninstalling", Status::Uninstalling{"stop", std::nullopt}, {C::cancel, C::removeFromShare}},
    };
    for (const auto& item : whatever) {
        for (const bool enabled : {false, true}) {
            for (const bool hasSettings : {false, true}) {
                // The flags go into the trace, since the case name alone would not tell which of
                // the four combinations failed.
                SCOPED_TRACE(std::string(item.name) + (enabled ? " enabled" : "") + (hasSettings ? " settings" : ""));
                EXPECT_EQ(app::actionButtons(shareStatus(item.state, enabled, hasSettings)), item.controls);
            }
        }
    }
    EXPECT_EQ(app::controlTitle(C::deployHelper), "Deploy Helper\u2026");
    EXPECT_EQ(app::controlTitle(C::removeFromShare), "Remove from Share");
}

TEST(NASHelperRowContentTest, HeaderLinesAndCommands)
{
    EXPECT_EQ(app::shareTitle(shareStatus(Status::Idle{}, false, false)), "media on nas.local");
    // Only exactly 1 takes the singular; 0 is plural like 3.
    const struct {
        std::int64_t sources;
        const char* subtitle;
    } counts[] = {{0, "/mnt/media \u00b7 0 source folders"},
                  {1, "/mnt/media \u00b7 1 source folder"},
                  {3, "/mnt/media \u00b7 3 source folders"}};
    for (const auto& item : counts) {
        SCOPED_TRACE(item.sources);
        EXPECT_EQ(app::shareSubtitle(shareStatus(Status::Idle{}, false, false, item.sources)), item.subtitle);
    }

    // These two states have nothing for the user to run, so the result is empty, with the flags
    // off as well as on.
    EXPECT_FALSE(app::commandOf(shareStatus(Status::Idle{}, false, false)));
    EXPECT_FALSE(app::commandOf(shareStatus(Status::Checking{}, true, true)));
    const auto waiting = app::commandOf(shareStatus(Status::WaitingForHelper{"start it"}, false, true));
    // The result is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->command, "start it");
    // rfind with position 0 finds the text only at the very start, so this is a "starts with"
    // check. The rest of the instructions can be reworded without breaking it.
    EXPECT_EQ(waiting->instructions.rfind("On the NAS, open a root shell (sudo -s)", 0), 0u);
    // Uninstalling carries its command in the state just as waiting does, but its instructions
    // open differently.
    const auto uninstalling = app::commandOf(shareStatus(Status::Uninstalling{"stop it", std::nullopt}, true, true));
    ASSERT_TRUE(uninstalling);
    EXPECT_EQ(uninstalling->command, "stop it");
    EXPECT_EQ(uninstalling->instructions.rfind("On the NAS, in a root shell, run this command", 0), 0u);
}

TEST(NASHelperRowContentTest, MaskedCommand)
{
    // Eight bullets stand for a code of any length: the eight characters of 0123abcd and the
    // single a below give the same mask, so the length does not show.
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    // Masking goes by the text GEMINOR_CODE=' and not by quotes alone, so the empty '' in the
    // uninstall command stays as it is. Repeated codes are masked one by one, with the text
    // between them kept. Without a closing quote the mask covers the rest of the string, and no
    // quote is added.
    const struct {
        const char* command;
        std::string masked;
    } cases[] = {
        {"then GEMINOR_CODE='0123abcd' sh \"$t\" \"$r\"; fi", "then GEMINOR_CODE='" + bullets + "' sh \"$t\" \"$r\"; fi"},
        {"sh /usr/local/lib/geminor-helper/x.sh '' uninstall", "sh /usr/local/lib/geminor-helper/x.sh '' uninstall"},
        {"GEMINOR_CODE='a' x GEMINOR_CODE='b'", "GEMINOR_CODE='" + bullets + "' x GEMINOR_CODE='" + bullets + "'"},
        {"x GEMINOR_CODE='unterminated", "x GEMINOR_CODE='" + bullets},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.command);
        EXPECT_EQ(app::maskedCommand(item.command), item.masked);
    }
}

}  // namespace

}  // namespace geminor::test
