/*
 * Starts the desktop program, joins its parts and runs the event loop until a quit. A start first
 * claims the instance socket, and one that finds another instance running ends before the services
 * are set up. The rest is tied together by callbacks: the window manager, the menus, the delegate
 * and the startup steps reach each other through lambdas, and each way to quit given here leads to
 * the same QuitCoordinator. Many of those lambdas hold references to locals of main, so they must
 * not run after main returns. The window manager's hooks are set before the startup steps can show
 * a window.
 */
#include <QApplication>
#include <QSessionManager>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/AppMenus.h"
#include "app/AppStartup.h"
#include "app/ContentView.h"
#include "app/MainExecutorBinding.h"
#include "app/MenuActionBridge.h"
#include "app/QuitCoordinator.h"
#include "app/UpdateManager.h"
#include "app/WindowManager.h"
#include "foundation/AppSettings.h"
#include "foundation/HelperDaemon.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "nas/NASHelperClient.h"
#include "platform/DesktopNotifications.h"
#include "platform/HeapSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "update/Updater.h"

#include <QDir>
#include <QFile>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace geminor;
using namespace geminor::app;

namespace {

// The installed icon of the desktop's theme, else the renditions built into
// the program (a run from the build folder).
QIcon applicationIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("app.norvale.geminor"));
    if (!icon.isNull())
        return icon;
    // Each rendition is added under its own size, so the toolkit can pick the nearest one instead
    // of scaling a single image: 16 gives the resource ending in "-16.png".
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/icons/app.norvale.geminor-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Without a session's runtime folder the toolkit makes one of its own in the
// temporary folder, "runtime-<user>", and leaves it there: removed at exit
// when this run made it and nothing is left in it.
class ToolkitRuntimeFolder {
public:
    ToolkitRuntimeFolder()
    {
        const char* session = std::getenv("XDG_RUNTIME_DIR");
        const passwd* account = ::getpwuid(::geteuid());
        // An empty variable counts as unset. On this return path_ stays empty, which tells the
        // destructor that there is nothing to remove.
        if ((session != nullptr && *session != '\0') || account == nullptr)
            return;
        // Must spell the same path the toolkit will use: for the user "ann" and the temporary
        // folder /tmp it is /tmp/runtime-ann.
        path_ = QFile::encodeName(QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") +
                                                                   QString::fromLocal8Bit(account->pw_name)))
                    .toStdString();
        struct stat info;
        // lstat does not follow links, so even a dangling link under this name counts as there
        // before and is left alone.
        if (::lstat(path_.c_str(), &info) == 0)
            path_.clear();  // there before this run
    }
    ~ToolkitRuntimeFolder()
    {
        struct stat info;
        // Looks again, since the folder may never have been made. A link or another user's folder
        // is passed over, and rmdir itself refuses a folder that still holds something.
        if (!path_.empty() && ::lstat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            ::rmdir(path_.c_str());
    }
    ToolkitRuntimeFolder(const ToolkitRuntimeFolder&) = delete;
    ToolkitRuntimeFolder& operator=(const ToolkitRuntimeFolder&) = delete;

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();
    // Built before QApplication as well, because the constructor can only tell who made the folder
    // by looking before the toolkit does.
    const ToolkitRuntimeFolder toolkitRuntimeFolder;  // outlives the application
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("geminor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Geminor"));
    QApplication::setOrganizationDomain(QStringLiteral("norvale.app"));
    QApplication::setDesktopFileName(QStringLiteral("app.norvale.geminor"));
    // Closing the window leaves the loop running, so the delegate can show it again; the program
    // ends through requestQuit instead.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());

    // A second start shows the running instance's window and ends here.
    const auto instance = AppDelegate::claimInstance(AppDelegate::instanceSocketPath());
    if (instance.outcome() == AppDelegate::InstanceClaim::Outcome::handedOver)
        return 0;
    // Status 1 sets this apart from the handover above, which ends with 0.
    if (instance.anotherInstanceRuns()) {
        std::fputs("Geminor is already running but did not answer; try again in a moment.\n", stderr);
        return 1;
    }

    MainExecutorBinding executorBinding;
    LogManager::shared();
    SettingsManager::shared();
    initialiseNASNetworking();
    auto& windows = WindowManager::shared();
    // The window is looked up at each call, as none has been shown yet at this point.
    auto presenters = Presenters::desktop([&windows] { return static_cast<QWidget*>(windows.mainWindow()); });
    QuitCoordinator::Services quitServices;
    quitServices.alerts = presenters.alerts;
    quitServices.model = [] { return GeminorModel::current(); };
    QuitCoordinator quit(std::move(quitServices));
    quit.handleTerminationSignals();
    // Sent when the desktop session ends. With quit as the context object, the connection goes
    // when quit does.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &quit,
                     [&quit](QSessionManager&) { quit.requestQuit(); });

    auto notifications = std::make_shared<platform::DesktopNotifications>(
        [](const std::string& line) { LogManager::debug(line); });
    // The presenters and the notifier are captured by value, so every set of services shares the
    // one notifier and keeps it alive.
    windows.makeServices = [presenters, notifications, &quit] {
        ContentView::Services services;
        services.presenters = presenters;
        services.notifications = notifications;
        services.quitNow = [&quit] { quit.requestQuit(); };
        return services;
    };
    UpdateManager::shared().useUpdater(
        update::Updater::create(update::Updater::configurationFrom(platform::UserDefaults::standard())),
        presenters.alerts, presenters.revealer);
    windows.installMenus = [&quit, presenters, &windows](QMainWindow& window) {
        MenuCommands commands;
        commands.about = [] { platform::NotificationCenter::defaultCenter().post("ShowAboutWindow"); };
        commands.canCheckForUpdates = [] { return UpdateManager::shared().canCheckForUpdates(); };
        commands.checkForUpdates = [] { UpdateManager::shared().checkForUpdates(); };
        commands.settings = [&windows] {
            // Shown before the post, so that the window is up by the time the settings sheet is
            // asked for.
            windows.showMainWindow();
            platform::NotificationCenter::defaultCenter().post("OpenSettingsSheet");
        };
        commands.showMainWindow = [&windows] { windows.showMainWindow(); };
        commands.help = [presenters] { openHelpPage(*presenters.urls); };
        commands.quit = [&quit] { quit.requestQuit(); };
        commands.copy = [&windows] { windows.copy(); };
        commands.canCopy = [&windows] { return windows.canCopy(); };
        new AppMenus(window, MenuActionBridge::shared(), std::move(commands));
    };

    // Designated initialisers have to follow the order in which the fields are declared, here and
    // for AppStartup below.
    AppDelegate delegate({.showMainWindow = [&windows] { windows.showMainWindow(); },
                          .quit = [&quit] { quit.requestQuit(); },
                          .refreshHelperStatus = [] { HelperStatusManager::shared().refreshStatus(); },
                          .clearBadge =
                              [] {
                                  auto model = GeminorModel::current();
                                  // There may be no model yet, and its badge hook may be unset;
                                  // either way nothing is done.
                                  if (model && model->desktopNotifier.setBadgeCount)
                                      model->desktopNotifier.setBadgeCount(0);
                              }});
    // Comes after the window manager's hooks are set, because another start's request shows the
    // window.
    delegate.listenForOtherStarts(instance);
    delegate.installTray();

    // The status manager belongs to the main thread; its refresh may run anywhere.
    HelperStatusManager::shared();
    // helperWanted loads the settings at each call, so the startup steps see the choice as it
    // stands then.
    AppStartup startup({.daemon = sharedHelperDaemon(),
                        .helperWanted = [] { return AppSettings::load().usePrivilegedHelper; },
                        .defaults = &platform::UserDefaults::standard(),
                        .sleep = [presenters](double seconds) { presenters.sleeper->sleep(seconds); },
                        .refreshStatus = [] { HelperStatusManager::shared().refreshStatus(); },
                        .showMainWindow = [&windows] { windows.showMainWindow(); }});
    startup.start();

    const int status = QApplication::exec();
    // Settings changed just before quitting may still be on their way to disk.
    platform::UserDefaults::flushAll();
    // Flushed after the settings, so that a line logged while they were written would still get
    // out.
    LogManager::shared().flush();
    return status;
}
