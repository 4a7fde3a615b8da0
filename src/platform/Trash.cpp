#include "platform/Trash.h"

#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/file.h>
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

// Every record this program writes is made read-only: no other program
// makes one so, and a file system without permissions keeps it as the
// file's read-only attribute, so the mark is there from the moment the
// record has a name. The record of an item in the Trash is never rewritten.
constexpr mode_t recordMode = 0400;

bool markedAsOurs(const struct stat& record)
{
    return S_ISREG(record.st_mode) && record.st_uid == ::geteuid() && (record.st_mode & S_IWUSR) == 0;
}

// Whether the open record `fd` is still the one named `name` in the info
// folder: a record is removed only by whoever holds its lock, so a record
// this process holds and still finds under its name is its own.
bool stillNamed(int info, const std::string& name, int fd)
{
    const auto held = status(fd);
    const auto named = statusAt(info, name, AT_SYMLINK_NOFOLLOW);
    return held && named && held->st_nlink > 0 && held->st_dev == named->st_dev && held->st_ino == named->st_ino;
}

// Removes the record `name` (with its suffix) that this process holds open
// as `fd`, only while it is still the one under that name.
void removeOwnRecord(int info, const std::string& name, int fd)
{
    if (stillNamed(info, name, fd))
        ::unlinkat(info, name.c_str(), 0);
}

// Removes the record for `name` in the info folder when a move of ours left
// it without its item: nobody holds its lock (a record being written or
// waiting for its move is always locked by its writer), no item of its name
// is in the files folder once the lock is ours (an item moved in just before
// leaves it to its item), and it is marked as ours, or, when
// `sameItemText` is given, it names the same item as that text (a record of
// an earlier version of this program, which did not mark its records).
// Such a record was never used: its process was killed, or the power cut
// before its item moved (then it may be empty).
bool removeLeftRecord(const TrashFolder& trash, const std::string& name, const std::string* sameItemText)
{
    const std::string info = name + std::string(recordSuffix);
    FileDescriptor fd = openAt(trash.info.get(), info, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    const auto seen = status(fd.get());
    if (!seen || !S_ISREG(seen->st_mode) || !stillNamed(trash.info.get(), info, fd.get()))
        return false;
    if (statusAt(trash.files.get(), name, AT_SYMLINK_NOFOLLOW) || errno != ENOENT)
        return false;
    if (!markedAsOurs(*seen)) {
        if (!sameItemText)
            return false;
        const auto pathPart = [](const std::string& record) { return record.substr(0, record.find("\nDeletionDate=")); };
        const auto kept = readWhole(fd.get(), 4 * sameItemText->size() + 4096);
        if (!kept || pathPart(*kept) != pathPart(*sameItemText))
            return false;
    }
    return ::unlinkat(trash.info.get(), info.c_str(), 0) == 0;
}

// Removes every record in the Trash's info folder that a move of ours left
// without its item (see removeLeftRecord), as marked as ours.
void removeLeftRecords(const TrashFolder& trash)
{
    const int listed = ::dup(trash.info.get());
    if (listed < 0)
        return;
    DIR* folder = ::fdopendir(listed);
    if (!folder) {
        ::close(listed);
        return;
    }
    std::vector<std::string> left;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view info(entry->d_name);
        if (info.size() <= recordSuffix.size() || !info.ends_with(recordSuffix))
            continue;
        const std::string name(info.substr(0, info.size() - recordSuffix.size()));
        if (statusAt(trash.files.get(), name, AT_SYMLINK_NOFOLLOW) || errno != ENOENT)
            continue;
        if (auto record = statusAt(trash.info.get(), entry->d_name, AT_SYMLINK_NOFOLLOW); record && markedAsOurs(*record))
            left.push_back(name);
    }
    ::closedir(folder);
    for (const auto& name : left)
        removeLeftRecord(trash, name, nullptr);
}

// Creates the record `text` of an item to be kept under a name for `name`
// in the Trash, exclusively (the record reserves the name) and locked until
// the descriptor closes; a record a killed move of ours left without its
// item is removed and its name taken. Tries the candidate names from
// `attempt` on, skipping those whose record exists and, when `freeInFiles`,
// those the files folder holds; `chosen` gets the name. An invalid
// descriptor (errno set) when no name is to be had.
FileDescriptor createRecord(const TrashFolder& trash, const std::string& name, const std::string& text, int& attempt,
                            std::string& chosen, bool freeInFiles)
{
    for (int again = 0;; again = 0, ++attempt) {
        chosen = candidateName(name.empty() ? "item" : name, attempt);
        if (freeInFiles && statusAt(trash.files.get(), chosen, AT_SYMLINK_NOFOLLOW)) {
            if (attempt <= 1000)
                continue;
            errno = EEXIST;
            return FileDescriptor();
        }
        const std::string info = chosen + std::string(recordSuffix);
        // A name is tried again after a left record was removed from it, or
        // after another process removed the new record as left before its
        // lock was taken; a few times, in case others keep taking it.
        for (; again < 4; ++again) {
            FileDescriptor fd =
                openAt(trash.info.get(), info, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, recordMode);
            if (fd.valid()) {
                if (::flock(fd.get(), LOCK_EX) != 0) {
                    const int error = errno;
                    removeOwnRecord(trash.info.get(), info, fd.get());
                    errno = error;
                    return FileDescriptor();
                }
                if (stillNamed(trash.info.get(), info, fd.get()))
                    return fd;
                continue;
            }
            if (errno != EEXIST)
                return fd;
            if (!removeLeftRecord(trash, chosen, &text))
                break;
        }
        if (attempt > 1000) {
            errno = EEXIST;
            return FileDescriptor();
        }
    }
}

