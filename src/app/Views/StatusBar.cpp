/*
 * Turns the model's state into the texts of the status bar and shows them. StatusBarContent::of()
 * decides everything that is shown without touching a widget; StatusBar::refresh() calls it and
 * copies the result into the widgets that the constructor built once. StatusBar connects to no
 * model signal itself: a change in the model appears at the next refresh(). Its own timer calls
 * refresh() only for texts that age with the clock, and runs between showEvent and hideEvent.
 */
#include "app/Views/StatusBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

#include <cmath>
#include <variant>
#include <vector>

#include "app/Views/BusyIndicator.h"
#include "app/Views/ElidedLabel.h"
#include "app/Views/FilterBar.h"
#include "app/Views/StatBadge.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "model/GeminorModel.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"

namespace geminor::app {

namespace StatusFormat {

QString compactCount(std::int64_t count, const QLocale& locale)
{
    // Small counts, negative ones included, need no unit, so the code below can start at
    // thousands.
    if (count > -1000 && count < 1000)
        return locale.toString(static_cast<qlonglong>(count));
    static constexpr double scales[] = {1e3, 1e6, 1e9, 1e12};
    static constexpr const char* suffixes[] = {"K", "M", "B", "T"};
    const double value = static_cast<double>(count);
    std::size_t unit = 0;
    // Stops at the largest unit that fits: 3,400,000 passes 1e6 but not 1e9, so it is scaled to
    // 3.4 with "M". The last unit has no upper limit, so larger counts keep "T".
    while (unit + 1 < std::size(scales) && std::abs(value) >= scales[unit + 1])
        ++unit;
    double scaled = value / scales[unit];
    // 999,999 rounds to "1000K": that is "1M".
    if (std::abs(std::round(scaled)) >= 1000 && unit + 1 < std::size(scales)) {
        ++unit;
        scaled = value / scales[unit];
    }
    QString text;
    // From 9.95 on, one decimal would round to "10.0", so such values are rounded to a whole
    // number instead: 9,940 gives "9.9K", 9,960 gives "10K".
    if (std::abs(scaled) < 9.95) {
        text = locale.toString(scaled, 'f', 1);
        const QString zero = locale.decimalPoint() + locale.zeroDigit();
        // Drops a decimal that says nothing: 2,000 becomes "2.0" and then "2K". The ending is
        // built from the locale because its decimal sign and zero may differ.
        if (text.endsWith(zero))
            text.chop(zero.size());
    } else {
        text = locale.toString(std::round(scaled), 'f', 0);
    }
    return text + QLatin1String(suffixes[unit]);
}

QString stopwatch(double seconds)
{
    // Counts completed seconds only, so 59.9 still reads "0:59". A negative time, as after the
    // clock was set back, counts as zero. With 3,725 seconds the parts are 1, 2 and 5, giving
    // "1:02:05".
    const auto total = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long rest = total % 60;
    if (hours > 0)
        return QString::asprintf("%lld:%02lld:%02lld", hours, minutes, rest);
    return QString::asprintf("%lld:%02lld", minutes, rest);
}

QString relativeAge(double seconds)
{
    struct Unit {
        long long seconds;
        const char* one;
        const char* many;
    };
    static constexpr Unit units[] = {
        {86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}, {1, "second", "seconds"}};
    const auto total = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    auto phrase = [](long long count, const Unit& unit) {
        return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? unit.one : unit.many);
    };
    // The first unit with a non-zero count leads, and only the unit right after it may follow.
    // 7,500 seconds give "2 hours, 5 minutes"; 86,460 give just "1 day", because the next unit is
    // hours, of which there are none, and the minute is dropped.
    for (std::size_t index = 0; index < std::size(units); ++index) {
        const long long count = total / units[index].seconds;
        if (count == 0)
            continue;
        QString text = phrase(count, units[index]);
        if (index + 1 < std::size(units)) {
            const long long next = (total % units[index].seconds) / units[index + 1].seconds;
            if (next > 0)
                text += QStringLiteral(", ") + phrase(next, units[index + 1]);
        }
        return text;
    }
    // Reached only when every unit came out zero, that is for less than one full second: "0
    // seconds".
    return phrase(0, units[3]);
}

}  // namespace StatusFormat

