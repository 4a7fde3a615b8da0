#include "platform/Trash.h"

#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::platform {

namespace {

namespace fs = std::filesystem;

// A Trash folder with its files and info folders, held open: every step
// after the checks works relative to these descriptors, so nobody can put
// another folder in the checked one's place in between. `path` names it for
// the caller; `topFolder` is the volume's top folder for a volume's Trash
// (its records name paths relative to it), empty for the home's.
struct TrashFolder {
    std::string path;
    std::string topFolder;
    FileDescriptor files;
    FileDescriptor info;
};

FileResult failure(int code, const std::string& what)
{
    return FileResult{code, what + ": " + std::strerror(code)};
}

// Whether the open folder `fd` is a folder of this user's; errno EACCES when not.
bool ownedFolder(int fd)
{
    auto seen = status(fd);
    if (!seen)
        return false;
    if (!S_ISDIR(seen->st_mode) || seen->st_uid != ::geteuid()) {
        errno = EACCES;
        return false;
    }
    return true;
}

// The folder `name` in `parent`, of ours and made with 0700 when missing,
// open: a link or someone else's folder there is refused (EACCES), so
// nothing is trashed where another user reads it.
FileDescriptor ownFolderAt(int parent, const std::string& name)
{
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return FileDescriptor();
    FileDescriptor folder = openAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EACCES;
        return folder;
    }
    return ownedFolder(folder.get()) ? std::move(folder) : FileDescriptor();
}

// The files and info folders of the Trash open at `trash`.
std::optional<TrashFolder> withItsFolders(const FileDescriptor& trash, std::string path, std::string topFolder)
{
    if (!trash.valid())
        return std::nullopt;
    TrashFolder folder{std::move(path), std::move(topFolder), ownFolderAt(trash.get(), "files"), FileDescriptor()};
    if (!folder.files.valid())
        return std::nullopt;
    folder.info = ownFolderAt(trash.get(), "info");
    if (!folder.info.valid())
        return std::nullopt;
    return folder;
}

// The home's Trash. Unlike a volume's, it may be a link the user made to a
// folder elsewhere (a larger disk): only the user can change their data
// folder, so the link is followed, and its target must be a folder of theirs.
std::optional<TrashFolder> homeTrashFolder(const std::string& home)
{
    (void)FileManager::createDirectory(fs::path(home).parent_path().string(), 0700);
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    FileDescriptor trash = openFile(home, O_RDONLY | O_DIRECTORY);
    if (!trash.valid()) {
        if (errno == ENOTDIR)
            errno = EACCES;
        return std::nullopt;
    }
    if (!ownedFolder(trash.get()))
        return std::nullopt;
    return withItsFolders(trash, home, {});
}

// The device of `path`, or of its nearest folder that exists.
std::optional<dev_t> deviceOf(fs::path path)
{
    while (true) {
        if (auto seen = status(path.string(), true))
            return seen->st_dev;
        if (!path.has_relative_path())
            return std::nullopt;
        path = path.parent_path();
    }
}

// The top folder of the volume that holds `folder`: the highest folder
// above it on the same device.
std::string topFolderOf(fs::path folder, dev_t device)
{
    while (folder.has_relative_path()) {
        auto above = status(folder.parent_path().string(), true);
        if (!above || above->st_dev != device)
            break;
        folder = folder.parent_path();
    }
    return folder.string();
}

// The Trash for an item at `path` on `device`. `volumeTop` is set to the
// volume's top folder once the item is known to lie on a volume other than
// the home's.
std::optional<TrashFolder> trashFolderFor(const std::string& path, dev_t device, std::string& volumeTop)
{
    const fs::path home = SystemLocations::homeTrash();
    if (deviceOf(home) == device)
        return homeTrashFolder(home.string());
    auto folder = realPath(fs::path(path).parent_path().string());
    if (!folder)
        return std::nullopt;
    const std::string top = topFolderOf(*folder, device);
    volumeTop = top;
    FileDescriptor topFd = openFile(top, O_RDONLY | O_DIRECTORY);
    if (!topFd.valid())
        return std::nullopt;
    const std::string uid = std::to_string(::geteuid());
    // The administrator's shared Trash counts only as a sticky real folder.
    FileDescriptor shared = openAt(topFd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (shared.valid()) {
        if (auto seen = status(shared.get()); seen && S_ISDIR(seen->st_mode) && (seen->st_mode & S_ISVTX)) {
            if (auto trash = withItsFolders(ownFolderAt(shared.get(), uid), (fs::path(top) / ".Trash" / uid).string(), top))
                return trash;
        }
    }
    return withItsFolders(ownFolderAt(topFd.get(), ".Trash-" + uid), (fs::path(top) / (".Trash-" + uid)).string(), top);
}

// The record's Path: URL-escaped bytes, "/" kept.
std::string escaped(const std::string& path)
{
    std::string text;
    for (unsigned char byte : path) {
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (plain || (byte != 0 && std::strchr("-._~/", byte)))
            text += static_cast<char>(byte);
        else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", byte);
            text += code;
        }
    }
    return text;
}

