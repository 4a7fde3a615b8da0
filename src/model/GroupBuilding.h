#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/DuplicateGroup.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor {

// Why a copy at `path` may not be cleaned up: inside a library package (the
// first such package's lower-case extension as its kind), else none.
DuplicatePath::ProtectionReason protectionFor(const std::string& path);

// A copy of a set from its path record, with the stored clone flag.
DuplicatePath copyFromRecord(const ProcessedFilesDatabase::DuplicatePath& entry);
DuplicatePath copyFromRecord(ProcessedFilesDatabase::DuplicatePath&& entry);

// True when a duplicate record's first copy has fewer than `minimumSize`
// bytes (a record without copies, when there is a minimum at all).
bool isBelowMinimum(const ProcessedFilesDatabase::DuplicateRow& row, std::uint64_t minimumSize);

// The sets of the database's duplicate records whose first copy has at least
// `minimumSize` bytes, in record order, with clones detected on the disk
// (`roots` are the source folders' paths). Marks found clones in `database`.
// Off the main thread only: it examines files and waits on the database.
std::vector<DuplicateGroup> buildGroups(const std::vector<ProcessedFilesDatabase::DuplicateRow>& rows,
                                        std::uint64_t minimumSize, const std::vector<std::string>& roots,
                                        ProcessedFilesDatabase& database);

}  // namespace geminor
