/*
 * Performs single-item file operations with the user's own rights first and repeats a failed one
 * through the privileged helper when the caller permits it and the helper is available. Reads
 * return the direct answer or convert the helper's reply to the same type, and their failures stay
 * silent. Most changes pass through withFallback, which picks the outcome and logs a helper
 * failure. Changes to a file's metadata first pass through onRegularFile, which pins the file with
 * a descriptor so that the change cannot land on something else under that name. The helper
 * time-outs are shared by all threads and read afresh for each helper call.
 */
#include "foundation/FileOperations.h"

#include "foundation/FileOperations+Helper.h"
#include "foundation/LogManager.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/SafePath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::FileOperations {

namespace {

using platform::FileResult;
namespace FileManager = platform::FileManager;

// The result of a POSIX call as a FileResult whose text is strerror alone.
FileResult posixResult(int result)
{
    // Must directly follow the failing call, since it reads errno; zero is success and any other
    // value a failure.
    if (result == 0)
        return FileResult{};
    // Copied first because strerror may itself change errno.
    int code = errno;
    return FileResult{code, std::strerror(code)};
}

// The common fallback: a direct success returns at once; a direct failure
// returns its own text unless the helper may be asked; a helper failure is
// logged with `logText(message)`.
template <class HelperCall, class LogText>
Outcome withFallback(const FileResult& direct, bool privileged, HelperCall&& helperCall, LogText&& logText)
{
    // `direct` is an evaluated result, so the direct attempt has already run by the time this
    // function is entered; `helperCall` is a callable precisely so that nothing reaches the helper
    // before the two checks below.
    if (direct)
        return Outcome{true, ""};
    if (!helper::mayAsk(privileged))
        return Outcome{false, direct.description};
    // From here on the direct error text is dropped: the caller gets the message of the last
    // attempt made, which is the helper's.
    auto answer = helper::outcome(helperCall());
    if (answer.success)
        return answer;
    LogManager::error(logText(answer.message));
    return answer;
}

// Runs `change` with a name that reaches the regular file at `path` itself:
// the entry is opened without following a final link, and a link, folder or
// device found there is refused (EPERM). Metadata is only ever restored onto
// a file the cleanup just made; with the helper's or root's rights, following
// a link planted at that name would change any file. Without /proc there is
// no such name: the file is opened again by its path, for reading, and must
// be the one found; `change` then gets its descriptor and an empty name.
template <class Change>
FileResult onRegularFile(const std::string& path, Change&& change)
{
    // O_PATH needs no read permission on the file itself and does not open a device or FIFO for
    // I/O, so the type can be checked before anything is touched. With O_NOFOLLOW it yields the
    // link itself, which the S_ISREG test then refuses.
    platform::FileDescriptor entry = platform::openFile(path, O_PATH | O_NOFOLLOW);
    if (!entry.valid())
        return posixResult(-1);
    auto info = platform::status(entry.get());
    if (!info)
        return posixResult(-1);
    if (!S_ISREG(info->st_mode)) {
        errno = EPERM;
        return posixResult(-1);
    }
    // The name leads through the open descriptor, so it is valid only while `entry` lives, that
    // is, during `change`. Replacing the entry at `path` in the meantime does not redirect it.
    if (platform::SafePath::descriptorPathsAvailable())
        return change(entry.get(), platform::SafePath::descriptorPath(entry.get()));
    // The name may have been replaced since the first open: O_NONBLOCK keeps a FIFO from blocking
    // the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    platform::FileDescriptor file = platform::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file.valid()) {
        const int code = errno;
        return FileResult{code, std::string(std::strerror(code)) + " (/proc is not mounted, and the file cannot be "
                                                                   "opened for reading instead)"};
    }
    auto reopened = platform::status(file.get());
    // Device and inode together identify the file. The comparison is reliable because `entry` is
    // still open, so its inode number cannot be freed and given to a new file.
    if (!reopened || reopened->st_dev != info->st_dev || reopened->st_ino != info->st_ino) {
        errno = EPERM;
        return posixResult(-1);
    }
    return change(file.get(), std::string());
}

// Mode text for log lines, without a leading zero: 420 gives "644". The largest 16-bit value,
// 65535, gives "177777", which fits the buffer with its terminator.
std::string octal(std::uint16_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// Atomic because the setter may run while operations on other threads read them. Each value is
// exchanged on its own; the three do not form one snapshot.
std::atomic<double> singleItemTimeout{XPCService::singleItemTimeout};
std::atomic<double> sampledHashTimeout{XPCService::contentHashTimeout};
std::atomic<double> subtreeTimeout{XPCService::subtreeTimeout};

}  // namespace

HelperTimeouts helperTimeouts()
{
    return HelperTimeouts{singleItemTimeout.load(), sampledHashTimeout.load(), subtreeTimeout.load()};
}

void setHelperTimeouts(const HelperTimeouts& timeouts)
{
    singleItemTimeout.store(timeouts.singleItem);
    sampledHashTimeout.store(timeouts.sampledHash);
    subtreeTimeout.store(timeouts.subtree);
}