std::string recordText(const TrashFolder& trash, const std::string& originalPath)
{
    std::string recorded = originalPath;
    if (!trash.topFolder.empty()) {
        const auto relative = fs::path(originalPath).lexically_relative(trash.topFolder).string();
        if (!relative.empty() && !relative.starts_with(".."))
            recorded = relative;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + escaped(recorded) + "\nDeletionDate=" + date + "\n";
}

constexpr std::string_view recordSuffix = ".trashinfo";
// The longest name the Trash keeps an item under: its record's name, the
// name with ".trashinfo" added, must fit in a folder entry too.
constexpr std::size_t longestName = NAME_MAX - recordSuffix.size();

// The name the Trash keeps the item under: the original's own, else with a
// number before its extension ("photo.2.jpg"), past a thousand taken numbers
// a random tag. A name too long for its record loses the end of its stem,
// never its extension or the number.
std::string candidateName(const std::string& name, int attempt)
{
    std::string number;
    if (attempt > 1000)
        number = "." + makeUUIDString().substr(0, 8);
    else if (attempt > 1)
        number = "." + std::to_string(attempt);
    return nameWithTag(name, number, longestName);
}

// A rename into the folder `to` that never replaces; a file system without
// the flag gets the check and the rename apart, which the exclusive record
// makes safe enough.
bool moveWithoutReplacing(const std::string& from, int to, const std::string& name)
{
    if (::renameat2(AT_FDCWD, from.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    if (statusAt(to, name, AT_SYMLINK_NOFOLLOW)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(AT_FDCWD, from.c_str(), to, name.c_str()) == 0;
}

class SystemTrash final : public Trash {
public:
    TrashMove moveToTrash(const std::string& path, const std::string& originalPath) override
    {
        auto item = status(path, false);
        if (!item)
            return {failure(errno, "Unable to trash file " + path), {}, {}};
        errno = 0;
        std::string volumeTop;
        auto trash = trashFolderFor(path, item->st_dev, volumeTop);
        if (!trash) {
            const int code = errno ? errno : EIO;
            TrashMove refused{failure(code, "Unable to find or create trash directory for " + path), {}, {}};
            if (!volumeTop.empty() && (code == EACCES || code == EPERM))
                refused.sharedTrash = (fs::path(volumeTop) / ".Trash").string();
            return refused;
        }

        const std::string name = fs::path(originalPath).filename().string();
        const std::string record = recordText(*trash, originalPath);
        for (int attempt = 1;; ++attempt) {
            const std::string chosen = candidateName(name.empty() ? "item" : name, attempt);
            const std::string info = chosen + std::string(recordSuffix);
            // The record is made first and exclusively: it reserves the name.
            FileDescriptor fd =
                openAt(trash->info.get(), info, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (!fd.valid()) {
                if (errno == EEXIST && attempt <= 1000)
                    continue;
                return {failure(errno, "Unable to create trashing info file for " + path), {}, {}};
            }
            const bool written = writeAll(fd.get(), record);
            const int writeError = errno;
            fd = FileDescriptor();
            if (!written) {
                ::unlinkat(trash->info.get(), info.c_str(), 0);
                return {failure(writeError, "Unable to create trashing info file for " + path), {}, {}};
            }
            if (moveWithoutReplacing(path, trash->files.get(), chosen))
                return {FileResult{}, trash->path + "/files/" + chosen, {}};
            const int moveError = errno;
            ::unlinkat(trash->info.get(), info.c_str(), 0);
            if (moveError == EEXIST && attempt <= 1000)
                continue;
            return {failure(moveError, "Unable to trash file " + path), {}, {}};
        }
    }
};

}  // namespace

Trash& Trash::system()
{
    static SystemTrash trash;
    return trash;
}

}  // namespace geminor::platform
