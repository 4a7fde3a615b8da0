/*
 * Plans the cleanup of folders that duplicate a kept one, and removes those folders once they are
 * emptied. makeFolderCleanCheck pairs each item with the one at the same relative path in the kept
 * folder, and either refuses or returns a plan that holds a stamp for each item the scan did not
 * know. ignoredItems turns those stamps into the set of leftovers that need not hold a folder
 * back. After the cleanup, removeEmptiedFolders lists each folder again and removes it only if
 * nothing but directories and unchanged ignored items remains. Permanent deletion goes through
 * TreeDeletion, which compares stamps once more before each unlink.
 */
#include "model/FolderClean.h"

#include "cleanup/Removal.h"
#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "model/HashFile.h"
#include "platform/FileIO.h"
#include "platform/PathComponents.h"
#include "scan/database/ScanCache.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace geminor {

namespace {

// The code is passed as an argument so that errno is read at the call, before any further work can
// overwrite it. The callers that catch std::exception show the path and the system's message from
// what().
[[noreturn]] void throwError(int code, const std::string& path)
{
    throw std::system_error(code, std::generic_category(), path);
}

// A link's stored text; empty when it cannot be read.
std::string linkText(int folder, const char* name)
{
    std::string buffer(256, '\0');
    for (;;) {
        const auto length = ::readlinkat(folder, name, buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlinkat cuts a long text without an error and adds no terminator, so a result that
        // fills the buffer may be incomplete. A text of exactly 256 bytes is therefore read again
        // with room for 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Describes one item from a status taken without following links. The listing and the check before
// a deletion both come through here, so their stamps are built alike and can be compared. Setting
// a file's modified time back updates its change time, which is why both are recorded.
StampedItem stampedItem(int folder, const char* name, const struct stat& status)
{
    StampedItem entry;
    auto& stamp = entry.stamp;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    stamp.changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    stamp.changedNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    if (S_ISLNK(status.st_mode)) {
        entry.item.kind = ListedItem::Kind::symlink;
        entry.item.destination = linkText(folder, name);
    } else if (S_ISDIR(status.st_mode)) {
        entry.item.kind = ListedItem::Kind::directory;
    } else if (S_ISREG(status.st_mode)) {
        entry.item.kind = ListedItem::Kind::file;
        // The system's size is signed; a negative one would turn into a huge unsigned number.
        entry.item.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    }
    // Sockets, pipes and devices match no branch above and keep the default kind. Kind, size and
    // link text are repeated in the stamp so that it can be compared without the item.
    stamp.kind = entry.item.kind;
    stamp.size = entry.item.size;
    stamp.destination = entry.item.destination;
    return entry;
}

// Lists the folder open at `fd` (taking it over) into `listing`, entering
// subdirectories through their own descriptors.
void walk(platform::FileDescriptor fd, const std::string& path, const std::string& relative, StampedListing& listing)
{
    DIR* directory = ::fdopendir(fd.get());
    if (!directory)
        throwError(errno, path);
    // fdopendir owns the descriptor only once it has succeeded. Released earlier, it would leak on
    // failure; never released, it would be closed twice.
    fd.release();
    struct Closer {
        DIR* directory;
        ~Closer() { ::closedir(directory); }
    } closer{directory};
    const int folder = ::dirfd(directory);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls in the loop body may set it.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            if (errno != 0)
                throwError(errno, path);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string itemPath = path + "/" + entry->d_name;
        std::string itemRelative = relative.empty() ? std::string(name) : relative + "/" + entry->d_name;
        struct stat status;
        // A link is described as itself, so a link to a directory is listed as a link and not
        // entered. That also keeps link cycles from making the walk endless.
        if (!platform::statusAt(folder, entry->d_name, status, AT_SYMLINK_NOFOLLOW))
            throwError(errno, itemPath);
        auto item = stampedItem(folder, entry->d_name, status);
        const bool isDirectory = item.item.kind == ListedItem::Kind::directory;
        listing.emplace(itemRelative, std::move(item));
        if (!isDirectory)
            continue;
        // If a link or file took the directory's place after the status call, these flags make the
        // open fail and the whole listing throws, so a caller never gets a partial one. Each level
        // keeps its descriptor open during the recursion, so depth costs descriptors.
        auto child = platform::openAt(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!child.valid())
            throwError(errno, itemPath);
        walk(std::move(child), itemPath, itemRelative, listing);
    }
}

// True only for paths strictly below the folder: "/a/b/c" is in "/a/b", but "/a/bc" and "/a/b"
// itself are not. The folder must come without a final "/", or the test would look for a second
// one.
bool startsWithFolder(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string curlyQuoted(const std::string& text) { return "\u201C" + text + "\u201D"; }

FolderCleanCheck refused(std::string message) { return FolderCleanCheck{std::nullopt, std::move(message)}; }

// The scanned copy that a path of the folders names, with its set.
struct ScannedCopy {
    // Both point into the sets passed to makeFolderCleanCheck and hold only as long as those sets
    // live.
    const DuplicateGroup* group = nullptr;
    const DuplicatePath* copy = nullptr;
};

// A path alone is not enough: an ignored item that was edited or replaced since its stamp was
// taken counts as remaining again.
bool isIgnored(const std::string& path, const ItemStamp& stamp,
               const std::unordered_map<std::string, ItemStamp>& ignored)
{
    const auto found = ignored.find(path);
    return found != ignored.end() && found->second == stamp;
}

// The full paths of what `listing` of `folder` holds besides directories and
// untouched ignored items, ascending.
std::vector<std::string> remainingItems(const std::string& folder, const StampedListing& listing,
                                        const std::unordered_map<std::string, ItemStamp>& ignored)
{
    std::vector<std::string> remaining;
    for (const auto& [relative, entry] : listing) {
        // Directories do not count, so a folder that holds only empty subfolders is seen as
        // emptied.
        if (entry.item.kind == ListedItem::Kind::directory)
            continue;
        auto path = folder + "/" + relative;
        if (!isIgnored(path, entry.stamp, ignored))
            remaining.push_back(std::move(path));
    }
    std::sort(remaining.begin(), remaining.end());
    return remaining;
}

// Deleting for good may take only what was listed and verified: anything
// that appeared or changed since stays, and the directory that holds it
// with it. Works below descriptors so that no path is resolved again.
struct TreeDeletion {
    // A reference, so the listing must outlive the deletion. Failures and surprises are collected
    // in the fields below while the work goes on, and the caller judges them at the end.
    const StampedListing& listing;
    std::map<std::string, std::vector<std::string>> children;  // relative folder → entry names
    bool privileged = false;
    bool somethingAppeared = false;
    std::optional<std::string> failure;

    TreeDeletion(const StampedListing& entries, bool usePrivileged) : listing(entries), privileged(usePrivileged)
    {
        // Turns the flat listing into one list of names per folder: "a/b.txt" is stored as "b.txt"
        // under "a", and "c" under the empty key, which stands for the top folder.
        for (const auto& [relative, entry] : listing) {
            const auto slash = relative.rfind('/');
            children[slash == std::string::npos ? std::string() : relative.substr(0, slash)].push_back(
                slash == std::string::npos ? relative : relative.substr(slash + 1));
        }
    }

    void fail(const std::string& path, int code)
    {
        // Keeps the first failure only; later ones often follow from it, as when a file that
        // stayed keeps its folder from going.
        if (!failure)
            failure = path + ": " + std::generic_category().message(code);
    }

    void removeFile(int folder, const std::string& name, const std::string& path, const ItemStamp& listed)
    {
        struct stat status;
        // An item that is already gone is what was wanted, so ENOENT is no failure here or at the
        // unlink below.
        if (!platform::statusAt(folder, name.c_str(), status, AT_SYMLINK_NOFOLLOW)) {
            if (errno != ENOENT)
                fail(path, errno);
            return;
        }
        // Compares the item as it is now with the listed stamp. A difference leaves it in place
        // and marks the folder as changed rather than failed.
        if (stampedItem(folder, name.c_str(), status).stamp != listed) {
            somethingAppeared = true;
            return;
        }
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
            return;
        // Saved at once, because the privileged attempt may change errno. Only a lack of rights is
        // worth that attempt; if it fails as well, the original error is the one reported.
        const int code = errno;
        if (privileged && (code == EACCES || code == EPERM)) {
            if (auto outcome = FileOperations::deleteItem(path, true); outcome.success)
                return;
        }
        fail(path, code);
    }

    void removeDirectory(int parent, const std::string& name, const std::string& path)
    {
        // Removes a directory only when it is empty, so the system itself catches an entry that
        // arrived after the listing. POSIX allows either ENOTEMPTY or EEXIST for that case.
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return;
        if (errno == ENOTEMPTY || errno == EEXIST)
            somethingAppeared = true;
        else
            fail(path, errno);
    }

    // Files of the folder first, then its subdirectories, each emptied before it goes.
    void empty(int folder, const std::string& path, const std::string& relative)
    {
        // A folder without listed entries has no key here. There is nothing to take from it, and
        // the caller still tries to remove it.
        const auto names = children.find(relative);
        if (names == children.end())
            return;
        for (const auto& name : names->second) {
            const auto& entry = listing.at(relative.empty() ? name : relative + "/" + name);
            if (entry.item.kind != ListedItem::Kind::directory)
                removeFile(folder, name, path + "/" + name, entry.stamp);
        }
        for (const auto& name : names->second) {
            const auto childRelative = relative.empty() ? name : relative + "/" + name;
            const auto& entry = listing.at(childRelative);
            if (entry.item.kind != ListedItem::Kind::directory)
                continue;
            const auto childPath = path + "/" + name;
            auto child = platform::openAt(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!child.valid()) {
                if (errno == ENOTDIR || errno == ELOOP)
                    somethingAppeared = true;  // replaced by a file or a link
                else if (errno != ENOENT)
                    fail(childPath, errno);
                continue;
            }
            const auto status = platform::status(child.get());
            // The name may now lead to another directory, which the inode reveals. Times are left
            // out of this test because they move whenever an entry is added or removed; new
            // entries inside are simply not in the listing and stay.
            if (!status || static_cast<std::uint64_t>(status->st_ino) != entry.stamp.inode) {
                somethingAppeared = true;
                continue;
            }
            empty(child.get(), childPath, childRelative);
            removeDirectory(folder, name, childPath);
        }
    }
};

// Also reports folders left because of a cancellation or a failed listing, so the reason text is
// what tells these cases apart.
CleanupFileResult leftInPlace(const std::string& folder, const std::string& kept, std::string reason)
{
    return CleanupFileResult::make(folder, kept, CleanupAction::skippedFolderNotEmpty, false, std::move(reason), 0);
}

// Deletes `folder` for good, taking only the entries of `listing`.
CleanupFileResult deleteListedFolder(const std::string& folder, const std::string& kept,
                                     const StampedListing& listing, const EmptiedFolderRemoval& removal,
                                     bool privileged)
{
    TreeDeletion deletion(listing, privileged);
    auto top = platform::openFile(folder, O_RDONLY | O_DIRECTORY);
    if (!top.valid())
        return CleanupFileResult::make(folder, kept, CleanupAction::folderRemoved, false,
                                       folder + ": " + std::generic_category().message(errno), 0);
    deletion.empty(top.get(), folder, {});
    top = platform::FileDescriptor();
    // The top folder goes only after a clean pass. One more entry can still arrive before rmdir,
    // which then fails and leads to the same report as an earlier arrival.
    if (!deletion.failure && !deletion.somethingAppeared) {
        if (::rmdir(folder.c_str()) == 0)
            return CleanupFileResult::make(folder, kept, CleanupAction::folderRemoved, true, std::nullopt, 0);
        if (errno == ENOTEMPTY || errno == EEXIST)
            deletion.somethingAppeared = true;
        else
            deletion.fail(folder, errno);
    }
    // A failure outranks an arrival: with both, the result is a failed removal with the first
    // error, not a folder left in place.
    if (deletion.failure)
        return CleanupFileResult::make(folder, kept, CleanupAction::folderRemoved, false, *deletion.failure, 0);

    // Something came in meanwhile: say what, from what is there now.
    StampedListing now;
    // The first listing is out of date by now, as most of its entries may be deleted, so the
    // report needs a new one.
    try {
        now = listFolderStamped(folder);
    } catch (const std::exception& error) {
        return leftInPlace(folder, kept, "Left in place: couldn't list it again (" + std::string(error.what()) + ")");
    }
    auto remaining = remainingItems(folder, now, removal.ignored);
    if (remaining.empty()) {
        // Only new empty directories block it; name them rather than nothing.
        for (const auto& [relative, entry] : now)
            remaining.push_back(folder + "/" + relative);
    }
    return leftInPlace(folder, kept, stillHoldsReason(remaining));
}

}  // namespace

StampedListing listFolderStamped(const std::string& folder)
{
    auto fd = platform::openFile(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.valid())
        throwError(errno, folder);
    // A folder given with a final "/" must not give "//" in the item paths.
    std::string path = folder;
    // Stops at one character so that "/" survives. It is then passed to the walk as an empty text,
    // which makes its items "/name" instead of "//name".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    StampedListing listing;
    walk(std::move(fd), path == "/" ? std::string() : path, {}, listing);
    return listing;
}

FolderListing listFolder(const std::string& folder)
{
    FolderListing listing;
    // The stamps are dropped and the items moved out of the temporary listing. The end hint suits
    // entries that arrive in ascending order.
    for (auto& [relative, entry] : listFolderStamped(folder))
        listing.emplace_hint(listing.end(), relative, std::move(entry.item));
    return listing;
}

// Compares SHA-256 hashes, and reads the second file only if the first could be hashed. A file
// that cannot be hashed counts as different, which puts it among the unmatched items instead of
// passing it as a copy.
bool sameContent(const std::string& a, const std::string& b, std::uint64_t, const ContentComparisonContext& context)
{
    const auto hashOf = [&](const std::string& path) {
        const bool privileged = context.preferences.current().usePrivilegedHelper;
        return hashFile(path, AppSettings::HashVerification::sha256, privileged, *context.database,
                        context.remoteRoots, std::nullopt, context.sourcePaths);
    };
    const auto hashA = hashOf(a);
    if (!hashA)
        return false;
    const auto hashB = hashOf(b);
    return hashB && *hashB == *hashA;
}

// Works in the order of cost: source folders are tested before any disk access, then the kept
// folder is listed, then each duplicate folder. Only the plan is built here; no file is touched. A
// refusal at any point discards the whole plan, including folders already checked.
FolderCleanCheck makeFolderCleanCheck(const std::string& kept, const std::vector<std::string>& folders,
                                      const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                                      ScanCache& scanCache, const std::vector<std::string>& sourcePaths,
                                      AppSettings::CleanupMode mode, const ContentComparison& compare,
                                      FolderCleanCheckCounts* counts)
{
    FolderCleanCheckCounts localCounts;
    // Adds to the caller's counters without resetting them, so several checks can share one total.
    auto& counted = counts ? *counts : localCounts;

    for (const auto& folder : folders) {
        for (const auto& source : sourcePaths) {
            // For the folder "/p/a", the sources "/p/a" and "/p/a/b" refuse the check, while a
            // source "/p" above it does not.
            if (source == folder || startsWithFolder(source, folder))
                return refused(curlyQuoted(folder) + " is or holds a source folder. Remove it from the sources instead.");
        }
    }

    FolderListing keptListing;
    try {
        keptListing = listFolder(kept);
    } catch (const std::exception& error) {
        return refused("Couldn't list " + curlyQuoted(kept) + ": " + error.what());
    }

    // Narrows the sets to copies below the folders in question, so that each listed item needs one
    // lookup by path.
    std::unordered_map<std::string, ScannedCopy> scanned;
    for (const auto& group : groups) {
        for (const auto& copy : group->paths) {
            const bool inFolders = startsWithFolder(copy.path, kept) ||
                                   std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
                                       return startsWithFolder(copy.path, folder);
                                   });
            if (inFolders)
                scanned[copy.path] = ScannedCopy{group.get(), &copy};
        }
    }

    auto tally = makeCleanupTally(sourcePaths, mode);
    // Keyed by set, so a set with several copies in the folders gets one new primary; the last
    // counterpart visited wins.
    std::unordered_map<std::string, std::string> primaryChanges;
    FolderCleanPlan plan;
    plan.kept = kept;
    plan.folders = folders;

    for (const auto& folder : folders) {
        StampedListing listing;
        try {
            listing = listFolderStamped(folder);
        } catch (const std::exception& error) {
            return refused("Couldn't list " + curlyQuoted(folder) + ": " + error.what());
        }
        for (const auto& [relative, entry] : listing) {
            const auto& item = entry.item;
            if (item.kind == ListedItem::Kind::directory)
                continue;
            auto path = folder + "/" + relative;
            auto counterpart = kept + "/" + relative;
            const auto other = keptListing.find(relative);
            const ListedItem* counterpartItem = other == keptListing.end() ? nullptr : &other->second;

            // An item known to the scan either matches its counterpart or refuses the whole check.
            // It is never sorted into the unscanned lists, because the cleanup will process it.
            if (const auto found = scanned.find(path); found != scanned.end()) {
                const auto& group = *found->second.group;
                bool matches = item.kind == ListedItem::Kind::file && counterpartItem &&
                               counterpartItem->kind == ListedItem::Kind::file;
                if (matches) {
                    // The cache is asked only when both sides are regular files. The counterpart's
                    // recorded asset identifier must equal the set's, which spares hashing either
                    // file here.
                    ++counted.cacheLookups;
                    const auto record = scanCache.pathRecord(counterpart);
                    matches = record && record->assetID == group.id;
                }
                if (!matches)
                    return refused(curlyQuoted(path) + " no longer matches " + curlyQuoted(counterpart) +
                                   ". Scan again, then try again.");
                tally.add(*found->second.copy, group.id, counterpart);
                // The counterpart becomes primary when the set has none, or when its primary lies
                // in a folder about to be emptied. With "/kept" and "/dup", a primary "/dup/x"
                // moves to "/kept/x", while one at "/other/x" stays.
                if (!group.primaryPath) {
                    primaryChanges[group.id] = counterpart;
                } else if (*group.primaryPath != counterpart &&
                           std::any_of(folders.begin(), folders.end(), [&](const std::string& each) {
                               return startsWithFolder(*group.primaryPath, each);
                           })) {
                    primaryChanges[group.id] = counterpart;
                }
                continue;
            }

            // Stored for matched and unmatched items alike, and taken from the listing made before
            // the comparison. A change during or after the comparison therefore shows up as a
            // different stamp.
            plan.unscannedStamps[path] = entry.stamp;
            bool matched = false;
            // Holds a folder's display settings, so it counts as matched whatever its content and
            // even without a counterpart.
            if (platform::lastPathComponent(relative) == ".DS_Store") {
                matched = true;
            } else if (counterpartItem && item.kind == ListedItem::Kind::file &&
                       counterpartItem->kind == ListedItem::Kind::file && counterpartItem->size == item.size) {
                // Equal sizes are required first, so the costly comparison is skipped for files
                // that cannot be the same.
                ++counted.contentComparisons;
                matched = compare(path, counterpart, item.size);
            } else if (counterpartItem && item.kind == ListedItem::Kind::symlink &&
                       counterpartItem->kind == ListedItem::Kind::symlink) {
                // Links match by their stored text; what they lead to is not looked at.
                matched = counterpartItem->destination == item.destination;
            }
            (matched ? plan.unscannedMatched : plan.unscannedUnmatched).push_back(std::move(path));
        }
    }

    plan.primaryPlan.folder = kept;
    for (auto& [assetID, path] : primaryChanges)
        plan.primaryPlan.changes.push_back(PrimaryChange{assetID, std::move(path)});
    // The map yields its entries in no fixed order; sorting by path gives the plan a stable one.
    std::sort(plan.primaryPlan.changes.begin(), plan.primaryPlan.changes.end(),
              [](const PrimaryChange& a, const PrimaryChange& b) { return a.path < b.path; });
    plan.summary.filesToProcess = std::move(tally.filesToProcess);
    plan.summary.totalBytes = tally.totalBytes;
    plan.summary.crossVolumeCount = tally.crossVolumeCount;
    plan.summary.crossVolumeBytes = tally.crossVolumeBytes;
    plan.summary.clonesKept = tally.clonesKept;
    plan.summary.protectedKept = tally.protectedKept;
    return FolderCleanCheck{std::move(plan), {}};
}

// Collects the leftovers that may go with their folder. Without includeUnmatched, an item that has
// no equal in the kept folder stays out of the result and so keeps its folder in place.
std::unordered_map<std::string, ItemStamp> ignoredItems(const FolderCleanPlan& plan, bool includeUnmatched)
{
    std::unordered_map<std::string, ItemStamp> ignored;
    auto take = [&](const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            // An item without a stamp cannot be shown unchanged, so it is never ignored.
            if (const auto stamp = plan.unscannedStamps.find(path); stamp != plan.unscannedStamps.end())
                ignored.emplace(path, stamp->second);
        }
    };
    take(plan.unscannedMatched);
    if (includeUnmatched)
        take(plan.unscannedUnmatched);
    return ignored;
}

