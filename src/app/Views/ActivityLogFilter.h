#pragma once
// What the activity sheet shows of the activity list: the severity filter,
// its buttons and counts, the empty texts, each kind's icon and the age of an
// event. Qt-free, so tables test it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UILogEvent.h"
#include "platform/Date.h"

namespace geminor::app {

struct ActivityLogFilter {
    struct Button {
        std::string title;
        std::int64_t count = 0;
        std::optional<UIActivitySeverity> severity;  // none: every event
        std::string badgeColour;                     // a colour name of the icon table
        bool showsBadge = false;
        bool selected = false;
    };

    std::optional<UIActivitySeverity> severity;  // none: every event

    // Whether the event is of the selected severity (every event when none is),
    // the event's own level (UILogEvent::severity).
    bool passes(const UILogEvent& event) const;
    // The events of the selected severity, in their order.
    std::vector<UILogEvent> filteredEvents(const std::vector<UILogEvent>& events) const;
    // Always over the whole list, whatever is selected.
    static std::int64_t errorCount(const std::vector<UILogEvent>& events);
    static std::int64_t warningCount(const std::vector<UILogEvent>& events);
    // "All", "Errors", "Warnings".
    std::vector<Button> buttons(const std::vector<UILogEvent>& events) const;
    // The message shown when nothing passes the filter.
    std::string emptyText() const;
};

// A symbol of the symbol table and a colour name ("blue", "green", "orange",
// "purple", "red", "teal", "yellow").
struct ActivityIcon {
    std::string symbol;
    std::string colour;
};
ActivityIcon activityIcon(UIActivityType type);
// The kind's icon, except for an entry whose level is not the kind's (a
// cleanup summary with failures), which shows that level's.
ActivityIcon activityIcon(const UILogEvent& event);

// "just now", "5 min ago", "2 h ago", "1 day ago", "3 days ago"; a date in
// the future reads "just now".
std::string relativeTime(platform::Date event, platform::Date now);

}  // namespace geminor::app
