#pragma once

#include "cleanup/CleanupSummary.h"
#include "foundation/AppSettings.h"

#include <filesystem>

namespace geminor {

// Writes the planned-cleanup list of `summary`: the byte-order mark, the
// header "Action,File,Primary,Size (bytes)", one row per file to process in
// the order of the NFC form of its path, then the comment lines (mode word,
// file count, `totalBytes` as given and the cross-volume count when there is
// one). The file is built beside `destination` and renamed over it at the
// end, so a failed write leaves the chosen file as it was. Any thread; throws
// std::system_error ("<destination>: <reason>").
void writePlannedCleanupList(const CleanupSummary& summary, AppSettings::CleanupMode mode,
                             const std::filesystem::path& destination);

}  // namespace geminor
