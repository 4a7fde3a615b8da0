#pragma once
// What stands over the list area and what its cards and the quit bar say: a
// pure function of the model's flags and the window's state, so tables test
// the order without a window. Qt-free.

#include <cstdint>
#include <string>
#include <string_view>

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

struct WindowState;

// The one view over the list area, in the order the chooser tries them.
enum class ListStatus {
    none,
    cleanupProgress,
    promoting,
    updatingDatabase,
    filtering,
    noMatches,
    noDuplicates,
    addSourceFolder,
};

struct ListStatusInputs {
    bool isCleaningUp = false;
    bool isPromoting = false;
    bool isUpdatingDatabase = false;
    bool showFilteringIndicator = false;
    bool isScanning = false;
    bool hasDuplicateGroups = false;
    bool hasFilteredGroups = false;
    bool hasSourceFolders = false;

    static ListStatusInputs of(const GeminorModel& model, const WindowState& state);
};

// Busy cards first, then the reasons for an empty list; an empty state never
// shows while a scan runs, since its results are still coming.
ListStatus chooseListStatus(const ListStatusInputs& inputs);

// The cleanup and filtering cards get the card look; the others stand plain.
bool isFramedCard(ListStatus status);

// An empty state's symbol name, title and description; empty for the cards.
struct EmptyStateText {
    std::string_view symbol;
    std::string_view title;
    std::string_view description;
};
EmptyStateText emptyStateText(ListStatus status);

// The cleanup card's bar: done over max(total, 1), within [0, 1].
double cleanupProgressFraction(std::int64_t processed, std::int64_t total);
// The cleanup card's line: the engine's own text, until the user agreed to quit.
std::string cleanupProgressLine(bool isQuitting, const std::string& progress);
// The line of a card without a bar.
std::string busyCardText(ListStatus status, const std::string& searchText);

// Everything the overlay draws: the chosen view and, for a card, its bar and line.
struct ListStatusView {
    ListStatus status = ListStatus::none;
    double progress = 0;  // the cleanup card's bar
    std::string line;     // the cleanup card's progress line, or a busy card's text

    static ListStatusView of(const GeminorModel& model, const WindowState& state);
    bool operator==(const ListStatusView&) const = default;
};

// The quit bar's texts.
std::string quitBarText(bool isCleaningUp);
inline constexpr std::string_view quitNowWarning = "Quit Now loses what isn't saved yet.";
inline constexpr std::string_view quitNowTitle = "Quit Now";

}  // namespace geminor::app