namespace {

// Sums up all shares in one item. A pending share wins over a failed one, and a failed one over
// connected, so one waiting share hides the failures of others until it is settled. Without an
// enabled or pending share there is no item. The lists point into `shares` and must not outlive
// it.
std::optional<StatusBarContent::NASItem> nasItemOf(const std::vector<NASHelperShareStatus>& shares)
{
    std::vector<const NASHelperShareStatus*> enabled;
    std::vector<const NASHelperShareStatus*> pending;
    std::vector<const NASHelperShareStatus*> failing;
    for (const auto& share : shares) {
        if (share.enabled)
            enabled.push_back(&share);
        // A pending share counts even when it is not enabled, unlike a failing one below.
        if (std::holds_alternative<NASHelperShareStatus::Deploying>(share.state) ||
            std::holds_alternative<NASHelperShareStatus::WaitingForHelper>(share.state))
            pending.push_back(&share);
        if (share.enabled && std::holds_alternative<NASHelperShareStatus::Failed>(share.state))
            failing.push_back(&share);
    }
    using Kind = StatusBarContent::NASItem::Kind;
    StatusBarContent::NASItem item;
    if (!pending.empty()) {
        item.kind = Kind::waiting;
        item.symbol = "hourglass";
        item.text = pending.size() == 1
                        ? QStringLiteral("NAS helper: waiting for ") + qtText(pending.front()->share.host) +
                              QChar(0x2026)
                        : QString::asprintf("NAS helpers: waiting for %lld", static_cast<long long>(pending.size())) +
                              QChar(0x2026);
        item.accessibleName = QStringLiteral("Waiting for the NAS helper to start");
        item.toolTip = QStringLiteral(
            "Run the command from Connect to NAS Helper\u2026 on the NAS. Geminor connects as soon as the helper "
            "answers. Click to see the command.");
        return item;
    }
    if (enabled.empty())
        return std::nullopt;
    // The text names or counts the enabled shares, not the failing ones: with three enabled and
    // one failed it reads "NAS helpers: 3", and the symbol and tooltip tell of the failure.
    item.text = enabled.size() == 1 ? QStringLiteral("NAS helper: ") + qtText(enabled.front()->share.host)
                                    : QString::asprintf("NAS helpers: %lld", static_cast<long long>(enabled.size()));
    if (failing.empty()) {
        item.kind = Kind::connected;
        item.symbol = "checkmark.circle.fill";
        item.accessibleName = QStringLiteral("NAS helper connected");
        item.toolTip = QStringLiteral("Discovery runs on the NAS. Click to manage.");
        return item;
    }
    item.kind = Kind::failing;
    item.symbol = "exclamationmark.triangle.fill";
    item.accessibleName = QStringLiteral("NAS helper unavailable");
    QStringList messages;
    for (const auto* share : failing)
        messages << qtText(std::get<NASHelperShareStatus::Failed>(share->state).error.message);
    item.toolTip = messages.join(QLatin1Char('\n'));
    return item;
}

// True only if the text starts with "Discover"; rfind from position 0 looks nowhere else. Both the
// choice of activity and the life of discoveryFirstDrawn_ hang on this, so a new wording of the
// model's progress text must keep that start.
bool isDiscovery(const std::string& progress) { return progress.rfind("Discover", 0) == 0; }

}  // namespace

StatusBarContent StatusBarContent::of(const GeminorModel& model, platform::Date now,
                                      std::optional<platform::Date> discoveryFirstDrawn, const QLocale& locale)
{
    StatusBarContent content;
    content.assets = QString::number(model.totalAssets.value());
    content.dupes = QString::number(model.totalDuplicates.value());
    // Unsigned all the way: a total past 2^63 bytes is still a size, not a negative one.
    content.wasted = qtText(platform::ByteCountFormatter::string(model.totalWastedBytes.value()));
    const auto& progress = model.scanProgress.value();
    const auto hidden = model.setsHiddenByFilters();
    // The note about hidden sets is left out while a scan reports progress.
    if (progress.empty() && hidden > 0)
        content.hiddenNote = qtText("(" + platform::countedNoun(hidden, "set", "sets") + " hidden by filters)");

    // The order of the branches is the priority: scan, loading, background verification, then the
    // age of the cached results. The first that applies hides the rest, and if none does the
    // activity stays `none`.
    if (!progress.empty()) {
        if (isDiscovery(progress)) {
            content.activity = Activity::discovery;
            const auto& info = model.scanProgressInfo.value();
            // Until a first file is counted, a plain word stands in place of "0 files".
            content.activityText = info && info->processed > 0
                                       ? StatusFormat::compactCount(info->processed, locale) +
                                             (info->processed == 1 ? QStringLiteral(" file") : QStringLiteral(" files"))
                                       : QStringLiteral("Discovering");
            // The model's own start time comes first, then the moment the bar first drew this
            // discovery. With neither, start equals now and the stopwatch reads "0:00".
            const auto start = info && info->startedAt ? *info->startedAt : discoveryFirstDrawn.value_or(now);
            content.stopwatch = StatusFormat::stopwatch(now.timeIntervalSince(start));
        } else {
            content.activity = Activity::scanProgress;
            content.activityText = qtText(progress);
        }
    } else if (model.isLoadingResults.value()) {
        content.activity = Activity::loading;
        content.activityText = QStringLiteral("Loading results\u2026");
    } else if (model.isVerifyingInBackground.value()) {
        content.activity = Activity::verifying;
        // The age is shown only if there are duplicates to go with it. A scan that ended 7,500
        // seconds ago reads "Cached from 2 hours, 5 minutes ago".
        content.activityText = qtText(model.backgroundVerificationProgress.value());
    } else if (const auto& last = model.lastScanDate.value(); last && model.totalDuplicates.value() > 0) {
        content.activity = Activity::cached;
        content.activityText = QStringLiteral("Cached from ") +
                               StatusFormat::relativeAge(now.timeIntervalSince(*last)) + QStringLiteral(" ago");
    }
    content.nas = nasItemOf(model.nasHelperShares.value());
    content.showsTypeMenu = !model.fileExtensionCounts.value().empty();
    return content;
}

