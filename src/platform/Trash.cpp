#include "platform/Trash.h"

#include "platform/FileIO.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::platform {

namespace {

namespace fs = std::filesystem;

// A Trash folder with its files and info folders: `topFolder` is the volume's
// top folder for a volume's Trash (its records name paths relative to it),
// empty for the home's.
struct TrashFolder {
    std::string path;
    std::string topFolder;
};

FileResult failure(int code, const std::string& what)
{
    return FileResult{code, what + ": " + std::strerror(code)};
}

// A folder of ours, made with 0700 when missing: a link or someone else's
// folder there is refused, so nothing is trashed where another user reads it.
bool ownFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    auto seen = status(path, false);
    if (!seen)
        return false;
    if (!S_ISDIR(seen->st_mode) || seen->st_uid != ::geteuid()) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool usable(const std::string& trash)
{
    return ownFolder(trash) && ownFolder(trash + "/files") && ownFolder(trash + "/info");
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

std::optional<TrashFolder> trashFolderFor(const std::string& path, dev_t device, int& error)
{
    const fs::path home = SystemLocations::homeTrash();
    if (deviceOf(home) == device) {
        std::error_code ignored;
        fs::create_directories(home.parent_path(), ignored);
        if (usable(home.string()))
            return TrashFolder{home.string(), {}};
        error = errno;
        return std::nullopt;
    }
    auto folder = realPath(fs::path(path).parent_path().string());
    if (!folder) {
        error = errno;
        return std::nullopt;
    }
    const std::string top = topFolderOf(*folder, device);
    const std::string uid = std::to_string(::geteuid());
    // The administrator's shared Trash counts only as a sticky real folder.
    const std::string shared = (fs::path(top) / ".Trash").string();
    if (auto seen = status(shared, false); seen && S_ISDIR(seen->st_mode) && (seen->st_mode & S_ISVTX)) {
        const std::string own = shared + "/" + uid;
        if (usable(own))
            return TrashFolder{own, top};
    }
    const std::string own = (fs::path(top) / (".Trash-" + uid)).string();
    if (usable(own))
        return TrashFolder{own, top};
    error = errno;
    return std::nullopt;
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

// The name the Trash keeps the item under: the original's own, else with a
// number before its extension ("photo.2.jpg").
std::string candidateName(const std::string& name, int attempt)
{
    if (attempt == 1)
        return name;
    if (attempt > 1000)
        return name + "." + makeUUIDString().substr(0, 8);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "." + std::to_string(attempt);
    return name.substr(0, dot) + "." + std::to_string(attempt) + name.substr(dot);
}

// A rename that never replaces; a file system without the flag gets the
// check and the rename apart, which the exclusive record makes safe enough.
bool moveWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    if (status(to, false)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

class SystemTrash final : public Trash {
public:
    TrashMove moveToTrash(const std::string& path, const std::string& originalPath) override
    {
        auto item = status(path, false);
        if (!item)
            return {failure(errno, "Unable to trash file " + path), {}};
        int error = 0;
        auto trash = trashFolderFor(path, item->st_dev, error);
        if (!trash)
            return {failure(error ? error : EIO, "Unable to find or create trash directory for " + path), {}};

        const std::string name = fs::path(originalPath).filename().string();
        const std::string record = recordText(*trash, originalPath);
        for (int attempt = 1;; ++attempt) {
            const std::string chosen = candidateName(name.empty() ? "item" : name, attempt);
            const std::string info = trash->path + "/info/" + chosen + ".trashinfo";
            const std::string destination = trash->path + "/files/" + chosen;
            // The record is made first and exclusively: it reserves the name.
            int fd = retryOnInterrupt([&] { return ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
            if (fd < 0) {
                if (errno == EEXIST && attempt <= 1000)
                    continue;
                return {failure(errno, "Unable to create trashing info file for " + path), {}};
            }
            const bool written = writeAll(fd, record);
            const int writeError = errno;
            ::close(fd);
            if (!written) {
                ::unlink(info.c_str());
                return {failure(writeError, "Unable to create trashing info file for " + path), {}};
            }
            if (moveWithoutReplacing(path, destination))
                return {FileResult{}, destination};
            const int moveError = errno;
            ::unlink(info.c_str());
            if (moveError == EEXIST && attempt <= 1000)
                continue;
            return {failure(moveError, "Unable to trash file " + path), {}};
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
