/*
 * Decides when an update check may start and carries an offer on to its download and the alert
 * that reports it. Checks run through the backend, which useUpdater builds around the updater;
 * offers come back separately, through the updater's presenter callback. Manual and scheduled
 * checks pass the same gate, so a second one does not start while the first runs. Callbacks that
 * may outlive this object hold a QPointer and do nothing once it is gone.
 */
#include "app/UpdateManager.h"

#include "app/Presenters.h"
#include "foundation/LogManager.h"
#include "platform/UserDefaults.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace geminor::app {

UpdateManager& UpdateManager::shared()
{
    // Created on first use and never deleted, so no QObject destructor runs among the statics at
    // process exit.
    static UpdateManager* manager = new UpdateManager();
    return *manager;
}

void UpdateManager::setBackend(Backend backend)
{
    // Compared before and after so that the signal marks a real change: swapping one backend for
    // another while idle emits nothing.
    const bool before = canCheckForUpdates();
    backend_ = std::move(backend);
    if (before != canCheckForUpdates())
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void UpdateManager::setChecking(bool checking)
{
    const bool before = canCheckForUpdates();
    checking_ = checking;
    // If the backend was removed during a check, the flag falls but availability stays false, and
    // no signal goes out.
    if (before != canCheckForUpdates())
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void UpdateManager::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    // Set before the backend is called, so a request made from inside that call already finds a
    // check running.
    setChecking(true);
    QPointer<UpdateManager> self(this);
    backend_([self] {
        // The backend may finish on any thread, so the reset is queued to the application's. The
        // target is qApp because this object may be gone; the pointer is tested there, on the main
        // thread.
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self)
                    self->setChecking(false);
            },
            Qt::QueuedConnection);
    });
}

void UpdateManager::useUpdater(std::shared_ptr<update::Updater> updater, std::shared_ptr<AlertPresenter> alerts,
                               std::shared_ptr<FileRevealer> revealer)
{
    updater_ = std::move(updater);
    alerts_ = std::move(alerts);
    revealer_ = std::move(revealer);
    // Clearing the backend comes first, because followAutomaticChecks reads it to decide that the
    // timer must stop.
    if (!updater_ || !updater_->isConfigured()) {
        setBackend({});
        followAutomaticChecks();
        return;
    }
    QPointer<UpdateManager> self(this);
    // Installed before automatic checks start, so the first check already has somewhere to send
    // its offer.
    updater_->presenter = [self](const update::UpdateOffer& offer) {
        if (self)
            self->offer(offer);
    };
    // The backend keeps its own share of the updater. The check result is dropped here, as it
    // serves just to mark the end.
    setBackend([updater = updater_](std::function<void()> finished) {
        updater->check([finished](const update::CheckResult&) { finished(); });
    });

    followAutomaticChecks();
}

void UpdateManager::setAutomaticallyChecks(bool on)
{
    // Stored first, since the next call reads the setting back.
    update::Updater::setAutomaticallyChecks(platform::UserDefaults::standard(), on);
    followAutomaticChecks();
}

bool UpdateManager::checksAutomatically() const
{
    return automaticTimer_ != nullptr && automaticTimer_->isActive();
}

void UpdateManager::followAutomaticChecks()
{
    const bool on = backend_ && update::Updater::automaticallyChecks(platform::UserDefaults::standard());
    if (!on) {
        if (automaticTimer_)
            automaticTimer_->stop();
        return;
    }
    // Already scheduled: returning keeps the current 24-hour rhythm and avoids an extra check each
    // time the setting is stored again.
    if (checksAutomatically())
        return;
    if (!automaticTimer_) {
        // Made once, owned by this object and reused; switching off and on again starts a full new
        // interval.
        automaticTimer_ = new QTimer(this);
        automaticTimer_->setInterval(std::chrono::hours(24));
        connect(automaticTimer_, &QTimer::timeout, this, &UpdateManager::checkForUpdates);
    }
    automaticTimer_->start();
    // The timer first fires after a day, so one check is queued for now. It runs from the event
    // loop, after the caller has finished.
    QTimer::singleShot(0, this, &UpdateManager::checkForUpdates);
}

void UpdateManager::offer(const update::UpdateOffer& offer)
{
    // Tested before the alerts, so automatic downloads start even without a presenter. An offer
    // that needs a question is dropped when nobody can ask it.
    if (update::Updater::automaticallyDownloads(platform::UserDefaults::standard())) {
        download(offer);
        return;
    }
    if (!alerts_)
        return;
    const auto version = QString::fromStdString(offer.version);
    Alert alert{.title = tr("Geminor %1 is available").arg(version),
                .message = tr("Download it now? Geminor checks the download before it keeps it; "
                              "your package manager installs it."),
                .buttons = {{tr("Download"), Alert::Role::accept}, {tr("Not Now"), Alert::Role::reject}},
                .defaultButton = 0,
                .icon = Alert::Icon::information};
    QPointer<UpdateManager> self(this);
    // The offer is captured by value, because the reference may be gone by the time the user
    // answers.
    alerts_->present(alert, [self, offer](int button) {
        if (self && button == 0)
            self->download(offer);
    });
}

void UpdateManager::download(const update::UpdateOffer& offer)
{
    if (!updater_)
        return;
    LogManager::info("Downloading update " + offer.version);
    QPointer<UpdateManager> self(this);
    const auto version = QString::fromStdString(offer.version);
    updater_->download(offer, {}, [self, version](const update::DownloadResult& result) {
        // Without alerts the outcome is not shown, whether the download succeeded or failed.
        if (!self || !self->alerts_)
            return;
        if (!result.file) {
            self->alerts_->present({.title = tr("Couldn't download Geminor %1").arg(version),
                                    .message = QString::fromStdString(result.error),
                                    .buttons = {{tr("OK"), Alert::Role::accept}}},
                                   [](int) {});
            return;
        }
        // Copied out of the result, since the button may be pressed long after this callback has
        // returned.
        const std::string file = result.file->string();
        self->alerts_->present({.title = tr("Geminor %1 has been downloaded").arg(version),
                                .message = tr("Open it with your package manager to install it."),
                                .buttons = {{tr("Show in Files"), Alert::Role::accept}, {tr("OK"), Alert::Role::reject}},
                                .icon = Alert::Icon::information},
                               [self, file](int button) {
                                   if (self && button == 0 && self->revealer_)
                                       self->revealer_->reveal(file);
                               });
    });
}

}  // namespace geminor::app
