#pragma once

#include "platform/FileManager.h"

#include <string>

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

    // The freedesktop Trash; one instance for the process, any thread.
    static Trash& system();
};

}  // namespace geminor::platform
