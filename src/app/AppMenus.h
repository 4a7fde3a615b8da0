#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QAction;
class QMainWindow;
class QMenu;

namespace geminor::app {

class MenuActionBridge;
class UrlOpener;

// The commands of the menu bar that act outside the main window.
struct MenuCommands {
    std::function<void()> about;
    std::function<void()> checkForUpdates;
    std::function<bool()> canCheckForUpdates;
    std::function<void()> settings;
    std::function<void()> showMainWindow;
    std::function<void()> help;
    std::function<void()> quit;
    std::function<void()> copy;
    std::function<bool()> canCopy;
};

// The help page on `host`; none unless the host is a bare host name
// (letters, digits, "-" and "." only).
std::optional<QUrl> helpPageUrl(const QString& host);
// The host from the user default, else the build's.
QString helpHost();
// Help ▸ Geminor Help: the help page on helpHost(), handed to `urls`.
void openHelpPage(UrlOpener& urls);

// The menu bar of the main window. Titles and enabled states follow the
// bridge's changed(); a command reads its bridge closure when chosen.
class AppMenus : public QObject {
    Q_OBJECT
public:
    AppMenus(QMainWindow& window, MenuActionBridge& bridge, MenuCommands commands);

    void refresh();

private:
    QAction* add(QMenu* menu, const QString& title, const QKeySequence& keys, std::function<void()> action);
    QAction* addBridge(QMenu* menu, const QString& title, const QKeySequence& keys,
                       std::function<void()> MenuActionBridge::*field);

    MenuActionBridge& bridge_;
    MenuCommands commands_;
    QAction* checkForUpdates_ = nullptr;
    QAction* exportReport_ = nullptr;
    QAction* copy_ = nullptr;
    QAction* copyFilename_ = nullptr;
    QAction* copyPath_ = nullptr;
    QAction* reveal_ = nullptr;
    QAction* rename_ = nullptr;
    QAction* promote_ = nullptr;
    QAction* clean_ = nullptr;
    QAction* sidebar_ = nullptr;
};

}  // namespace geminor::app
