#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace geminor {
class PreferencesManager;
}

namespace geminor::app {

// Turns every published value of a PreferencesManager into Qt signals, on
// the main thread, as the value is set.
class PreferencesAdapter : public QObject {
    Q_OBJECT
public:
    explicit PreferencesAdapter(std::shared_ptr<PreferencesManager> preferences, QObject* parent = nullptr);
    ~PreferencesAdapter() override;

signals:
    // A mirror of a preference was set.
    void preferenceChanged();
    // A database figure was published.
    void databaseStatsChanged();

private:
    std::shared_ptr<PreferencesManager> preferences_;
    std::vector<std::function<void()>> unsubscribers_;
};

}  // namespace geminor::app
