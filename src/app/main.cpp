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
#include "foundation/HelperDaemon.h"
#include "foundation/HelperStatusManager.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "nas/NASHelperClient.h"
#include "platform/HeapSettings.h"
#include "platform/NotificationCenter.h"

using namespace geminor;
using namespace geminor::app;

int main(int argc, char** argv)
{
    platform::useScanHeapSettings();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("geminor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Geminor"));
    QApplication::setOrganizationDomain(QStringLiteral("norvale.app"));
    QApplication::setDesktopFileName(QStringLiteral("app.norvale.geminor"));
    QApplication::setQuitOnLastWindowClosed(false);

    // A second start shows the running instance's window and ends here.
    const auto socketPath = AppDelegate::instanceSocketPath();
    if (AppDelegate::askRunningInstanceToShow(socketPath))
        return 0;

    MainExecutorBinding executorBinding;
    LogManager::shared();
    SettingsManager::shared();
    initialiseNASNetworking();
    WindowManager::shared();

    auto& windows = WindowManager::shared();
    QuitCoordinator::Services quitServices;
    quitServices.alerts = Presenters::desktop([&windows] { return static_cast<QWidget*>(windows.mainWindow()); }).alerts;
    quitServices.model = [] { return GeminorModel::current(); };
    QuitCoordinator quit(std::move(quitServices));
    quit.handleTerminationSignals();
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &quit,
                     [&quit](QSessionManager&) { quit.requestQuit(); });

    auto presenters = Presenters::desktop([&windows] { return static_cast<QWidget*>(windows.mainWindow()); });
    windows.makeServices = [presenters] {
        ContentView::Services services;
        services.presenters = presenters;
        return services;
    };
    windows.installMenus = [&quit, presenters, &windows](QMainWindow& window) {
        MenuCommands commands;
        commands.about = [] { platform::NotificationCenter::defaultCenter().post("ShowAboutWindow"); };
        commands.canCheckForUpdates = [] { return UpdateManager::shared().canCheckForUpdates(); };
        commands.checkForUpdates = [] { UpdateManager::shared().checkForUpdates(); };
        commands.settings = [&windows] {
            windows.showMainWindow();
            platform::NotificationCenter::defaultCenter().post("OpenSettingsSheet");
        };
        commands.showMainWindow = [&windows] { windows.showMainWindow(); };
        commands.help = [presenters] {
            if (auto url = helpPageUrl(helpHost()))
                presenters.urls->open(*url);
        };
        commands.quit = [&quit] { quit.requestQuit(); };
        commands.copy = [&windows] { windows.copy(); };
        commands.canCopy = [&windows] { return windows.canCopy(); };
        new AppMenus(window, MenuActionBridge::shared(), std::move(commands));
    };

    AppDelegate delegate({.showMainWindow = [&windows] { windows.showMainWindow(); },
                          .quit = [&quit] { quit.requestQuit(); },
                          .refreshHelperStatus = [] { HelperStatusManager::shared().refreshStatus(); },
                          .clearBadge =
                              [] {
                                  auto model = GeminorModel::current();
                                  if (model && model->desktopNotifier.setBadgeCount)
                                      model->desktopNotifier.setBadgeCount(0);
                              }});
    delegate.listenForOtherStarts(socketPath);
    delegate.installTray();

    // The status manager belongs to the main thread; its refresh may run anywhere.
    HelperStatusManager::shared();
    AppStartup startup({.daemon = sharedHelperDaemon(),
                        .sleep = [presenters](double seconds) { presenters.sleeper->sleep(seconds); },
                        .refreshStatus = [] { HelperStatusManager::shared().refreshStatus(); },
                        .showMainWindow = [&windows] { windows.showMainWindow(); }});
    startup.start();

    const int status = QApplication::exec();
    LogManager::shared().flush();
    return status;
}
