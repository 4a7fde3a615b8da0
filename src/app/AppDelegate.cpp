#include "app/AppDelegate.h"

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>

#include <thread>
#include <unistd.h>

#include "foundation/LogManager.h"
#include "platform/NotificationCenter.h"

namespace geminor::app {

namespace {

const QByteArray showRequest = QByteArrayLiteral("show\n");

}  // namespace

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationActivated();
    });
}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::instanceSocketPath()
{
    // The runtime folder is the user's own (0700); without one, a name that
    // carries the user id in the temporary folder.
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("app.norvale.geminor.%1.instance").arg(::getuid()));
}

bool AppDelegate::askRunningInstanceToShow(const QString& socketPath, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The answer says the request was taken, not only delivered.
    return socket.waitForReadyRead(timeoutMs) && socket.readAll().startsWith("ok");
}

bool AppDelegate::listenForOtherStarts(const QString& socketPath)
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) {
        // Left behind by an instance that did not end cleanly: nobody answered on it.
        QLocalServer::removeServer(socketPath);
        if (!server_->listen(socketPath)) {
            LogManager::warning("Single-instance socket unavailable: " + server_->errorString().toStdString());
            return false;
        }
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (auto* connection = server_->nextPendingConnection()) {
            connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
                if (!connection->canReadLine()) {
                    if (connection->bytesAvailable() > 64)
                        connection->abort();
                    return;
                }
                if (connection->readLine(64) == showRequest) {
                    connection->write("ok\n");
                    connection->flush();
                    if (services_.showMainWindow)
                        services_.showMainWindow();
                }
                connection->disconnectFromServer();
            });
        }
    });
    return true;
}

void AppDelegate::installTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    auto icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("app.norvale.geminor"),
                                QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView));
    tray_ = new QSystemTrayIcon(icon, this);
    auto* menu = new QMenu();
    connect(tray_, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(tr("Show Main Window"), this, [this] {
        if (services_.showMainWindow)
            services_.showMainWindow();
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("About Geminor"), this,
                    [] { platform::NotificationCenter::defaultCenter().post("ShowAboutWindow"); });
    menu->addSeparator();
    menu->addAction(tr("Quit"), this, [this] {
        if (services_.quit)
            services_.quit();
    });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && services_.showMainWindow)
            services_.showMainWindow();
    });
    tray_->show();
}

void AppDelegate::applicationActivated()
{
    // The refresh may pause between registration attempts: never on this thread,
    // and one at a time however often the application is activated.
    if (services_.refreshHelperStatus && !refreshing_->exchange(true)) {
        auto refresh = services_.refreshHelperStatus;
        auto refreshing = refreshing_;
        std::thread([refresh, refreshing] {
            refresh();
            *refreshing = false;
        }).detach();
    }
    if (services_.clearBadge)
        services_.clearBadge();
}

}  // namespace geminor::app
