#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/Date.h"

namespace geminor::platform {

// The outcome of one file-system action: `code` is the errno of the failure
// (0 on success), `description` says what failed and why, for callers to show
// and log ("Cannot move /a to /b: File exists").
struct FileResult {
    int code = 0;
    std::string description;

    bool ok() const { return code == 0; }
    explicit operator bool() const { return ok(); }
};

// The file actions that the application and the privileged helper perform on
// items: the same calls in both programs, so the helper's answer to a request
// is what the application would have done with the rights to do it.
// Paths are byte strings. Every call retries EINTR and is safe from any
// thread; none keeps state.
//
// Each action that takes a path opens the folder that holds the item (links
// in the folders' path followed, as any program of the user's would) and
// acts relative to that folder; the forms that take an `ItemAt` act relative
// to a folder the caller opened itself (the helper opens it without following
// any link). Walks through a folder tree go from folder descriptors, opened
// with O_NOFOLLOW, and never look a name up twice: an item swapped for a link
// while the walk runs is removed or moved as the link it has become, never
// followed.
namespace FileManager {

// An item named by the open folder that holds it and its name there; `path`
// names it in texts only.
struct ItemAt {
    int folder = -1;
    std::string name;
    std::string path;
};

// Device nodes (character and block devices, /dev/null among them) belong to
// the system, never to a user's files: no call here removes or moves one, not
// even inside a folder being removed, and none writes over one. Such a call
// fails with EPERM and leaves the node as it is; the helper runs these calls
// as root, where nothing else would stop them.
bool isDeviceNode(const std::string& path);

// Whom a call acts for: the process's own user (`self`), or a client that
// asked root, the privileged helper, to act (`client`).
enum class ActingFor { self, client };

// Moves an item (file, symbolic link or folder) to `destination`, which must
// not exist: an existing item there, even an empty folder, makes the move
// fail with EEXIST and changes nothing. Within one file system this is
// renameat2(RENAME_NOREPLACE). Across file systems the item is copied with
// its mode, times, user-namespace extended attributes and its owner and group
// when running as root (else its group, where the user is in that group, as
// mv keeps it), then the source is removed; a file whose source cannot
// be removed is not left twice (its copy is removed again). Set-user-ID and
// set-group-ID bits: a move for `self` keeps them as mv does, on a file only
// where its copy has the owner and group they were given for; a move for a
// `client` gives no file it copies either bit, and a folder keeps
// set-group-ID alone. Each item copied is first taken by its name without
// opening it (O_PATH, no link followed), and only a regular file or folder
// that is still the item found is opened, through that handle, and copied
// with its owner and mode from that descriptor: a FIFO or device node is
// never opened. An item whose name meanwhile holds another item (or the same
// one with another type or owner) is refused with EAGAIN ("... was replaced
// while it was being copied/moved"), leaving nothing at `destination` and the
// source where it is. A file written while it was copied (its size,
// modification or status-change time changed) stays, and its copy goes
// (EAGAIN, "... was changed while it was being moved"). A move for a
// `client` opens the files it copies through /proc and is refused where /proc
// is not mounted ("... /proc is not mounted ..."); a move for `self` needs no
// /proc. The parent folder of `destination` must exist. The path form acts
// for `self`.
FileResult moveItem(const std::string& source, const std::string& destination);
FileResult moveItem(const ItemAt& source, const ItemAt& destination, ActingFor actingFor);

// Gives an item a new path in one step (rename), replacing what stands at
// `destination`: a file or link, or an empty folder when the item is a
// folder. For a file written whole under a temporary name and put in place,
// so that a reader finds the old file or the new one, never a part. Both
// paths must be on one file system (else EXDEV, and nothing changes); no
// copy is ever made. Description: "Cannot rename <source> to <destination>:
// <reason>".
FileResult renameItem(const std::string& source, const std::string& destination);

// Removes an item; a folder with all its contents. Symbolic links are removed,
// never followed. A missing item fails with ENOENT. A folder of another file
// system mounted inside the tree is never entered: the removal stops there
// with EXDEV.
FileResult removeItem(const std::string& path);
FileResult removeItem(const ItemAt& item);

// Creates a folder and its missing parents, each with `mode` less the umask.
// An existing folder (or a link to one) is success and keeps its mode; an
// existing item of another kind fails with EEXIST. The folders the
// application keeps for itself below the user's XDG folders are made with
// 0700, as the XDG base directory rules ask, since what they hold names the
// user's files.
FileResult createDirectory(const std::string& path, mode_t mode = 0777);

// Takes group's and others' permissions off the folder at `path`, which must
// be a folder of this user's (a link is not followed): for a folder of ours
// that an earlier version made readable by everyone. A folder that already
// has none keeps its mode.
FileResult restrictFolderToOwner(const std::string& path);

// Creates a symbolic link at `path` that points to `destination` (any text).
FileResult createSymbolicLink(const std::string& path, const std::string& destination);
FileResult createSymbolicLink(const ItemAt& item, const std::string& destination);

// Sets the modification time of the item (links followed); the access time
// is kept.
FileResult setModificationDate(const std::string& path, Date date);
// The same for the item itself: a link gets its own time, its target none.
FileResult setModificationDate(const ItemAt& item, Date date);
// The same for the file open as `fd` (not with O_PATH); `path` names it in
// the failure's text.
FileResult setModificationDate(int fd, const std::string& path, Date date);

// Names of the entries of a folder, hidden ones included, without "." and
// "..", in the order the file system returns them.
FileResult contentsOfDirectory(const std::string& path, std::vector<std::string>& names);
// The same for a folder open as `folder` (any open mode, O_PATH included).
FileResult contentsOfDirectory(int folder, const std::string& path, std::vector<std::string>& names);
// The same, asking `mayKeep` before each name is kept: a folder of more
// names than it allows ends the listing with ENOBUFS and no names.
FileResult contentsOfDirectory(int folder, const std::string& path, std::vector<std::string>& names,
                               const std::function<bool(std::string_view name)>& mayKeep);

// Clones the regular file `source` (links followed) to the new file
// `destination` with ioctl FICLONE: the two share their blocks until either
// is changed. The destination is created exclusively (an existing item,
// dangling link included, fails with EEXIST) and gets the source's mode
// without its set-user-ID and set-group-ID bits, its times and user-namespace
// extended attributes (and its owner when running as root), all read from
// the descriptor cloned. A failed clone leaves nothing at `destination`. File
// systems without clones answer EOPNOTSUPP (or EXDEV across file systems).
// The description is the system's text for the errno alone.
FileResult cloneFile(const std::string& source, const std::string& destination);
// The same from a regular file already open for reading as `sourceFd`.
FileResult cloneFile(int sourceFd, const ItemAt& destination);

// Swaps two existing items in one step (renameat2(RENAME_EXCHANGE)): each
// path names the other's item afterwards, and no moment exists at which
// either path is empty. Both must be on one file system; a file system that
// cannot exchange (NFS, FUSE) fails with EINVAL and changes nothing.
// Description: "Cannot exchange <first> and <second>: <reason>".
FileResult exchangeItems(const std::string& first, const std::string& second);

}  // namespace FileManager

}  // namespace geminor::platform
