/*
 * Shows the card late and hides it at once: the constructor feeds the starting state through
 * filteringChanged, which hands a true state to the schedule as a closure tagged with its
 * generation.
 */
#include "app/FilteringIndicator.h"

#include <QPointer>
#include <QTimer>

namespace geminor::app {

FilteringIndicator::FilteringIndicator(Observable<bool>& shown, bool isFiltering, QObject* parent, Schedule schedule)
    : QObject(parent), shown_(shown), schedule_(std::move(schedule))
{
    if (!schedule_) {
        schedule_ = [this](int milliseconds, std::function<void()> fire) {
            QTimer::singleShot(milliseconds, this, std::move(fire));
        };
    }
    filteringChanged(isFiltering);
}

void FilteringIndicator::filteringChanged(bool isFiltering)
{
    isFiltering_ = isFiltering;
    // Counted before the false branch returns, so turning off also outdates a waiting closure.
    const auto generation = ++generation_;
    if (!isFiltering) {
        shown_.set(false);
        return;
    }
    // An injected schedule may keep the closure longer than this object lives.
    QPointer<FilteringIndicator> self(this);
    schedule_(delayMilliseconds, [self, generation] {
        if (!self || generation != self->generation_)
            return;
        if (self->isFiltering_)
            self->shown_.set(true);
    });
}

}  // namespace geminor::app
