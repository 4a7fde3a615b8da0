#pragma once

#include "foundation/AppSettings.h"
#include "foundation/FileOperations.h"
#include "platform/FileManager.h"
#include "platform/SystemLocations.h"
#include "platform/Trash.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace geminor {

class ReplacementNotesAhead;

// Whether a Trash refusal may suggest the privileged helper: only where the
// helper is installed (its daemon is known to the system, registered or
// not), or to root, who may install it; elsewhere turning it on only ends in
// "The helper is not installed". Asked once, at the first refusal, for each
// function this returns.
std::function<bool()> helperOfferedOnce();

// The one source of preferences for removals, replacements and volume checks:
// the fixed preferences a model was made with, else the stored preferences
// read anew on every call, so that a change during a cleanup applies from the
// next item on.
class CleanupPreferences {
public:
    CleanupPreferences() = default;
    explicit CleanupPreferences(AppSettings::Preferences fixed) : fixed_(std::move(fixed)) {}

    AppSettings::Preferences current() const { return fixed_ ? *fixed_ : AppSettings::load(); }

private:
    std::optional<AppSettings::Preferences> fixed_;
};

// Clears a stale "busy" flag left on a file, so that a failed removal may be
// tried once more. Linux keeps no such flag: the system form answers false.
class BusyFlagClearer {
public:
    virtual ~BusyFlagClearer() = default;
    // True only when a flag was cleared.
    virtual bool clearBusyFlag(const std::string& path) = 0;

    static BusyFlagClearer& system();
};

// What the removal and replacement operations use besides the file
// operations: the preferences, the Trash, the busy-flag clearer, the
// exchange of two items, the clone of the primary onto the clone's
// temporary name (a test ends a process between the making of that file and
// its filling), the date put onto a clone (a file system may keep it only
// roughly, which the clone's check must tolerate up to a second), an
// observer told of each step boundary of a replacement (a test probe stops
// there; the application sets none), and the folder of the notes of
// replacements under way (InterruptedReplacements.h).
struct CleanupServices {
    CleanupPreferences preferences;
    platform::Trash* trash = &platform::Trash::system();
    BusyFlagClearer* busyFlagClearer = &BusyFlagClearer::system();
    std::function<platform::FileResult(const std::string&, const std::string&)> exchangeItems =
        platform::FileManager::exchangeItems;
    std::function<FileOperations::Outcome(const std::string& source, const std::string& destination,
                                          bool privileged)>
        cloneFile = FileOperations::clone;
    std::function<void(platform::Date, const std::string&, bool privileged)> setModificationDate =
        FileOperations::setModificationDate;
    std::function<void(std::string_view step)> stepObserver;
    std::filesystem::path replacementNotes =
        platform::SystemLocations::applicationSupport() / "Replacements in progress";
    // Set by a cleanup run for its next files: their notes and Trash records
    // written ahead and made durable together; a replacement or a move to the
    // Trash takes its own from here rather than syncing one of its own.
    ReplacementNotesAhead* notesAhead = nullptr;
    platform::TrashRecordsAhead* trashRecordsAhead = nullptr;
    // Whether a Trash refusal suggests the privileged helper.
    std::function<bool()> helperOffered = helperOfferedOnce();

    void reachedStep(std::string_view step) const
    {
        if (stepObserver)
            stepObserver(step);
    }
};

}  // namespace geminor