// Writes the whole file to disk; the errno of the failure, or 0.
int syncFile(int fd)
{
    return retryOnInterrupt([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// The records of items about to be trashed, written ahead and made durable
// together: one syncfs for each volume they went to.
class SystemTrashRecordsAhead final : public TrashRecordsAhead {
public:
    SystemTrashRecordsAhead(const std::vector<std::string>& originalPaths, RecordsAheadRun& run)
    {
        std::map<dev_t, std::shared_ptr<TrashFolder>> folders;
        for (const auto& originalPath : originalPaths) {
            if (records_.contains(originalPath))
                continue;
            auto item = status(originalPath, false);
            if (!item)
                continue;
            auto& folder = folders[item->st_dev];
            if (!folder) {
                std::string volumeTop;
                auto found = trashFolderFor(originalPath, item->st_dev, volumeTop);
                if (!found)
                    continue;
                folder = std::make_shared<TrashFolder>(std::move(*found));
                if (run.cleared.insert(static_cast<std::uint64_t>(item->st_dev)).second)
                    removeLeftRecords(*folder);
            }
            int attempt = 1;
            std::string chosen;
            const std::string text = recordText(*folder, originalPath);
            FileDescriptor fd =
                createRecord(*folder, fs::path(originalPath).filename().string(), text, attempt, chosen, true);
            if (!fd.valid())
                continue;
            const std::string info = chosen + std::string(recordSuffix);
            if (!writeAll(fd.get(), text)) {
                removeOwnRecord(folder->info.get(), info, fd.get());
                continue;
            }
            records_.emplace(originalPath, Record{folder, item->st_dev, chosen, std::move(fd)});
        }
        if (run.reachedStep)
            run.reachedStep("trash-records-written");
        // A volume whose records cannot be written to disk keeps none: its
        // moves make and sync their own.
        for (const auto& [device, folder] : folders) {
            if (!folder)
                continue;
            if (retryOnInterrupt([&] { return ::syncfs(folder->info.get()); }) == 0) {
                synced_.push_back(static_cast<std::uint64_t>(device));
                continue;
            }
            for (auto record = records_.begin(); record != records_.end();) {
                if (record->second.device == device) {
                    removeRecord(record->second);
                    record = records_.erase(record);
                } else {
                    ++record;
                }
            }
        }
        if (run.reachedStep)
            run.reachedStep("trash-records-synced");
    }

    ~SystemTrashRecordsAhead() override
    {
        for (const auto& [originalPath, record] : records_)
            removeRecord(record);
    }

    std::optional<TrashMove> moveToTrash(const std::string& path, const std::string& originalPath) override
    {
        auto found = records_.find(originalPath);
        if (found == records_.end())
            return std::nullopt;
        Record record = std::move(found->second);
        records_.erase(found);
        auto item = status(path, false);
        if (!item || item->st_dev != record.device) {
            removeRecord(record);
            return std::nullopt;
        }
        if (moveWithoutReplacing(path, record.folder->files.get(), record.name))
            return TrashMove{FileResult{}, record.folder->path + "/files/" + record.name, {}};
        const int moveError = errno;
        removeRecord(record);
        // A name taken since: the usual move finds another.
        if (moveError == EEXIST)
            return std::nullopt;
        return TrashMove{failure(moveError, "Unable to trash file " + path), {}, {}};
    }

private:
    struct Record {
        std::shared_ptr<TrashFolder> folder;
        dev_t device = 0;
        std::string name;
        FileDescriptor lock;  // held until the move, or the record's removal
    };

    static void removeRecord(const Record& record)
    {
        removeOwnRecord(record.folder->info.get(), record.name + std::string(recordSuffix), record.lock.get());
    }

    bool synced(std::uint64_t device) const override
    {
        return std::find(synced_.begin(), synced_.end(), device) != synced_.end();
    }

    std::map<std::string, Record> records_;
    std::vector<std::uint64_t> synced_;
};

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
            std::string chosen;
            FileDescriptor fd = createRecord(*trash, name, record, attempt, chosen, false);
            if (!fd.valid())
                return {failure(errno, "Unable to create trashing info file for " + path), {}, {}};
            const std::string info = chosen + std::string(recordSuffix);
            // The record is on disk, whole and under its name, before the
            // item moves: after a power cut the Trash still says where the
            // item came from. Its lock is held until the move is done.
            int writeError = writeAll(fd.get(), record) ? syncFile(fd.get()) : errno;
            if (writeError == 0)
                writeError = syncFile(trash->info.get());
            if (writeError != 0) {
                removeOwnRecord(trash->info.get(), info, fd.get());
                return {failure(writeError, "Unable to create trashing info file for " + path), {}, {}};
            }
            if (moveWithoutReplacing(path, trash->files.get(), chosen))
                return {FileResult{}, trash->path + "/files/" + chosen, {}};
            const int moveError = errno;
            removeOwnRecord(trash->info.get(), info, fd.get());
            if (moveError == EEXIST && attempt <= 1000)
                continue;
            return {failure(moveError, "Unable to trash file " + path), {}, {}};
        }
    }

    std::unique_ptr<TrashRecordsAhead> writeRecordsAhead(const std::vector<std::string>& originalPaths,
                                                         RecordsAheadRun& run) override
    {
        return std::make_unique<SystemTrashRecordsAhead>(originalPaths, run);
    }
};

}  // namespace

Trash& Trash::system()
{
    static SystemTrash trash;
    return trash;
}

}  // namespace geminor::platform
