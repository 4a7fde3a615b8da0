#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QTimer;

namespace geminor::update {
class Updater;
struct UpdateOffer;
}  // namespace geminor::update

namespace geminor::app {

class AlertPresenter;
class FileRevealer;

// The application's side of update checks: whether a check can start now,
// and the check itself through a backend. Without a backend (no update feed
// configured) nothing can be checked and the menu command stays disabled.
// Main thread only.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    // Runs one check; calls `finished` (on any thread) once it has ended,
    // whatever it found.
    using Backend = std::function<void(std::function<void()> finished)>;

    static UpdateManager& shared();

    void setBackend(Backend backend);
    // Checks through `updater`: an offer asks the user (through `alerts`)
    // whether to download it; a verified download is shown in the file
    // manager for the package manager to install. When the stored setting
    // asks for it, checks also run now and every 24 hours, and offers are
    // downloaded without asking when the other setting does.
    void useUpdater(std::shared_ptr<update::Updater> updater, std::shared_ptr<AlertPresenter> alerts,
                    std::shared_ptr<FileRevealer> revealer);
    // False without a backend and while a check runs.
    bool canCheckForUpdates() const { return static_cast<bool>(backend_) && !checking_; }
    void checkForUpdates();
    // Stores the automatic-check setting and follows it at once: on, a check
    // runs now and every 24 hours; off, no further automatic check runs.
    void setAutomaticallyChecks(bool on);
    // Whether automatic checks are scheduled (the setting is on and there is
    // an updater to check through).
    bool checksAutomatically() const;

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    UpdateManager() = default;
    void setChecking(bool checking);
    // Starts or stops the automatic checks as the stored setting says; a
    // start also checks now.
    void followAutomaticChecks();

    void offer(const update::UpdateOffer& offer);
    void download(const update::UpdateOffer& offer);

    Backend backend_;
    bool checking_ = false;
    std::shared_ptr<update::Updater> updater_;
    std::shared_ptr<AlertPresenter> alerts_;
    std::shared_ptr<FileRevealer> revealer_;
    QTimer* automaticTimer_ = nullptr;
};

}  // namespace geminor::app
