#pragma once

#include "platform/FileManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace geminor::platform {

// Where a trashed item went: `location` is its path in the Trash's files
// folder, set on success. When the item lies on a volume whose top folder
// the user may not write, so that no Trash of the user's could be made
// there, `sharedTrash` names the folder an administrator can make for every
// user of the volume (its top's ".Trash", mode 1777).
struct TrashMove {
    FileResult result;
    std::string location;
    std::string sharedTrash;

    explicit operator bool() const { return result.ok(); }
};

// The records of items about to be trashed, written ahead of their moves
// and made durable together (one sync for each volume instead of one for
// each item). A move that finds its record here costs no sync of its own;
// the records not used are removed when this goes. One thread at a time.
class TrashRecordsAhead {
public:
    virtual ~TrashRecordsAhead() = default;

    // Trash::moveToTrash under the record written ahead for `originalPath`;
    // none when there is none (or it was made for another volume, or its
    // name has been taken since), for the usual move to do it.
    virtual std::optional<TrashMove> moveToTrash(const std::string& path, const std::string& originalPath) = 0;
    // Whether the records' sync included the volume `device`: what was
    // written there before the records is on disk too.
    virtual bool synced(std::uint64_t device) const = 0;
};

// What the records a cleanup run writes ahead share from one set of files
// to the next.
struct RecordsAheadRun {
    // The volumes whose Trash has had the records left unused by earlier
    // runs removed.
    std::set<std::uint64_t> cleared;
    // Told "trash-records-written" once the records of a set are written,
    // before they are made durable, and "trash-records-synced" after; for
    // the tests that end a run at either.
    std::function<void(std::string_view step)> reachedStep;
};

// The user's Trash. The system form follows the freedesktop Trash
// specification: on the file system of $XDG_DATA_HOME/Trash the item goes to
// its files folder with an info/<name>.trashinfo (Path, DeletionDate) beside
// it, on another file system to the volume's .Trash/<uid> (a sticky folder
// the administrator made) or .Trash-<uid>. The home's Trash may be a link to
// a folder of the user's; a volume's Trash folders never are. The item is
// renamed into the Trash, never copied; a symbolic link is trashed itself,
// never its target.
// Always in this process, never through the privileged helper.
class Trash {
public:
    virtual ~Trash() = default;

    // Moves the item at `path` to the Trash as the item `originalPath`: the
    // Trash keeps it under the last name of `originalPath` (with a number
    // added when that name is taken there, and its stem shortened when the
    // record's name would be too long for the file system) and its record names
    // `originalPath`, which is where the file manager's Restore puts it back.
    // An item kept under a temporary name while something else took its path
    // is trashed this way as the file the user knew. `result.code` is an
    // errno number; `result.description` says what failed.
    virtual TrashMove moveToTrash(const std::string& path, const std::string& originalPath) = 0;

    // Writes the records of the items known as `originalPaths` (each to
    // the Trash its volume uses, reserving a name there that is free in the
    // files folder too), all made durable before it returns. A record cannot
    // be written ahead for an item that is not there. The first time `run`
    // writes to the Trash of a volume, the records that a run of this
    // program wrote ahead there and never used (its process killed, or the
    // power cut) are removed first. The default writes none.
    virtual std::unique_ptr<TrashRecordsAhead> writeRecordsAhead(const std::vector<std::string>& originalPaths,
                                                                 RecordsAheadRun& run)
    {
        (void)originalPaths;
        (void)run;
        return nullptr;
    }

    // The freedesktop Trash; one instance for the process, any thread.
    static Trash& system();
};

}  // namespace geminor::platform