StatusBar::StatusBar(std::shared_ptr<GeminorModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("statusBar"));
    auto* row = new QHBoxLayout(this);
    const auto margins = row->contentsMargins();
    row->setContentsMargins(margins.left(), 8, margins.right(), 8);
    row->setSpacing(16);
    // The totals, the activity and the NAS helper item share two thirds of
    // the row whatever their texts, the filter field the rest: the field
    // stays where it is while a scan's progress changes its text many times
    // a second, and an activity too long for its share is shortened instead
    // of pushing the field aside.
    auto* status = new QWidget(this);
    // Ignored makes the layout disregard this widget's size hint; the stretch factors 2 here and 1
    // at the filter field then divide the space.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(16);
    row->addWidget(status, 2);

    auto* badges = new QHBoxLayout();
    badges->setSpacing(12);
    assets_ = new StatBadge("doc", QStringLiteral("Assets"), status);
    dupes_ = new StatBadge("doc.on.doc", QStringLiteral("Dupes"), status);
    wasted_ = new StatBadge("externaldrive", QStringLiteral("Wasted"), status);
    badges->addWidget(assets_);
    badges->addWidget(dupes_);
    badges->addWidget(wasted_);
    statusRow->addLayout(badges);

    const QFont small = captionFont(this, 2);
    hiddenNote_ = plainLabel(status);
    hiddenNote_->setFont(small);
    setForeground(hiddenNote_, secondaryColour(this));
    statusRow->addWidget(hiddenNote_);

    activity_ = new QWidget(status);
    activity_->setObjectName(QStringLiteral("statusActivity"));
    auto* activity = new QHBoxLayout(activity_);
    activity->setContentsMargins(0, 0, 0, 0);
    activity->setSpacing(6);
    spinner_ = new BusyIndicator(activity_);
    cachedIcon_ = new QLabel(activity_);
    // The clock icon and the NAS item's icon are both sized to the small caption's line height.
    const int side = QFontMetrics(small).height();
    cachedIcon_->setPixmap(symbolIcon("clock.arrow.circlepath").pixmap(side, side));
    activityText_ = new ElidedLabel(Qt::ElideRight, activity_);
    activityText_->setObjectName(QStringLiteral("statusActivityText"));
    activityText_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    stopwatch_ = plainLabel(activity_);
    // The cast gives both list entries one type, which the braced list needs.
    for (QLabel* label : {static_cast<QLabel*>(activityText_), stopwatch_}) {
        label->setFont(small);
        setForeground(label, secondaryColour(this));
    }
    activity->addWidget(spinner_, 0, Qt::AlignVCenter);
    activity->addWidget(cachedIcon_, 0, Qt::AlignVCenter);
    activity->addWidget(activityText_, 0, Qt::AlignVCenter);
    activity->addWidget(stopwatch_, 0, Qt::AlignVCenter);
    activity_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    statusRow->addWidget(activity_);

    nasItem_ = new QToolButton(status);
    nasItem_->setObjectName(QStringLiteral("nasHelperStatusItem"));
    nasItem_->setAutoRaise(true);
    nasItem_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    nasItem_->setFont(small);
    nasItem_->setIconSize(QSize(side, side));
    connect(nasItem_, &QToolButton::clicked, this, &StatusBar::nasItemClicked);
    statusRow->addWidget(nasItem_);
    // Takes up the spare width, so the items stay together at the left when some are hidden.
    statusRow->addStretch(1);

    filterField_ = new QLineEdit(this);
    filterField_->setObjectName(QStringLiteral("filterField"));
    filterField_->setPlaceholderText(QStringLiteral("Filter duplicates\u2026"));
    filterField_->addAction(symbolIcon("magnifyingglass"), QLineEdit::LeadingPosition);
    filterField_->setClearButtonEnabled(true);
    filterField_->setMinimumWidth(150);
    filterField_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(filterField_, &QLineEdit::textEdited, this, &StatusBar::searchTextEdited);
    row->addWidget(filterField_, 1);

    typeMenu_ = new TypeFilterButton(model_, this);
    row->addWidget(typeMenu_);

    // Only the interval is set here; showEvent starts the timer.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, [this] {
        // Only the stopwatch and the age change with time alone, so in other states a tick leaves
        // the widgets as they are.
        if (content_.activity == StatusBarContent::Activity::discovery ||
            content_.activity == StatusBarContent::Activity::cached)
            refresh();
    });
    // Fills the widgets before the bar is first shown, so its first size hints rest on real texts.
    refresh();
}

