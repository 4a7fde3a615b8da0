/*
 * Builds the main window's menu bar, keeps its items in step with the bridge, and works out the
 * address of the help page. The constructor makes each item through add() or addBridge(), and
 * refresh() then sets titles and enabled states from the bridge and from the predicates in
 * MenuCommands. It runs again on the bridge's changed(), on a focus change, and when the Edit or
 * Help menu is about to open. For help, openHelpPage() takes the name from helpHost() and opens
 * only what helpPageUrl() lets through.
 */
#include "app/AppMenus.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QRegularExpression>

#include "app/ContentView.h"
#include "app/MenuActionBridge.h"
#include "app/Presenters.h"
#include "foundation/LogManager.h"
#include "platform/UserDefaults.h"

namespace geminor::app {

namespace {

constexpr const char* helpHostKey = "app.norvale.geminor.helpHost";

// Ctrl+Backspace in a text field deletes the word before the cursor there;
// only elsewhere is it the clean command's key.
class TextFieldsKeepTheirKeys final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends ShortcutOverride before it tries a key as a shortcut. Accepting it makes the
        // key arrive as an ordinary key press, so the text field handles it and the clean command
        // does not run.
        if (event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Modifiers are compared for equality, so Ctrl+Shift+Backspace is not covered. The
            // filter sits on the application, so `watched` may be no widget, and editsText() then
            // gets null.
            if (key->key() == Qt::Key_Backspace && key->modifiers() == Qt::ControlModifier &&
                ContentView::editsText(qobject_cast<QWidget*>(watched)))
                event->accept();
        }
        // The base returns false, so the event still travels on to its target, accepted or not.
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

std::optional<QUrl> helpPageUrl(const QString& host)
{
    static const QRegularExpression bareHost(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    // No host means no help page, without a warning.
    if (host.isEmpty())
        return std::nullopt;
    if (!bareHost.match(host).hasMatch()) {
        LogManager::warning("Help host is not a bare host name; the help page is not opened");
        return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::StrictMode);
    url.setPath(QStringLiteral("/geminor/help.html"));
    // The pattern still lets through names such as "a..b", so what QUrl made of the host is
    // checked as well.
    if (!url.isValid() || url.host().isEmpty()) {
        LogManager::warning("Help host is not a valid host name; the help page is not opened");
        return std::nullopt;
    }
    return url;
}

// A stored value wins over the build's and is returned unchecked; helpPageUrl() does the checking.
QString helpHost()
{
    if (auto stored = platform::UserDefaults::standard().string(helpHostKey))
        return QString::fromStdString(*stored);
    return QStringLiteral(GEMINOR_HELP_HOST);
}

void openHelpPage(UrlOpener& urls)
{
    if (auto url = helpPageUrl(helpHost()))
        urls.open(*url);
}

// The window is the parent and deletes this object. The bridge is held by reference only, so it
// must outlive the menus.
AppMenus::AppMenus(QMainWindow& window, MenuActionBridge& bridge, MenuCommands commands)
    : QObject(&window), bridge_(bridge), commands_(std::move(commands))
{
    auto* bar = window.menuBar();
    // Wraps a command so that choosing its item does nothing when the command is not set; calling
    // an empty std::function would throw.
    auto call = [](const std::function<void()>& command) {
        return [command] {
            if (command)
                command();
        };
    };

    auto* file = bar->addMenu(tr("&File"));
    addBridge(file, QStringLiteral("Import Herdline Duplicate Set\u2026"), QKeySequence(QStringLiteral("Ctrl+Shift+I")),
              &MenuActionBridge::importHerdline);
    file->addSeparator();
    // The result is kept because refresh() changes this item. Items whose result is not stored in
    // a field stay enabled, whatever the bridge holds.
    exportReport_ = addBridge(file, QStringLiteral("Export Duplicates Report\u2026"), {},
                              &MenuActionBridge::exportDuplicatesReport);
    addBridge(file, QStringLiteral("Show Cleanup Reports in Files"), {}, &MenuActionBridge::showCleanupReports);
    file->addSeparator();
    addBridge(file, QStringLiteral("Connect to NAS Helper\u2026"), {}, &MenuActionBridge::showNASHelper);
    add(file, QStringLiteral("Settings..."), QKeySequence(QStringLiteral("Ctrl+,")), call(commands_.settings));
    file->addSeparator();
    auto* quit = add(file, QStringLiteral("Quit"), QKeySequence(QStringLiteral("Ctrl+Q")), call(commands_.quit));
    quit->setMenuRole(QAction::QuitRole);

    auto* edit = bar->addMenu(tr("&Edit"));
    copy_ = add(edit, QStringLiteral("Copy"), QKeySequence(QStringLiteral("Ctrl+C")), call(commands_.copy));
    copyFilename_ = addBridge(edit, QStringLiteral("Copy Filename"), {}, &MenuActionBridge::copyFilename);
    copyPath_ = addBridge(edit, QStringLiteral("Copy Path"), QKeySequence(QStringLiteral("Ctrl+Shift+C")),
                          &MenuActionBridge::copyPath);
    edit->addSeparator();
    reveal_ = addBridge(edit, QStringLiteral("Show in Files"), QKeySequence(QStringLiteral("Ctrl+R")),
                        &MenuActionBridge::revealInFinder);
    rename_ = addBridge(edit, QStringLiteral("Rename..."), QKeySequence(QStringLiteral("Ctrl+E")), &MenuActionBridge::rename);
    promote_ = addBridge(edit, QStringLiteral("Promote to Primary"), QKeySequence(QStringLiteral("Ctrl+P")),
                         &MenuActionBridge::promote);
    clean_ = addBridge(edit, QStringLiteral("Clean Selected Duplicate"), QKeySequence(QStringLiteral("Ctrl+Backspace")),
                       &MenuActionBridge::clean);
    // The copy's enabled state depends on the focus, which changes without the bridge.
    connect(edit, &QMenu::aboutToShow, this, &AppMenus::refresh);
    // Updating when the menu opens is not enough for Copy: a disabled action ignores its shortcut,
    // so Ctrl+C needs the right state as soon as the focus moves.
    connect(qApp, &QApplication::focusChanged, this, &AppMenus::refresh);

    auto* view = bar->addMenu(tr("&View"));
    sidebar_ = addBridge(view, QStringLiteral("Hide Sidebar"), QKeySequence(QStringLiteral("Ctrl+Shift+S")),
                         &MenuActionBridge::toggleSidebar);
    addBridge(view, QStringLiteral("Previous Group"), QKeySequence(QStringLiteral("Ctrl+Up")),
              &MenuActionBridge::previousGroup);
    addBridge(view, QStringLiteral("Next Group"), QKeySequence(QStringLiteral("Ctrl+Down")), &MenuActionBridge::nextGroup);
    addBridge(view, QStringLiteral("Previous File"), QKeySequence(QStringLiteral("Ctrl+Shift+Up")),
              &MenuActionBridge::previousPath);
    addBridge(view, QStringLiteral("Next File"), QKeySequence(QStringLiteral("Ctrl+Shift+Down")),
              &MenuActionBridge::nextPath);

    auto* windowMenu = bar->addMenu(tr("&Window"));
    add(windowMenu, QStringLiteral("Show Main Window"), QKeySequence(QStringLiteral("Ctrl+0")),
        call(commands_.showMainWindow));

    auto* help = bar->addMenu(tr("&Help"));
    add(help, QStringLiteral("Geminor Help"), QKeySequence(QStringLiteral("F1")), call(commands_.help));
    checkForUpdates_ = add(help, QStringLiteral("Check for Updates..."), {}, [this] {
        // The flag may have changed since the menu was built.
        if (commands_.canCheckForUpdates && commands_.canCheckForUpdates() && commands_.checkForUpdates)
            commands_.checkForUpdates();
    });
    // No signal connected here reports a change in canCheckForUpdates(), so it is asked again each
    // time the menu opens.
    connect(help, &QMenu::aboutToShow, this, &AppMenus::refresh);
    auto* about = add(help, QStringLiteral("About Geminor"), {}, call(commands_.about));
    about->setMenuRole(QAction::AboutRole);

    // Installed on the application to see a key event before the focused widget does; owned by
    // this object and gone with it.
    qApp->installEventFilter(new TextFieldsKeepTheirKeys(this));
    connect(&bridge_, &MenuActionBridge::changed, this, &AppMenus::refresh);
    // Comes last because refresh() uses the stored item pointers without a null check.
    refresh();
}

// `action` must not be empty, as it is called unchecked; callers pass a lambda that does its own
// checks. Empty `keys` leave the item without a shortcut.
QAction* AppMenus::add(QMenu* menu, const QString& title, const QKeySequence& keys, std::function<void()> action)
{
    auto* item = menu->addAction(title);
    item->setShortcut(keys);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

// Takes a pointer to the bridge's member, not the closure in it, so the item can be made before
// the bridge has one to offer.
QAction* AppMenus::addBridge(QMenu* menu, const QString& title, const QKeySequence& keys,
                             std::function<void()> MenuActionBridge::*field)
{
    return add(menu, title, keys, [this, field] {
        // Read at the moment of choosing: a later synchronisation's closure applies at once.
        auto action = bridge_.*field;
        // `action` is a copy, so it stays whole even if running it makes the bridge replace that
        // field. An empty field does nothing.
        if (action)
            action();
    });
}

void AppMenus::refresh()
{
    // Without the predicate the item stays disabled.
    checkForUpdates_->setEnabled(commands_.canCheckForUpdates && commands_.canCheckForUpdates());
    exportReport_->setEnabled(bridge_.hasDuplicates);
    copy_->setEnabled(commands_.canCopy && commands_.canCopy());
    // Copy Filename follows the group, the next two the path: with a group selected but no path,
    // only Copy Filename of these three is enabled.
    copyFilename_->setEnabled(bridge_.selectedGroup.has_value());
    copyPath_->setEnabled(bridge_.selectedPath.has_value());
    reveal_->setEnabled(bridge_.selectedPath.has_value());
    rename_->setEnabled(bridge_.canRename);
    promote_->setEnabled(bridge_.canPromote);
    clean_->setEnabled(bridge_.canClean);
    // The title names what choosing it will do, so a visible sidebar gives "Hide Sidebar".
    sidebar_->setText(bridge_.sidebarVisible ? QStringLiteral("Hide Sidebar") : QStringLiteral("Show Sidebar"));
}

}  // namespace geminor::app
