#pragma once

// The checks a cleanup makes of one file right before it acts on it, in a
// fixed order: the first that fails ends the file with a skip record. None of
// them changes the disk or the database.

#include "cleanup/CleanupEngine.h"
#include "cleanup/CleanupReport.h"

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace geminor {

class CleanupReadAhead;

// What the checks of one run share.
struct CleanupCheckContext {
    std::vector<std::string> roots;
    // Roots that are read-only mounts, cannot be examined or were not
    // connected: their files are always skipped.
    std::set<std::string> readOnlyRoots;
    // Roots the user cannot write: their files are skipped only while the
    // privileged helper may not do the work.
    std::set<std::string> unwritableRoots;
    std::set<std::string> unavailableRoots;
    AppSettings::HashVerification method = AppSettings::HashVerification::sha256;
    bool isStaticImport = false;
    ProcessedFilesDatabase* db = nullptr;
    HashingEngine::RemoteRoots remoteRoots;
    CleanupReadAhead* readAhead = nullptr;  // none under multisample
    CleanupHashFunction hashFile;
    CleanupPreferences preferences;
};

// A file that passed, with the stamps of file and primary as the checks
// judged them: the action goes ahead only while both still hold.
struct CleanupCheckPass {
    bool privileged = false;
    FileStamp fileStamp;
    FileStamp primaryStamp;
};

struct CleanupCheckSkip {
    CleanupFileResult record;
    bool privileged = false;
};

using CleanupCheckOutcome = std::variant<CleanupCheckSkip, CleanupCheckPass>;

// Sorts a run's roots: a root that is not connected, cannot be examined or
// sits on a read-only mount is read-only whatever the helper could do; a root
// the user cannot write is only unwritable, since the helper may write it.
// Logs the WARNING that names the roots whose files will be skipped.
void classifyCleanupRoots(const std::vector<std::string>& roots, const std::set<std::string>& unavailableRoots,
                          CleanupCheckContext& context, bool privileged);

CleanupCheckOutcome checkCleanupItem(const CleanupItem& item, const CleanupCheckContext& context);

// "SHA-256", "MD5" or "multisample".
std::string hashMethodDisplayName(AppSettings::HashVerification method);

// The error text of a file found changed since the scan.
inline constexpr const char* changedSinceScanText = "Changed since the last scan — rescan before cleaning it up";

}  // namespace geminor