void StatusBar::setSearchText(const QString& text)
{
    // setText emits no textEdited, so nothing echoes back to the state; the
    // field's clear button follows textChanged, which must not be blocked.
    if (filterField_->text() != text)
        filterField_->setText(text);
}

void StatusBar::refresh()
{
    ++redraws_;
    // One reading of the clock serves the whole redraw, so a discovery first drawn now starts at
    // exactly zero.
    const auto at = now();
    // Must run before the content is built, which reads this moment. It is set once per discovery
    // and kept over later refreshes: first drawn at second 100, a refresh at second 142 shows
    // "0:42". Any other progress, or none, clears it so that the next discovery starts afresh.
    if (!isDiscovery(model_->scanProgress.value()))
        discoveryFirstDrawn_.reset();
    else if (!discoveryFirstDrawn_)
        discoveryFirstDrawn_ = at;
    content_ = StatusBarContent::of(*model_, at, discoveryFirstDrawn_);

    assets_->setValue(content_.assets);
    dupes_->setValue(content_.dupes);
    wasted_->setValue(content_.wasted);
    hiddenNote_->setText(content_.hiddenNote);
    hiddenNote_->setVisible(!content_.hiddenNote.isEmpty());

    using Activity = StatusBarContent::Activity;
    const auto activity = content_.activity;
    activity_->setVisible(activity != Activity::none);
    // Every activity but the cached age is work in progress and gets the spinner; the cached age
    // gets the clock icon instead.
    spinner_->setVisible(activity != Activity::none && activity != Activity::cached);
    cachedIcon_->setVisible(activity == Activity::cached);
    activity_->layout()->setSpacing(activity == Activity::cached ? 4 : 6);
    activityText_->setFullText(content_.activityText);
    stopwatch_->setText(content_.stopwatch);
    stopwatch_->setVisible(activity == Activity::discovery);

    // Without an item the button keeps its former texts and is only hidden below.
    if (content_.nas) {
        const auto& item = *content_.nas;
        nasItem_->setIcon(symbolIcon(item.symbol));
        nasItem_->setText(item.text);
        nasItem_->setAccessibleName(item.accessibleName);
        nasItem_->setToolTip(plainToolTip(item.toolTip));
        using Kind = StatusBarContent::NASItem::Kind;
        // Waiting is dimmed like the captions. The other kinds set the normal text colour
        // explicitly, since the dimmed one from an earlier refresh would otherwise stay.
        setForeground(nasItem_, item.kind == Kind::waiting ? secondaryColour(this) : palette().color(QPalette::WindowText));
    }
    nasItem_->setVisible(content_.nas.has_value());
    typeMenu_->setVisible(content_.showsTypeMenu);
    typeMenu_->refresh();
}

void StatusBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    clock_.start();
    // No ticks came while the bar was hidden, so the stopwatch or age may be out of date.
    refresh();
}

void StatusBar::hideEvent(QHideEvent* event)
{
    clock_.stop();
    QWidget::hideEvent(event);
}

void StatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A 3% veil of the text colour sets the bar off from the window on light and dark palettes
    // alike. Child widgets are painted afterwards, on top of it.
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.03f);
    painter.fillRect(rect(), tint);
}

}  // namespace geminor::app