// Names the first three items and counts the rest: for a, b, c, d and e the text ends in "5
// file(s): a, b, c and 2 more".
std::string stillHoldsReason(const std::vector<std::string>& remaining)
{
    std::string names;
    for (std::size_t index = 0; index < remaining.size() && index < 3; ++index) {
        if (index > 0)
            names += ", ";
        names += platform::lastPathComponent(remaining[index]);
    }
    std::string text = "Left in place: it still holds " + std::to_string(remaining.size()) + " file(s): " + names;
    if (remaining.size() > 3)
        text += " and " + std::to_string(remaining.size() - 3) + " more";
    return text;
}

void removeEmptiedFolders(CleanupReport& report, bool cancelled, const EmptiedFolderRemoval& removal,
                          const CleanupServices& services)
{
    const auto& kept = removal.plan.kept;
    for (const auto& folder : removal.plan.folders) {
        // Each folder still gets its own result after a cancellation, so the report accounts for
        // all of them.
        if (cancelled) {
            report.fileResults.push_back(leftInPlace(folder, kept, "Left in place: the cleanup was cancelled"));
            continue;
        }
        StampedListing listing;
        try {
            // The plan's listing is from before the cleanup, so what remains has to be read from
            // disk again.
            listing = listFolderStamped(folder);
        } catch (const std::exception& error) {
            report.fileResults.push_back(
                leftInPlace(folder, kept, "Left in place: couldn't list it again (" + std::string(error.what()) + ")"));
            continue;
        }
        if (const auto remaining = remainingItems(folder, listing, removal.ignored); !remaining.empty()) {
            report.fileResults.push_back(leftInPlace(folder, kept, stillHoldsReason(remaining)));
            continue;
        }
        // Asked again for each folder, right before its removal. When the owner is gone, this
        // folder and those after it are left without a result.
        if (removal.ownerAlive && !removal.ownerAlive())
            return;
        services.reachedStep("emptiedFolderListed");
        const auto preferences = services.preferences.current();
        const bool privileged = preferences.usePrivilegedHelper;
        CleanupFileResult result;
        if (preferences.recoverSpaceImmediately) {
            // The fresh listing is passed on as the limit of what may be deleted, because nothing
            // taken this way can be brought back.
            result = deleteListedFolder(folder, kept, listing, removal, privileged);
        } else {
            // The Trash and the recovery folder keep everything, also what
            // came in since the listing, so the folder may go whole.
            const auto removed = trashOrRecover(folder, privileged, removal.sourcePaths, services);
            result = CleanupFileResult::make(folder, kept, CleanupAction::folderRemoved, removed.success,
                                             removed.error, 0, removed.recoveryPath);
        }
        // Only a completed removal is logged; the other outcomes are found in the report alone.
        if (result.action == CleanupAction::folderRemoved && result.success)
            LogManager::info("Removed emptied duplicate folder " + folder + " (kept " + kept + ")");
        report.fileResults.push_back(std::move(result));
    }
}

}  // namespace geminor
