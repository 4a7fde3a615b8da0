#include "app/AppDelegate.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "foundation/LogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UnixSocketAddress.h"

namespace geminor::app {

namespace {

const QByteArray showRequest = QByteArrayLiteral("show\n");

// A folder in which only this user can make or replace entries: a folder
// itself (not a link to one), this user's, writable by nobody else.
bool isPrivateFolder(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The program's own folder for the socket in the temporary folder.
QString ownTemporaryFolder()
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("app.norvale.geminor.%1").arg(::getuid()));
}

// Whether `lock` is the file at `path` now, not one removed or replaced
// since it was opened.
bool isFileAt(int lock, const std::string& path)
{
    struct stat opened, current;
    return ::fstat(lock, &opened) == 0 && ::lstat(path.c_str(), &current) == 0 && opened.st_dev == current.st_dev &&
           opened.st_ino == current.st_ino;
}

// What answered at the instance's socket.
enum class Knock {
    nobody,      // no socket there
    stale,       // a socket nobody listens on any more
    answered,    // an instance took the request to show its window
    unanswered,  // an instance accepted the connection (it is alive) but gave no answer in time
};

Knock knock(const std::string& path, std::chrono::steady_clock::time_point deadline)
{
    const auto address = platform::unixSocketAddress(path);
    if (!address)
        return Knock::nobody;
    platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid())
        return Knock::nobody;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        if (errno == ECONNREFUSED)
            return Knock::stale;
        // Its queue of waiting connections is full: busy, but alive.
        if (errno == EAGAIN)
            return Knock::unanswered;
        return Knock::nobody;
    }
    if (::send(socket.get(), showRequest.constData(), static_cast<std::size_t>(showRequest.size()), MSG_NOSIGNAL) !=
        showRequest.size())
        return Knock::unanswered;
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < 64) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[64];
        const auto count = ::read(socket.get(), buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    // The answer says the request was taken, not only delivered.
    return answer.starts_with("ok") ? Knock::answered : Knock::unanswered;
}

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
    const auto name = QStringLiteral("app.norvale.geminor.%1.instance").arg(::getuid());
    // The session's runtime folder, when there is one. Without it the
    // toolkit would make a folder of its own in the temporary folder, and
    // leave it there.
    if (const char* session = std::getenv("XDG_RUNTIME_DIR"); session != nullptr && *session != '\0') {
        const auto runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (!runtime.isEmpty() && isPrivateFolder(runtime))
            return QDir(runtime).filePath(name);
    }
    // Otherwise a folder of its own in the temporary folder, which the
    // instance removes when it ends. Anyone may have made that name first,
    // so it serves only when it is this user's and nobody else can write to it.
    const auto own = ownTemporaryFolder();
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (isPrivateFolder(own))
        return QDir(own).filePath(name);
    return {};
}

AppDelegate::InstanceClaim AppDelegate::claimInstance(const QString& socketPath, int answerTimeoutMs)
{
    using Outcome = InstanceClaim::Outcome;
    const auto path = QFile::encodeName(socketPath).toStdString();
    if (!platform::unixSocketAddress(path))
        return InstanceClaim(Outcome::unavailable);
    // The lock tells a live instance from a socket left behind: the instance
    // holds it until it ends, stopped or busy as it may be.
    const std::string lockFile = path + ".lock";
    const auto openLock = [&lockFile] {
        return platform::FileDescriptor(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    };
    platform::FileDescriptor lock = openLock();
    if (!lock.valid())
        return InstanceClaim(Outcome::unavailable);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
    for (;;) {
        // Tried on every pass: an instance that is quitting removes its
        // socket some time before it lets the claim go.
        const bool locked = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK)
            return InstanceClaim(Outcome::unavailable);
        // The instance that let the claim go removed the file this start
        // had opened: the claim is the file at the path now.
        const bool held = locked && isFileAt(lock.get(), lockFile);
        if (locked && !held) {
            lock = openLock();
            if (!lock.valid())
                return InstanceClaim(Outcome::unavailable);
            continue;
        }
        const auto knocked = knock(path, deadline);
        if (knocked == Knock::answered)
            return InstanceClaim(Outcome::handedOver);
        if (knocked == Knock::unanswered)
            return InstanceClaim(Outcome::unanswered);
        if (held) {
            // Nobody listens on it, and no instance holds the claim: left
            // behind by one that did not end cleanly.
            if (knocked == Knock::stale)
                ::unlink(path.c_str());
            const auto folder = QFileInfo(socketPath).absolutePath();
            return InstanceClaim(Outcome::claimed, socketPath, std::move(lock), lockFile,
                                 folder == ownTemporaryFolder() ? QFile::encodeName(folder).toStdString()
                                                                : std::string());
        }
        // The instance that holds the claim is starting and not listening
        // yet, or quitting and not listening any more.
        if (std::chrono::steady_clock::now() >= deadline)
            return InstanceClaim(Outcome::unanswered);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

AppDelegate::InstanceClaim::Removal::~Removal()
{
    if (!lockFile.empty())
        ::unlink(lockFile.c_str());
    if (!ownFolder.empty())
        ::rmdir(ownFolder.c_str());  // only when nothing else is left in it
}

bool AppDelegate::listenForOtherStarts(const InstanceClaim& claim)
{
    if (claim.outcome() != InstanceClaim::Outcome::claimed) {
        LogManager::warning("Single-instance socket unavailable: no folder of this user's own for it");
        return false;
    }
    const auto path = QFile::encodeName(claim.socketPath()).toStdString();
    const auto address = platform::unixSocketAddress(path);
    // Bound here rather than by the server, which would replace whatever is
    // at the path: binding fails instead.
    platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        LogManager::warning("Single-instance socket unavailable: " + path + ": " + std::strerror(errno));
        return false;
    }
    ::chmod(path.c_str(), 0600);
    server_ = new QLocalServer(this);
    if (!server_->listen(socket.get())) {
        LogManager::warning("Single-instance socket unavailable: " + server_->errorString().toStdString());
        return false;
    }
    socket.release();  // the server's now, closed and removed with it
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
    // The refresh asks the service manager and may wait on it: never on this
    // thread, and one at a time however often the application is activated.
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
