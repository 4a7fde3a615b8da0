#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

#include "app/Observable.h"

namespace geminor::app {

// Keeps the window's `showFilteringIndicator` for the model's filtering
// passes: on once `isFiltering` has stayed true for 300 ms without a change,
// off as soon as it turns false, so a short pass never flashes the card.
// Every change starts a new run; a run that a later change overtook (its
// generation is old) does nothing. Main thread only.
class FilteringIndicator : public QObject {
    Q_OBJECT
public:
    // Runs `fire` once after the delay; a single-shot QTimer by default.
    using Schedule = std::function<void(int milliseconds, std::function<void()> fire)>;

    static constexpr int delayMilliseconds = 300;

    FilteringIndicator(Observable<bool>& shown, bool isFiltering, QObject* parent = nullptr, Schedule schedule = {});

    void filteringChanged(bool isFiltering);

private:
    Observable<bool>& shown_;
    Schedule schedule_;
    bool isFiltering_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace geminor::app
