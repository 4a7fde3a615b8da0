/*
 * Works out what each toolbar button should say and whether it can be used, then carries that into
 * the actions. ToolbarState::of reads the model and window state into a plain value, and
 * MainToolbar::apply writes that value to the actions and to the error badge. The cleanup mode's
 * label is handed in from outside, so the toolbar watches the settings and emits
 * cleanupModeChanged when a new state has to be made. The badge floats above the activity button
 * as a child of the bar, and is placed again after each apply and whenever that button moves or
 * changes size.
 */
#include "app/Views/MainToolbar.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "app/Views/Symbols.h"
#include "app/WindowState.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"

namespace geminor::app {

ToolbarState ToolbarState::of(const GeminorModel& model, const WindowState& state, const QString& cleanupModeLabel)
{
    ToolbarState toolbar;
    const auto folderCount = static_cast<long long>(model.sourceFolders().value().size());
    const bool noFolder = folderCount == 0;
    const bool scanning = model.isScanning.value();
    const bool stopping = model.isStopping.load();
    const bool loading = model.isLoadingResults.value();

    toolbar.sidebar = {QStringLiteral("Sidebar"), "sidebar.left", QStringLiteral("Show or hide the folder sidebar")};
    if (model.isStaticImport().value()) {
        toolbar.folders = {QStringLiteral("Imported report"), "doc.text.magnifyingglass",
                           QStringLiteral("Imported Herdline report (static) \u2014 click to view its source folder; "
                                          "Scan or Watch to go live")};
    } else {
        // The count goes into both texts, with an s for anything but one: 1 gives "Manage 1 source
        // folder", 3 gives "Manage 3 source folders".
        toolbar.folders = {QString::asprintf("Folders (%lld)", folderCount), "folder.badge.gearshape",
                           QString::asprintf("Manage %lld source folder", folderCount) +
                               (folderCount == 1 ? QString() : QStringLiteral("s"))};
    }

    // Stopping is tested first so that it wins while the scanning flag is still set; loading
    // matters only when neither holds.
    if (stopping)
        toolbar.scan = {QStringLiteral("Stopping"), "hourglass", QStringLiteral("Waiting for scan to stop\u2026")};
    else if (scanning)
        toolbar.scan = {QStringLiteral("Stop"), "stop.fill", QStringLiteral("Stop scanning")};
    else if (loading)
        toolbar.scan = {QStringLiteral("Scan"), "magnifyingglass",
                        QStringLiteral("Loading results \u2014 Scan is available when they're shown")};
    else
        toolbar.scan = {QStringLiteral("Scan"), "magnifyingglass", QStringLiteral("Scan source folders for duplicates")};
    // A running scan can be stopped even with no folders or while results load. When idle, the
    // button needs at least one folder and finished loading, and while stopping it is off in any
    // case.
    toolbar.scan.enabled = !(stopping || (!scanning && (noFolder || loading)));

    if (model.isWatching.value())
        toolbar.watch = {QStringLiteral("Stop Watching"), "eye", QStringLiteral("Stop watching for changes")};
    else
        toolbar.watch = {QStringLiteral("Start Watching"), "eye.slash", QStringLiteral("Watch for changes")};
    toolbar.watch.enabled = !noFolder;

    toolbar.cleanUp = {QStringLiteral("Clean Up (") + cleanupModeLabel + QLatin1Char(')'), "sparkles",
                       QStringLiteral("Remove all non-primary duplicates using ") + cleanupModeLabel.toLower() +
                           QStringLiteral(" mode")};
    // This looks at the full list, not the filtered one, so a filter without matches doesn't
    // disable the button. Any of the running operations does.
    toolbar.cleanUp.enabled = !(model.duplicateGroups().value().empty() || scanning || model.isPromoting.value() ||
                                model.isUpdatingDatabase.value() || model.isCleaningUp.value() ||
                                model.isPreparingFolderAction.value());

    toolbar.unreadErrors = state.unreadErrorCount.value();
    toolbar.activity = {QStringLiteral("Activity"), "list.bullet.rectangle",
                        toolbar.unreadErrors > 0
                            ? QString::asprintf("%lld error(s) \u2014 click to view",
                                                static_cast<long long>(toolbar.unreadErrors))
                            : QStringLiteral("View activity log")};
    toolbar.settings = {QStringLiteral("Settings"), "gearshape", QStringLiteral("Open settings")};
    toolbar.preview = {QStringLiteral("Preview"), "sidebar.squares.right",
                       state.showPreviewPanel.value() ? QStringLiteral("Hide preview panel")
                                                      : QStringLiteral("Show preview panel")};
    return toolbar;
}

ErrorCountBadge::ErrorCountBadge(QWidget* parent) : QWidget(parent)
{
    // Clicks pass through the badge to the button beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont badgeFont = font();
    badgeFont.setPointSize(9);
    badgeFont.setBold(true);
    setFont(badgeFont);
    hide();
}

void ErrorCountBadge::setCount(std::int64_t count)
{
    count_ = count;
    setVisible(count > 0);
    // The width depends on the digits, so the size is taken again after the count is stored.
    resize(sizeHint());
    update();
}

QSize ErrorCountBadge::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int height = metrics.height() + 2;
    // The width never falls below the height, so a single digit sits in a circle. At height 14,
    // text 6 wide gives 14 and text 18 wide gives 26.
    return {std::max(height, metrics.horizontalAdvance(QString::number(count_)) + 8), height};
}

void ErrorCountBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    const QRectF box = rect();
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, QColor(0xe0, 0x2a, 0x2a));
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(count_));
}

MainToolbar::MainToolbar(QWidget* parent) : QToolBar(parent)
{
    setObjectName(QStringLiteral("mainToolbar"));
    setWindowTitle(QStringLiteral("Toolbar"));
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // Right clicks are kept from the main window, whose standard menu offers to hide toolbars.
    setContextMenuPolicy(Qt::PreventContextMenu);
    sidebar_ = add("sidebar");
    folders_ = add("folders");
    addSeparator();
    scan_ = add("scan");
    watch_ = add("watch");
    cleanUp_ = add("cleanUp");
    activity_ = add("activity");
    settings_ = add("settings");
    // The expanding spacer takes up the free width and pushes the preview button to the far end.
    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);
    preview_ = add("preview");

    badge_ = new ErrorCountBadge(this);
    // The badge belongs to the bar, not to the button, so it wouldn't follow when the layout moves
    // the button.
    if (auto* button = widgetForAction(activity_))
        button->installEventFilter(this);

    auto& settings = SettingsManager::shared();
    // The current mode is stored before subscribing, so noteCleanupMode has a value to compare
    // with from its first call. Both settings are watched because either may change the mode in
    // effect.
    cleanupMode_ = settings.cleanupMode();
    settingsToken_ = settings.settings.subscribe([this](const AppSettings&) { noteCleanupMode(); });
    defaultModeToken_ = settings.defaultCleanupMode.subscribe([this](AppSettings::CleanupMode) { noteCleanupMode(); });
}

// Both callbacks capture this, so they must be removed before the toolbar is gone.
MainToolbar::~MainToolbar()
{
    auto& settings = SettingsManager::shared();
    settings.settings.unsubscribe(settingsToken_);
    settings.defaultCleanupMode.unsubscribe(defaultModeToken_);
}

// Settings changes that leave the mode alone end here, and if both subscriptions report one
// change, the signal still goes out once.
void MainToolbar::noteCleanupMode()
{
    const auto mode = SettingsManager::shared().cleanupMode();
    if (mode == cleanupMode_)
        return;
    cleanupMode_ = mode;
    emit cleanupModeChanged();
}

// The action starts without text or icon; apply supplies them.
QAction* MainToolbar::add(const char* name)
{
    auto* action = addAction(QString());
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

QToolButton* MainToolbar::foldersButton() const { return qobject_cast<QToolButton*>(widgetForAction(folders_)); }

void MainToolbar::apply(const ToolbarState& state)
{
    const std::pair<QAction*, const ToolbarItemState*> items[] = {
        {sidebar_, &state.sidebar}, {folders_, &state.folders},   {scan_, &state.scan},
        {watch_, &state.watch},     {cleanUp_, &state.cleanUp},   {activity_, &state.activity},
        {settings_, &state.settings}, {preview_, &state.preview},
    };
    for (const auto& [action, item] : items) {
        if (action->text() != item->title)
            action->setText(item->title);
        if (action->toolTip() != item->toolTip)
            action->setToolTip(item->toolTip);
        action->setEnabled(item->enabled);
        // The symbol's name is kept as a property on the action, so the icon is made again only
        // when the name changes. On the first apply the property is missing and reads as empty,
        // which sets the icon.
        if (action->property("symbol").toString().toStdString() != item->symbol) {
            action->setIcon(symbolIcon(item->symbol));
            action->setProperty("symbol", QString::fromStdString(item->symbol));
        }
        if (auto* button = widgetForAction(action))
            button->setAccessibleDescription(item->toolTip);
    }
    // The count must be set before placing, since the badge's size follows from it.
    badge_->setCount(state.unreadErrors);
    placeBadge();
}

bool MainToolbar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        placeBadge();
    return QToolBar::eventFilter(watched, event);
}

// At the button's top-right corner, moved 8 right and 6 up, kept inside the bar.
void MainToolbar::placeBadge()
{
    auto* button = widgetForAction(activity_);
    if (button == nullptr)
        return;
    const QRect frame = button->geometry();
    const QSize size = badge_->sizeHint();
    const int iconRight = frame.center().x() + iconSize().width() / 2;
    // The badge is centred on the icon's right edge, moved 8 right, and then held inside the bar.
    // With the button's centre at 100, icons 24 wide and a badge of 14, x is 112 - 7 + 8 = 113; in
    // a bar 120 wide it is held at 106.
    const int x = std::min(iconRight - size.width() / 2 + 8, width() - size.width());
    const int y = std::max(0, frame.top() + 6 - 6);
    badge_->setGeometry(QRect(QPoint(x, y), size));
    badge_->raise();
}

}  // namespace geminor::app
