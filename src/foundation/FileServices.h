#pragma once

// File-system services shared by the application and the privileged helper
// (library geminor_fileservices, which both link): parallel enumeration of a
// folder tree, content hashes, file status and volume information. The
// helper's enumeration has no progress reports, cannot be cancelled and takes
// its worker count from the helper's own defaults.
//
// Every operation is stateless, callable from any thread, never throws and
// never logs: failures answer none (or land in the enumeration's unreadable
// list) and the caller decides what to log.

#include "platform/Date.h"
#include "platform/DigestValue.h"
#include "platform/FileDescriptor.h"
#include "platform/FileRecord.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace geminor {

class FileServices {
public:
    FileServices() = delete;

    // ---- Enumeration ------------------------------------------------------

    // One non-directory entry found below the root: its path is absolute,
    // under the resolved root; a link is a record of kind symbolicLink.
    using EnumeratedFile = platform::FileRecord;

    // One progress snapshot of a running enumeration.
    struct EnumerationProgress {
        std::int64_t filesFound = 0;
        std::int64_t directoriesListed = 0;   // finished, listed or not
        std::int64_t directoriesQueued = 0;   // waiting or running
        std::optional<std::string> oldestInFlightPath;
        double oldestInFlightSeconds = 0.0;   // 0 when no listing runs
        // What the walk's findings take in memory: the files' records, as
        // the walk's lists have room for them and once more to join them,
        // their paths, and the folders waiting to be listed or unreadable.
        std::int64_t bytesHeld = 0;
    };

    // Files in the order the directory tasks recorded them, which depends on
    // the workers' timing: callers must not rely on it.
    struct EnumerationResult {
        std::vector<EnumeratedFile> files;
        std::vector<std::string> unreadableDirectories;
        // Entries found but not listed because they are smaller than the
        // caller's minimum size (never links).
        std::int64_t filesBelowMinimum = 0;
        // The errno (EMFILE, ENFILE, ENOMEM) of a folder or entry that could
        // not be opened or examined for want of descriptors or memory, which
        // ends the walk: the lists are then empty. 0 otherwise.
        int shortage = 0;
    };

    using CancellationTest = std::function<bool()>;
    using ProgressCallback = std::function<void(const EnumerationProgress&)>;

    // Lists every non-directory entry below `root` on `workerCount` threads
    // (the calling thread is one of them) and blocks until the walk is over.
    // The root is resolved (realpath); excluded paths are compared, with a
    // trailing "/", against folders under the resolved root. Hidden entries
    // (names beginning with "."), excluded folders, folders named
    // "Geminor-Trash", package folders and a volume's own lost+found (see
    // isVolumeLostAndFound) are skipped; links are reported,
    // never followed. Folders that cannot be listed (the root included) go to
    // `unreadableDirectories`.
    //
    // `isCancelled` (may be empty) is asked from any worker thread before and
    // after each folder and once at the end; when it answers true at the end
    // both lists are empty. `progress` (may be empty) is called every
    // `progressInterval` seconds from the enumeration's own progress thread,
    // first after one interval, never after this call has returned; its file
    // count includes the files below the minimum.
    //
    // Entries other than links that are smaller than `minimumFileSize` are
    // only counted (`filesBelowMinimum`): a scan that skips them anyway
    // never pays for their records.
    //
    // A walk holds few descriptors whatever the tree's depth and width: its
    // root, at most 32 folders whose subfolders wait, and for each worker the
    // folder it lists or at most 17 while it reaches a folder again.
    static EnumerationResult enumerateFiles(const std::string& root,
                                            const std::vector<std::string>& excludedPaths,
                                            std::int64_t workerCount,
                                            const CancellationTest& isCancelled,
                                            const ProgressCallback& progress = nullptr,
                                            double progressInterval = 0.5,
                                            std::uint64_t minimumFileSize = 0);

    // The helper's enumeration: the same walk, never cancelled, without
    // progress, on enumerationWorkerCount(helperDefaultsFile) workers. With
    // `openedRoot` (a folder open for reading, which stays the caller's) the
    // walk starts from that folder, named `root` as given, instead of
    // resolving and opening `root` itself.
    static EnumerationResult enumerateFilesForHelper(const std::string& root,
                                                     const std::vector<std::string>& excludedPaths,
                                                     const std::filesystem::path& helperDefaultsFile,
                                                     int openedRoot = -1);

    // The integer "enumerationWorkers" of the helper's own defaults file
    // (read anew on every call); 2 when it is missing or below 1.
    static std::int64_t enumerationWorkerCount(const std::filesystem::path& helperDefaultsFile);

    // Lower-case extensions of package folders that enumeration never enters
    // (28 names; the settings window lists them).
    static const std::set<std::string, std::less<>>& packageExtensions();
    // Lower-case extensions of library packages ("photoslibrary",
    // "musiclibrary"): entered, but their files are protected from cleanup.
    static const std::set<std::string, std::less<>>& libraryPackageExtensions();

