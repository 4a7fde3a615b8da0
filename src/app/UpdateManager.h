#pragma once

#include <QObject>

namespace geminor::app {

// The application's side of update checks. Until a feed is configured
// there is nothing to check, and the menu command stays disabled.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    static UpdateManager& shared();

    bool canCheckForUpdates() const { return canCheck_; }
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    UpdateManager() = default;
    bool canCheck_ = false;
};

}  // namespace geminor::app
