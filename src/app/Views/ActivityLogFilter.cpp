/*
 * Works out, from a list of events and an optional severity, what an activity sheet displays,
 * without changing the list or holding on to it. The chosen severity is the sole state: passes()
 * tests one event against it, and filteredEvents(), buttons() and emptyText() follow from it.
 * Icons and ages are free functions of their arguments, the current time included, so the same
 * input gives the same result.
 */
#include "app/Views/ActivityLogFilter.h"

#include <algorithm>
#include <cmath>

namespace geminor::app {

namespace {

std::int64_t countOf(const std::vector<UILogEvent>& events, UIActivitySeverity wanted)
{
    return std::count_if(events.begin(), events.end(),
                         [wanted](const UILogEvent& event) { return event.severity() == wanted; });
}

}  // namespace

bool ActivityLogFilter::passes(const UILogEvent& event) const
{
    return !severity || event.severity() == *severity;
}

std::vector<UILogEvent> ActivityLogFilter::filteredEvents(const std::vector<UILogEvent>& events) const
{
    std::vector<UILogEvent> kept;
    std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
                 [this](const UILogEvent& event) { return passes(event); });
    return kept;
}

std::int64_t ActivityLogFilter::errorCount(const std::vector<UILogEvent>& events)
{
    return countOf(events, UIActivitySeverity::error);
}

std::int64_t ActivityLogFilter::warningCount(const std::vector<UILogEvent>& events)
{
    return countOf(events, UIActivitySeverity::warning);
}

std::vector<ActivityLogFilter::Button> ActivityLogFilter::buttons(const std::vector<UILogEvent>& events) const
{
    std::vector<Button> result{
        {"All", static_cast<std::int64_t>(events.size()), std::nullopt, "secondary"},
        {"Errors", errorCount(events), UIActivitySeverity::error, "red"},
        {"Warnings", warningCount(events), UIActivitySeverity::warning, "orange"},
    };
    for (auto& button : result) {
        button.showsBadge = button.count > 0;
        // Two empty optionals compare equal, so "All" is the selected button when no severity is
        // set.
        button.selected = button.severity == severity;
    }
    return result;
}

std::string ActivityLogFilter::emptyText() const
{
    if (!severity)
        return "No activity yet";
    // Reached with a severity set; anything but error gets the warnings text, which fits the
    // severities buttons() offers.
    return *severity == UIActivitySeverity::error ? "No errors" : "No warnings";
}

ActivityIcon activityIcon(UIActivityType type)
{
    switch (type) {
    case UIActivityType::scanStarted:
        return {"magnifyingglass.circle", "blue"};
    case UIActivityType::scanCompleted:
        return {"checkmark.circle", "green"};
    case UIActivityType::newAssetCreated:
        return {"plus.circle", "blue"};
    case UIActivityType::duplicateDetected:
        return {"doc.on.doc", "orange"};
    case UIActivityType::duplicateConfirmed:
        return {"checkmark.seal", "orange"};
    case UIActivityType::fileRenamed:
        return {"pencil.circle", "purple"};
    case UIActivityType::fileDeleted:
        return {"trash.circle", "red"};
    case UIActivityType::symlinkCreated:
        return {"link", "teal"};
    case UIActivityType::cloneCreated:
        return {"doc.on.doc.fill", "teal"};
    case UIActivityType::primaryPromoted:
        return {"star.circle", "yellow"};
    case UIActivityType::processingFailed:
        return {"exclamationmark.circle", "red"};
    case UIActivityType::sourceAdded:
        return {"folder.badge.plus", "green"};
    case UIActivityType::sourceRemoved:
        return {"folder.badge.minus", "red"};
    case UIActivityType::cleanupCompleted:
        return {"sparkles", "green"};
    case UIActivityType::accessDenied:
        return {"lock.circle", "red"};
    case UIActivityType::verificationMismatch:
        return {"exclamationmark.triangle", "orange"};
    case UIActivityType::backgroundVerificationCompleted:
        return {"checkmark.shield", "green"};
    case UIActivityType::changesNotScanned:
        return {"exclamationmark.arrow.triangle.2.circlepath", "orange"};
    }
    // Reached by a value without a case above, since each case returns.
    return {"info.circle", "blue"};
}

ActivityIcon activityIcon(const UILogEvent& event)
{
    // The event's own level is compared with the one its type normally has. On a mismatch the
    // type's icon gives way: an error gets the red mark, and a different level the orange
    // triangle.
    const auto level = event.severity();
    if (level == severity(event.activityType))
        return activityIcon(event.activityType);
    if (level == UIActivitySeverity::error)
        return {"exclamationmark.circle", "red"};
    return {"exclamationmark.triangle", "orange"};
}

std::string relativeTime(platform::Date event, platform::Date now)
{
    const double seconds = now.timeIntervalSince(event);
    // Written as a negated test so that a negative age, or one that is not a number, also ends
    // here rather than in the conversion to an integer.
    if (!(seconds >= 60))
        return "just now";
    // Units are cut down, not rounded: 3599 s gives 59 min, 3600 s gives 60 min and so 1 h, and 47
    // h gives 1 day.
    const auto minutes = static_cast<std::int64_t>(std::floor(seconds / 60));
    if (minutes < 60)
        return std::to_string(minutes) + " min ago";
    const std::int64_t hours = minutes / 60;
    if (hours < 24)
        return std::to_string(hours) + " h ago";
    const std::int64_t days = hours / 24;
    return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

}  // namespace geminor::app
