#pragma once

#include "platform/FileManager.h"

#include <string>

namespace geminor::platform {

// The user's Trash. The system form follows the freedesktop Trash
// specification through GIO: on the home's file system the item goes to
// $XDG_DATA_HOME/Trash/files with an info/<name>.trashinfo (Path,
// DeletionDate) beside it, on another file system to the volume's
// .Trash-<uid>. A symbolic link is trashed itself, never its target. Always
// in this process, never through the privileged helper.
//
// GLib reads HOME and the XDG variables once per process; a test sets them
// before the first call (TemporaryHome does).
class Trash {
public:
    virtual ~Trash() = default;

    // `code` is an errno-like number (EIO when GIO gives none that fits);
    // `description` is GIO's message.
    virtual FileResult moveToTrash(const std::string& path) = 0;

    // The freedesktop Trash; one instance for the process, any thread.
    static Trash& system();
};

}  // namespace geminor::platform