// ---- Reading -----------------------------------------------------------------------------------------------

std::optional<StatInfo> stat(const std::string& path, bool privileged)
{
    // The result does not tell which route supplied it: both carry the modification time as a
    // number that is wrapped in a Date here.
    if (auto direct = FileServices::stat(path)) {
        return StatInfo{direct->fileSize, direct->deviceID, platform::Date(direct->modDateEpoch),
                        direct->mode,     direct->uid,      direct->gid};
    }
    if (!helper::mayAsk(privileged))
        return std::nullopt;
    auto reply = helper::successfulReply(XPCService::getStatInfo(path, helperTimeouts().singleItem));
    if (!reply)
        return std::nullopt;
    return StatInfo{reply->fileSize, reply->deviceID, platform::Date(reply->modificationTime),
                    reply->mode,     reply->uid,      reply->gid};
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path, bool privileged)
{
    std::vector<std::string> names;
    if (FileManager::contentsOfDirectory(path, names))
        return names;
    if (!helper::mayAsk(privileged))
        return std::nullopt;
    auto reply = helper::successfulReply(XPCService::listDirectoryContents(path, helperTimeouts().singleItem));
    if (!reply)
        return std::nullopt;
    // The explicit move is needed because a member of `reply` is not moved implicitly on return;
    // without it the list would be copied.
    return std::move(reply->names);
}

std::optional<FileServices::VolumeInfo> volumeInfo(const std::string& path, bool privileged)
{
    if (auto direct = FileServices::volumeInfo(path))
        return direct;
    if (!helper::mayAsk(privileged))
        return std::nullopt;
    auto reply = helper::successfulReply(XPCService::getVolumeInfo(path, helperTimeouts().singleItem));
    if (!reply)
        return std::nullopt;
    FileServices::VolumeInfo info;
    info.supportsClones = reply->isAPFS;  // the protocol keeps its first name for it
    info.volumeName = reply->volumeName;
    info.volumePath = reply->volumePath;
    info.isReadOnly = reply->isReadOnly;
    return info;
}

std::pair<bool, std::optional<std::string>> canClone(const std::string& path, bool privileged)
{
    auto direct = FileServices::clonePrecondition(path);
    // A positive direct verdict is final; only a negative one is worth a second look, and only
    // with `privileged` set.
    if (!privileged || direct.first)
        return direct;
    if (!isHelperAvailable.load())
        return direct;
    // The direct check may have failed only because the user cannot see the
    // path; the volume as the helper sees it decides.
    return FileServices::cloneVerdict(volumeInfo(FileServices::cloneCheckPath(path), true));
}

bool supportsClones(const std::string& path)
{
    auto volume = FileServices::volumeInfo(path);
    // Direct check only, without the helper: a volume that cannot be read counts as one without
    // clone support.
    return volume && volume->supportsClones;
}

std::map<std::string, std::vector<std::uint8_t>> readExtendedAttributes(const std::string& path)
{
    std::map<std::string, std::vector<std::uint8_t>> attributes;
    for (const auto& name : platform::ExtendedAttributes::names(path)) {
        auto value = platform::ExtendedAttributes::value(path, name);
        // Attributes with an unreadable or empty value are left out, so a file that has only empty
        // ones looks like a file with none.
        if (value && !value->empty())
            attributes.emplace(name, std::move(*value));
    }
    return attributes;
}

std::map<std::string, std::vector<std::uint8_t>> extendedAttributes(const std::string& path, bool privileged)
{
    auto direct = readExtendedAttributes(path);
    // An empty map does not show whether the file has no attributes or could not be read, so the
    // helper is asked in both cases. A partial direct result is kept as it is.
    if (!direct.empty() || !helper::mayAsk(privileged))
        return direct;
    auto reply = helper::successfulReply(XPCService::getExtendedAttributes(path, helperTimeouts().singleItem));
    if (!reply || reply->attributes.empty())
        return direct;
    return std::move(reply->attributes);
}

// ---- Changing ----------------------------------------------------------------------------------------------

Outcome rename(const std::string& source, const std::string& destination, bool privileged)
{
    return withFallback(
        FileManager::moveItem(source, destination), privileged,
        [&] { return XPCService::renameFile(source, destination, helperTimeouts().singleItem); },
        [&](const std::string& message) {
            return "Helper rename also failed: " + source + " → " + destination + ": " + message;
        });
}

Outcome deleteItem(const std::string& path, bool privileged)
{
    return withFallback(
        FileManager::removeItem(path), privileged, [&] { return XPCService::deleteFile(path, helperTimeouts().singleItem); },
        [&](const std::string& message) { return "Helper delete also failed: " + path + ": " + message; });
}

Outcome createDirectory(const std::string& path, bool privileged)
{
    return withFallback(
        FileManager::createDirectory(path), privileged, [&] { return XPCService::createDirectory(path, helperTimeouts().singleItem); },
        [&](const std::string& message) { return "Helper createDirectory also failed: " + path + ": " + message; });
}

