#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace geminor::app {

// A question or message for the user: plain text, buttons in order, one of
// them the default. The answer (the index of the chosen button) arrives
// later on the main thread; the window stays responsive meanwhile.
struct Alert {
    enum class Role { accept, reject, destructive };
    enum class Icon { information, warning, critical };
    struct Button {
        QString title;
        Role role = Role::accept;
    };
    QString title;
    QString message;
    std::vector<Button> buttons;
    int defaultButton = 0;
    Icon icon = Icon::warning;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void present(const Alert& alert, std::function<void(int button)> answer) = 0;
};

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // One existing file; `message` (shown over the files when not empty)
    // tells what it is for. None when the user cancels.
    virtual void chooseFile(const QString& title, const QString& message, const QStringList& nameFilters,
                            std::function<void(std::optional<QString>)> chosen) = 0;
    // One existing folder; `acceptLabel` names the accept button (the
    // dialog's own when empty), `message` as for chooseFile.
    virtual void chooseFolder(const QString& title, const QString& acceptLabel, const QString& message,
                              std::function<void(std::optional<QString>)> chosen) = 0;
    // Several folders in one go, in the order the dialog gives them; none
    // when the user cancels. `message` tells what the folders are for. A
    // chooser that picks one folder at a time answers with that one.
    virtual void chooseFolders(const QString& message, std::function<void(std::optional<std::vector<QString>>)> chosen);
    // A file to write under `proposedName`, offering one type (`nameFilter`,
    // its extension `suffix` added when the user types none). A chooser
    // without save dialogs answers none, as a cancel.
    virtual void chooseSaveFile(const QString& title, const QString& proposedName, const QString& nameFilter,
                                const QString& suffix, bool canCreateFolders,
                                std::function<void(std::optional<QString>)> chosen);
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl& url) = 0;
};

// Shows a file selected in the file manager. The application's own default
// opens its folder; the desktop's file manager service replaces it.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    virtual void reveal(const std::string& path) = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Blocks the calling thread, never the main one.
    virtual void sleep(double seconds) = 0;
};

// The window's presenters, made for the real desktop by default: window-modal,
// non-native dialogs with plain text.
struct Presenters {
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<FileChooser> files;
    std::shared_ptr<UrlOpener> urls;
    std::shared_ptr<FileRevealer> revealer;
    std::shared_ptr<Sleeper> sleeper;

    // Window-modal dialogs over `parent` (or application-modal without one).
    // The URL opener and the revealer hand their requests to the desktop and
    // tell the user through `alerts` (by default these dialogs) when nothing
    // there took one.
    static Presenters desktop(std::function<QWidget*()> parent, std::shared_ptr<AlertPresenter> alerts = nullptr);

    // Opens `folders` in the file manager, one request each, telling the
    // user through `alerts` of each that nothing took.
    static void showFoldersOnTheDesktop(std::vector<std::string> folders, std::shared_ptr<AlertPresenter> alerts);
};

// What the user is told when nothing on the desktop took what a command
// handed it (no file manager, no browser, no application for the type): the
// alert names the file, folder or address, so that it can still be reached.
namespace DesktopHandoff {
// A file or folder opened with its default application.
Alert notOpened(const std::string& path);
// A file or folder to be shown selected in the file manager: the alert names
// the folder that holds it.
Alert notRevealed(const std::string& path);
// A folder to be shown in the file manager.
Alert folderNotShown(const std::string& folder);
// A web address.
Alert pageNotOpened(const QUrl& url);
}  // namespace DesktopHandoff

}  // namespace geminor::app