    // Whether a component of `path` has a library-package extension (letter
    // case ignored). Pure.
    static bool isPathInProtectedContainer(std::string_view path);

    // Whether the folder `name` of the folder open as `folder`, or the folder
    // at `path`, is the lost+found that an ext2/3/4 file system keeps at its
    // top for fsck: root's, closed to everyone else, never a user's files.
    // Scans pass over it as over the trash folders; a folder of that name
    // anywhere but directly in a mounted file system's top folder is the
    // user's own. Costs a status call or two only when the name matches.
    static bool isVolumeLostAndFound(int folder, std::string_view name);
    static bool isVolumeLostAndFound(const std::string& path);

    // ---- Content hashes ---------------------------------------------------
    // Head, tail and sampled hashes are the MD5 of the bytes read followed by
    // the caller's size as 8 little-endian bytes; full hashes are the plain
    // digest of the whole file.

    // A read-only descriptor, closed (errors ignored) when the handle goes.
    using ReadHandle = platform::FileDescriptor;

    // A handle on `path` (links followed) when it is a regular file that can
    // be opened for reading; none for folders, devices, fifos, sockets and
    // missing paths. Devices and fifos are never opened.
    static std::optional<ReadHandle> openRegularFileForReading(const std::string& path);

    // `sampleCount` samples of min(fileSize / 20, 64 KiB) bytes (1 byte below
    // 20 bytes) spread over 10 %..90 % of the file, placed by `fileSize` as
    // given. None when sampleCount < 1, the file cannot be opened, or a sample
    // reads nothing while fileSize is not 0.
    static std::optional<platform::DigestValue> generateContentHash(const std::string& path, std::uint64_t fileSize,
                                                          std::int64_t sampleCount);
    // The digests of the whole file, read in 1 MiB chunks.
    static std::optional<platform::DigestValue> calculateFullMD5(const std::string& path);
    static std::optional<platform::DigestValue> calculateFullSHA256(const std::string& path);
    // The same three for a regular file the caller opened for reading.
    static std::optional<platform::DigestValue> generateContentHash(int fd, std::uint64_t fileSize, std::int64_t sampleCount);
    static std::optional<platform::DigestValue> calculateFullMD5(int fd);
    static std::optional<platform::DigestValue> calculateFullSHA256(int fd);

    static std::string hexString(const std::uint8_t* bytes, std::size_t count);
    static std::string hexString(const std::vector<std::uint8_t>& bytes)
    {
        return hexString(bytes.data(), bytes.size());
    }

    // ---- Status, volumes and system locations -----------------------------

    // stat of a path, links followed.
    struct StatResult {
        std::uint64_t fileSize = 0;
        std::int32_t deviceID = 0;  // low 32 bits of the device number
        std::uint64_t inode = 0;
        double modDateEpoch = 0;    // seconds + nanoseconds / 1e9
        // The status-change time in nanoseconds since 1970: unlike the
        // modification time, no program can set it.
        std::int64_t changeTime = 0;
        std::uint16_t mode = 0;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
    };

    struct VolumeInfo {
        // The volume can hold clones of files (Btrfs, or XFS made with
        // reflink=1): the condition the clone cleanup needs.
        bool supportsClones = false;
        std::string volumeName;  // label; else "Root" for "/", else the mount point's last component
        std::string volumePath;  // mount point
        bool isReadOnly = false;
    };

    static std::optional<StatResult> stat(const std::string& path);
    static StatResult statResult(const struct ::stat& status);
    static std::optional<VolumeInfo> volumeInfo(const std::string& path);
    // The path whose volume decides whether `path` can be cloned. Linux has no
    // split system/data volume, so this is `path` itself.
    static std::string cloneCheckPath(const std::string& path);
    // (true, none) when a clone is possible at `path`, else (false, reason).
    static std::pair<bool, std::optional<std::string>> clonePrecondition(const std::string& path);
    // The volume half of that check, for a volume found another way (none: its
    // information could not be read).
    static std::pair<bool, std::optional<std::string>> cloneVerdict(const std::optional<VolumeInfo>& volume);
    // Whether a scan must never enter `path` because it belongs to the
    // operating system (see FileServices+Status.cpp for the rules).
    static bool isSystemPath(const std::string& path);
};

// MD5 of at most the first / last 64 KiB of the file followed by the size
// suffix; none for size 0 or an unreadable file.
std::optional<platform::DigestValue> headHashMD5(const std::string& path, std::uint64_t fileSize);
std::optional<platform::DigestValue> tailHashMD5(const std::string& path, std::uint64_t fileSize);

// The top-level folders of "/" that scans never enter (FileServices::isSystemPath).
std::vector<std::string> systemExcludedDirectories();

// Whether `text` contains `needle` (ASCII, given in lower case), comparing each
// byte of the text with its 0x20 bit set. An empty needle is always contained.
bool containsASCIICaseInsensitive(std::string_view text, std::string_view needle);

}  // namespace geminor
