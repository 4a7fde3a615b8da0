#pragma once

#include <QObject>

#include <functional>

namespace geminor::app {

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
    // False without a backend and while a check runs.
    bool canCheckForUpdates() const { return static_cast<bool>(backend_) && !checking_; }
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    UpdateManager() = default;
    void setChecking(bool checking);

    Backend backend_;
    bool checking_ = false;
};

}  // namespace geminor::app