Outcome clone(const std::string& source, const std::string& destination, bool privileged)
{
    auto direct = FileManager::cloneFile(source, destination);
    // Only a refusal for lack of rights is worth the helper's time; no space,
    // another file system or no clone support would fail for root as well.
    bool refused = direct.code == EACCES || direct.code == EPERM;
    // Folding `refused` into the privilege flag makes withFallback return the direct error for
    // other codes: ENOSPC comes back with its own text and no helper call, while EACCES goes on to
    // the helper.
    return withFallback(
        direct, privileged && refused, [&] { return XPCService::cloneFile(source, destination, helperTimeouts().singleItem); },
        [&](const std::string& message) {
            return "Helper clone also failed: " + source + " → " + destination + ": " + message;
        });
}

Outcome setOwnership(std::uint32_t uid, std::uint32_t gid, const std::string& path, bool privileged)
{
    // Works on the descriptor itself: AT_EMPTY_PATH with an empty name changes the file behind
    // `fd`, even an O_PATH one, so the name from onRegularFile is not needed here.
    return withFallback(
        onRegularFile(path,
                      [&](int fd, const std::string&) {
                          return posixResult(::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
                      }),
        privileged, [&] { return XPCService::setOwnership(path, uid, gid, helperTimeouts().singleItem); },
        [&](const std::string& message) {
            return "Helper setOwnership also failed: " + path + " " + std::to_string(uid) + ":" +
                   std::to_string(gid) + ": " + message;
        });
}

Outcome setPermissions(std::uint16_t mode, const std::string& path, bool privileged)
{
    // fchmod fails with EBADF on an O_PATH descriptor, hence chmod through the descriptor's name.
    // An empty name means that `fd` is the readable one from the second open, where fchmod works.
    return withFallback(
        onRegularFile(path,
                      [&](int fd, const std::string& reached) {
                          return posixResult(reached.empty() ? ::fchmod(fd, mode) : ::chmod(reached.c_str(), mode));
                      }),
        privileged, [&] { return XPCService::setPermissions(path, mode, helperTimeouts().singleItem); },
        [&](const std::string& message) {
            return "Helper setPermissions also failed: " + path + " " + octal(mode) + ": " + message;
        });
}

// Best effort: the outcome is dropped, so callers cannot learn whether the date was set, and a
// failed helper attempt shows only in the log.
void setModificationDate(platform::Date date, const std::string& path, bool privileged)
{
    withFallback(
        onRegularFile(path,
                      [&](int fd, const std::string& reached) {
                          return reached.empty() ? FileManager::setModificationDate(fd, path, date)
                                                 : FileManager::setModificationDate(reached, date);
                      }),
        privileged,
        [&] { return XPCService::setFileAttributes(path, {{"modificationDate", date}}, helperTimeouts().singleItem); },
        [&](const std::string& message) { return "Helper setModificationDate also failed: " + path + ": " + message; });
}

AttributeWriteResult setExtendedAttributes(const std::map<std::string, std::vector<std::uint8_t>>& attributes,
                                           const std::string& path, bool privileged)
{
    AttributeWriteResult result;
    // One attribute that fails does not stop the others; its name is collected instead. The
    // returned FileResult is ignored, since the counts below tell what happened.
    onRegularFile(path, [&](int fd, const std::string& reached) {
        for (const auto& [name, value] : attributes) {
            const int failed = reached.empty() ? platform::ExtendedAttributes::set(fd, name, value)
                                               : platform::ExtendedAttributes::set(reached, name, value);
            if (failed == 0)
                ++result.applied;
            else
                result.failed.push_back(name);
        }
        return FileResult{};
    });
    // Nothing counted means that the callback never ran, because the file could not be opened or
    // was refused, or that there was nothing to set. In the first case every name is marked as
    // failed so that the helper is tried; an empty map leaves the list empty and returns at once.
    if (result.applied + static_cast<std::int64_t>(result.failed.size()) == 0)
        for (const auto& entry : attributes)
            result.failed.push_back(entry.first);
    if (result.failed.empty() || !helper::mayAsk(privileged))
        return result;
    // The helper gets the whole map, not just the failed names, so its success covers everything.
    // With three attributes and one direct failure, success reports 3 applied and none failed; a
    // helper failure keeps the direct tally of 2 and 1.
    auto answer = helper::outcome(XPCService::setExtendedAttributes(path, attributes, helperTimeouts().singleItem));
    if (answer.success)
        return AttributeWriteResult{static_cast<std::int64_t>(attributes.size()), {}};
    LogManager::error("Helper setExtendedAttributes also failed: " + path + ": " + answer.message);
    return result;
}

// `linkPath` is the entry to be made and `destination` what it points to, the reverse of the
// source-then-destination order in rename and clone.
Outcome createSymbolicLink(const std::string& linkPath, const std::string& destination, bool privileged)
{
    return withFallback(
        FileManager::createSymbolicLink(linkPath, destination), privileged,
        [&] { return XPCService::createSymbolicLink(linkPath, destination, helperTimeouts().singleItem); },
        [&](const std::string& message) {
            return "Helper symlink also failed: " + linkPath + " → " + destination + ": " + message;
        });
}

}  // namespace geminor::FileOperations
