/*
 * Relays the preference manager's published values as two signals, one for preferences and one for
 * database figures. The constructor subscribes to each value and keeps the closures that undo it,
 * which the destructor runs. Nothing is queued or merged, so each notification emits directly
 * inside the handler.
 */
#include "PreferencesAdapter.h"

#include "PreferencesManager.h"

namespace geminor::app {

namespace {

template <class T>
std::function<void()> subscribe(platform::Published<T>& value, std::function<void()> handler)
{
    auto token = value.subscribe([handler = std::move(handler)](const T&) { handler(); });
    return [&value, token] { value.unsubscribe(token); };
}

}  // namespace

PreferencesAdapter::PreferencesAdapter(std::shared_ptr<PreferencesManager> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences))
{
    auto& p = *preferences_;
    auto changed = [this] { emit preferenceChanged(); };
    // A refresh of the figures sets the count first and the size after it, so databaseStatsChanged
    // can come twice for one refresh.
    unsubscribers_ = {
        subscribe(p.appearanceMode, changed),
        subscribe(p.debugLogging, changed),
        subscribe(p.hashVerification, changed),
        subscribe(p.verifyInBackground, changed),
        subscribe(p.fullHashThresholdKB, changed),
        subscribe(p.samplePoints, changed),
        subscribe(p.hashWorkers, changed),
        subscribe(p.enumerationWorkers, changed),
        subscribe(p.nasHelperHashWorkers, changed),
        subscribe(p.nasHelperEnumerationWorkers, changed),
        subscribe(p.usePrivilegedHelper, changed),
        subscribe(p.excludePatternsText, changed),
        subscribe(p.minimumFileSize, changed),
        subscribe(p.excludedDirectories, changed),
        subscribe(p.cleanupMode, changed),
        subscribe(p.recoverSpaceImmediately, changed),
        subscribe(p.reportFormat, changed),
        subscribe(p.databaseFileCount, [this] { emit databaseStatsChanged(); }),
        subscribe(p.databaseSizeBytes, [this] { emit databaseStatsChanged(); }),
    };
}

PreferencesAdapter::~PreferencesAdapter()
{
    // The handlers capture this, so they are removed here, while preferences_ still keeps the
    // published values alive.
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
}

}  // namespace geminor::app
