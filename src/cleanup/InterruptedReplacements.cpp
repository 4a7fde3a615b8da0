#include "cleanup/InterruptedReplacements.h"

#include "cleanup/Removal.h"
#include "cleanup/Replacement.h"
#include "cleanup/Replacement+Internal.h"
#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/JSONBytes.h"
#include "platform/Random.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace geminor {

namespace {

namespace fs = std::filesystem;

// One recovery at a time in this process. A note whose replacement still
// runs, here or in another instance, is told by the lock its handle holds.
std::mutex recoveryMutex;

constexpr std::size_t noteSizeLimit = 1 << 20;

// A note while it is written: hidden, and not a ".json" name.
constexpr std::string_view draftSuffix = ".draft";
std::string draftName(const std::string& noteName)
{
    return "." + noteName + std::string(draftSuffix);
}
bool isDraftName(const std::string& name)
{
    return name.size() > 1 + 5 + draftSuffix.size() && name.front() == '.'
           && name.ends_with(".json" + std::string(draftSuffix));
}

const char* kindText(ReplacementNote::Kind kind)
{
    return kind == ReplacementNote::Kind::symlink ? "symlink" : "clone";
}

// The temporary names this system gives, and nothing else.
bool isTemporaryName(const std::string& name, ReplacementNote::Kind kind)
{
    static const std::regex pending(R"(\.[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\.geminor-pending)");
    static const std::regex clone(R"(\.[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\.geminor-clone)");
    return std::regex_match(name, kind == ReplacementNote::Kind::symlink ? pending : clone);
}

// Paths are kept byte for byte (platform::pathJSON): recovery must find the
// very file, whatever its name is made of.
nlohmann::json toJSON(const ReplacementNote& note)
{
    auto roots = nlohmann::json::array();
    for (const auto& root : note.roots)
        roots.push_back(platform::pathJSON(root));
    return {{"kind", kindText(note.kind)},
            {"duplicate", platform::pathJSON(note.duplicate)},
            {"temporary", platform::pathJSON(note.temporary)},
            {"primary", platform::pathJSON(note.primary)},
            {"roots", std::move(roots)},
            {"device", note.device},
            {"inode", note.inode}};
}

std::optional<ReplacementNote> fromJSON(const std::string& text)
{
    try {
        const auto json = nlohmann::json::parse(text);
        ReplacementNote note;
        const auto kind = json.at("kind").get<std::string>();
        if (kind != "symlink" && kind != "clone")
            return std::nullopt;
        note.kind = kind == "symlink" ? ReplacementNote::Kind::symlink : ReplacementNote::Kind::clone;
        const auto path = [&](const char* key) {
            auto value = platform::pathFromJSON(json.at(key));
            if (!value)
                throw std::invalid_argument(std::string(key) + " is not a path");
            return std::move(*value);
        };
        note.duplicate = path("duplicate");
        note.temporary = path("temporary");
        note.primary = path("primary");
        if (!json.at("roots").is_array())
            return std::nullopt;
        for (const auto& root : json.at("roots")) {
            auto value = platform::pathFromJSON(root);
            if (!value)
                return std::nullopt;
            note.roots.push_back(std::move(*value));
        }
        note.device = json.at("device").get<std::uint64_t>();
        note.inode = json.at("inode").get<std::uint64_t>();
        // Only a temporary of ours, beside the duplicate, is ever touched.
        if (note.duplicate.empty() || note.duplicate.front() != '/'
            || replacement::parentOf(note.temporary) != replacement::parentOf(note.duplicate)
            || !isTemporaryName(replacement::nameOf(note.temporary), note.kind))
            return std::nullopt;
        return note;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::optional<std::string> linkTarget(const std::string& path)
{
    std::vector<char> buffer(4096);
    const auto size = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (size < 0 || static_cast<std::size_t>(size) >= buffer.size())
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

// Whether two regular files hold the same bytes; false when either cannot be
// read. `followFirst` opens the first through links, as a link to it reads.
// Neither open may wait: a pipe put in a file's place is simply not equal.
bool sameContent(const std::string& first, const std::string& second, bool followFirst = false)
{
    auto a = platform::openFile(first, O_RDONLY | O_NONBLOCK | (followFirst ? 0 : O_NOFOLLOW));
    auto b = platform::openFile(second, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!a.valid() || !b.valid())
        return false;
    auto sa = platform::status(a.get());
    auto sb = platform::status(b.get());
    if (!sa || !sb || !S_ISREG(sa->st_mode) || !S_ISREG(sb->st_mode) || sa->st_size != sb->st_size)
        return false;
    std::vector<char> left(1 << 20);
    std::vector<char> right(1 << 20);
    for (std::uint64_t offset = 0;;) {
        const auto readLeft = platform::readRange(a.get(), left.data(), left.size(), offset);
        const auto readRight = platform::readRange(b.get(), right.data(), right.size(), offset);
        if (readLeft < 0 || readLeft != readRight)
            return false;
        if (readLeft == 0)
            return true;
        if (!std::equal(left.begin(), left.begin() + readLeft, right.begin()))
            return false;
        offset += static_cast<std::uint64_t>(readLeft);
    }
}

// Whether `path` holds what the replacement makes: a link to the primary,
// or a file with the original's bytes (`original` is where they lie).
bool isReplacement(const ReplacementNote& note, const std::string& path, const struct stat& seen,
                   const std::string& original)
{
    if (note.kind == ReplacementNote::Kind::symlink)
        return S_ISLNK(seen.st_mode) && linkTarget(path) == note.primary;
    return S_ISREG(seen.st_mode) && sameContent(path, original);
}

bool isOriginal(const ReplacementNote& note, const struct stat& seen)
{
    return note.inode != 0 && static_cast<std::uint64_t>(seen.st_dev) == note.device
           && static_cast<std::uint64_t>(seen.st_ino) == note.inode;
}

// A clone's temporary that never received the primary's bytes: the process
// ended between making the file and cloning into it. It holds nothing, and
// it is not the user's file, which has another identity.
bool isUnfilledClone(const ReplacementNote& note, const struct stat& temporary)
{
    return note.kind == ReplacementNote::Kind::clone && S_ISREG(temporary.st_mode) && temporary.st_size == 0
           && !isOriginal(note, temporary);
}

void reportCleanupInterrupted(const ReplacementNote& note, const std::string& what)
{
    LogManager::info("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate + ": "
                     + what);
    LogManager::shared().logActivity(UIActivityType::processingFailed, note.duplicate,
                                     {{"error", "cleanup interrupted; " + what}, {"reason", "recovery"}});
}

void reportCompleted(const ReplacementNote& note, const RemovalResult& removal)
{
    std::string where = removal.location ? "the original went to " + *removal.location : "the original was deleted";
    LogManager::info("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate
                     + " completed: " + where);
    LogManager::shared().logActivity(note.kind == ReplacementNote::Kind::symlink ? UIActivityType::symlinkCreated
                                                                                  : UIActivityType::cloneCreated,
                                     note.duplicate, {{"target", note.primary}, {"reason", "recovery"}});
}

// An item that is not certainly the replacement's goes to the Trash under
// the duplicate's name: kept, visible, and restorable.
bool keepInTrash(const std::string& item, const ReplacementNote& note, const CleanupServices& services)
{
    auto trashed = services.trash->moveToTrash(item, note.duplicate);
    if (trashed) {
        reportCleanupInterrupted(note, "an item beside it that the cleanup could not identify went to "
                                           + trashed.location);
        return true;
    }
    LogManager::warning("Interrupted replacement of " + note.duplicate + ": cannot move " + item
                        + " to the Trash: " + trashed.result.description);
    return false;
}

// Puts the set-aside original back at its path in place of the link made
// for it, which is deleted: it names the primary and holds nothing else.
bool putBackOverLink(const ReplacementNote& note, bool privileged, const CleanupServices& services)
{
    auto failed = [&](const std::string& message) {
        LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot put the original back: "
                          + message);
        return false;
    };
    if (services.exchangeItems(note.temporary, note.duplicate)) {
        reportCleanupInterrupted(note, "the original was put back at its path");
        // The temporary name holds the link now; one left there is removed
        // by the next recovery.
        auto removed = FileOperations::deleteItem(note.temporary, privileged);
        if (!removed.success)
            LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot remove " + note.temporary
                              + ": " + removed.message);
        return removed.success;
    }
    // Without an exchange the path is empty for a moment; an interruption
    // there leaves the original set aside, which the next recovery puts back.
    auto unlinked = FileOperations::deleteItem(note.duplicate, privileged);
    if (!unlinked.success)
        return failed(unlinked.message);
    auto back = FileOperations::rename(note.temporary, note.duplicate, privileged);
    if (!back.success)
        return failed(back.message);
    reportCleanupInterrupted(note, "the original was put back at its path");
    return true;
}

// Whether the note's temporary is certainly not there: its folder is, on the
// duplicate's volume, and holds nothing under that name. A folder that is not
// there, or lies on another device, is most often a volume not mounted yet
// (its bare mount point, or none), which may still hold the leftover.
bool isCertainlyGone(const ReplacementNote& note)
{
    if (platform::status(note.temporary, false) || errno != ENOENT)
        return false;
    const auto folder = platform::status(replacement::parentOf(note.duplicate), false);
    return folder && S_ISDIR(folder->st_mode)
           && (note.inode == 0 || static_cast<std::uint64_t>(folder->st_dev) == note.device);
}

// Deletes the replacement's own temporary, a copy or an empty file of ours.
bool removeOwnTemporary(const ReplacementNote& note, bool privileged, const std::string& what)
{
    auto removed = FileOperations::deleteItem(note.temporary, privileged);
    if (!removed.success) {
        LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot remove " + note.temporary + ": "
                          + removed.message);
        return false;
    }
    reportCleanupInterrupted(note, what);
    return true;
}

// Puts one duplicate right; false when something is left for a later try.
bool recover(const ReplacementNote& note, const CleanupServices& services)
{
    const bool privileged = services.preferences.current().usePrivilegedHelper;
    const auto temporary = platform::status(note.temporary, false);
    if (!temporary)
        return isCertainlyGone(note);  // the replacement ended, or never made its temporary
    const auto duplicate = platform::status(note.duplicate, false);

    if (isOriginal(note, *temporary)) {
        if (!duplicate) {
            // Set aside with nothing yet at its path: it goes back.
            auto back = FileOperations::rename(note.temporary, note.duplicate, privileged);
            if (!back.success) {
                LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot put the original back: "
                                  + back.message);
                return false;
            }
            reportCleanupInterrupted(note, "the original was put back at its path");
            return true;
        }
        const bool replaced = isReplacement(note, note.duplicate, *duplicate, note.temporary);
        // A link holds nothing of its own: the original may go only while
        // the primary it leads to still holds the original's bytes.
        if (replaced && note.kind == ReplacementNote::Kind::symlink
            && !sameContent(note.primary, note.temporary, true))
            return putBackOverLink(note, privileged, services);
        if (replaced) {
            auto removal = removeOriginalWithRetry(note.temporary, note.duplicate, privileged, note.roots, services);
            if (!removal.success) {
                LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot remove the original "
                                  + note.temporary + ": " + removal.error.value_or("unknown"));
                return false;
            }
            reportCompleted(note, removal);
            return true;
        }
        // Something else took the path: the original goes back to it.
        auto exchanged = services.exchangeItems(note.temporary, note.duplicate);
        if (!exchanged) {
            LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot put the original back: "
                              + exchanged.description);
            return false;
        }
        reportCleanupInterrupted(note, "the original was put back at its path");
        return keepInTrash(note.temporary, note, services);
    }

    if (!duplicate) {
        // The original was removed and its replacement not yet moved in.
        if (isReplacement(note, note.temporary, *temporary, note.primary)) {
            auto moved = FileOperations::rename(note.temporary, note.duplicate, privileged);
            if (!moved.success) {
                LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot move the "
                                  + kindText(note.kind) + " into place: " + moved.message);
                return false;
            }
            LogManager::info("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate
                             + " completed: the " + kindText(note.kind) + " took its path");
            LogManager::shared().logActivity(note.kind == ReplacementNote::Kind::symlink
                                                 ? UIActivityType::symlinkCreated
                                                 : UIActivityType::cloneCreated,
                                             note.duplicate, {{"target", note.primary}, {"reason", "recovery"}});
            return true;
        }
        // An empty file of ours never takes the user's name.
        if (isUnfilledClone(note, *temporary))
            return removeOwnTemporary(note, privileged, "the file was already gone");
        auto moved = FileOperations::rename(note.temporary, note.duplicate, privileged);
        if (!moved.success)
            return false;
        reportCleanupInterrupted(note, "an unidentified item beside it was given its name");
        return true;
    }

    // The duplicate is untouched; the temporary is a link or clone made for
    // it. A clone is deleted only when the original is known to be the other
    // item: equal bytes alone could be the original itself.
    const bool certain = note.kind == ReplacementNote::Kind::symlink || isOriginal(note, *duplicate);
    if ((certain && isReplacement(note, note.temporary, *temporary, note.duplicate))
        || (isOriginal(note, *duplicate) && isUnfilledClone(note, *temporary)))
        return removeOwnTemporary(note, privileged, "the file was left as it was");
    return keepInTrash(note.temporary, note, services);
}

// The note at `file` opened and locked, or none when a running replacement
// holds it or it is gone (its replacement ended between the listing and the
// lock). A note that cannot be opened for another reason is none with
// `unreadable` set.
platform::FileDescriptor lockedNote(const fs::path& file, bool& unreadable)
{
    unreadable = false;
    auto fd = platform::openFile(file.string(), O_RDONLY | O_NOFOLLOW);
    if (!fd.valid()) {
        unreadable = errno != ENOENT;
        return fd;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return platform::FileDescriptor();
    // The replacement removes its note before it lets go of the lock: a note
    // no longer at its name is one whose replacement ended.
    const auto opened = platform::status(fd.get());
    const auto named = platform::status(file.string(), false);
    if (!opened || !named || opened->st_dev != named->st_dev || opened->st_ino != named->st_ino)
        return platform::FileDescriptor();
    return fd;
}

// Where the notes that cannot be read are kept, inside the notes' folder
// (whose listing takes only ".json" names): out of every later recovery's
// way, and never removed.
constexpr const char* unreadableNotesFolder = "Unreadable notes";

// The copy a damaged note still names, when what is left of it reads as a
// note's fields far enough to say; only ever shown, never acted on.
std::optional<std::string> duplicateNamedIn(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("duplicate"))
        return std::nullopt;
    auto duplicate = platform::pathFromJSON(json.at("duplicate"));
    if (!duplicate || duplicate->empty() || duplicate->front() != '/')
        return std::nullopt;
    return duplicate;
}

// Moves a note that cannot be read into the folder of unreadable notes under
// its own name (a name taken there gets a random tail). Its path there, or
// none when it stays where it is (and is told of again by the next recovery).
std::optional<std::string> keepAside(const fs::path& file, const CleanupServices& services)
{
    const auto folder = services.replacementNotes / unreadableNotesFolder;
    auto kept = (folder / file.filename()).string();
    auto moved = platform::FileManager::createDirectory(folder.string(), 0700);
    if (moved)
        moved = platform::FileManager::moveItem(file.string(), kept);
    if (moved.code == EEXIST) {
        kept += "." + platform::randomHexText(4);
        moved = platform::FileManager::moveItem(file.string(), kept);
    }
    if (!moved) {
        LogManager::error("Cannot keep aside the unreadable note of an interrupted replacement " + file.string()
                          + ": " + moved.description);
        return std::nullopt;
    }
    return kept;
}

// A note that cannot be read says nothing certain about what its replacement
// left: nothing is touched, and the user learns, once, which replacement was
// not put right and what hidden name may hold the original (the note's name
// gives it), with the note kept for a closer look.
void reportUnreadableNote(const fs::path& file, const std::optional<std::string>& text,
                          const CleanupServices& services)
{
    const auto kept = keepAside(file, services).value_or(file.string());
    const auto duplicate = duplicateNamedIn(text);
    const auto name = file.filename().string();
    const auto hidden = name.ends_with(".json") ? "." + name.substr(0, name.size() - 5) : std::string();
    std::string replacement = "Interrupted replacement";
    std::string lookFor;
    for (auto kind : {ReplacementNote::Kind::symlink, ReplacementNote::Kind::clone}) {
        if (!isTemporaryName(hidden, kind))
            continue;
        replacement = std::string("Interrupted ") + kindText(kind) + " replacement";
        lookFor = "look for the hidden file " + hidden + " beside " + (duplicate ? "it" : "the file it replaced")
                  + ", which may hold the original; ";
    }
    LogManager::error(replacement + (duplicate ? " of " + *duplicate : std::string())
                      + " not put right: its note cannot be read; " + lookFor + "the note is kept as " + kept);
    const std::string error = "cleanup interrupted; its note cannot be read, so it was not put right; " + lookFor
                              + "the note is kept as " + kept;
    LogManager::shared().logActivity(UIActivityType::processingFailed, duplicate.value_or(kept),
                                     {{"error", error}, {"reason", "recovery"}});
}

// Writes the entries of the folder at `path` to disk: a name made or
// changed in it outlives a power cut. 0, or the errno of the failure.
int syncFolder(const std::string& path)
{
    auto fd = platform::openFile(path, O_RDONLY | O_DIRECTORY);
    if (!fd.valid() || platform::retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0)
        return errno;
    return 0;
}

// Makes the notes' folder, each missing parent too, and writes every folder
// it made to disk in its own parent, so that a note put there outlives a
// power cut. 0, or the errno of the failure.
int makeDurableFolder(const fs::path& folder)
{
    std::vector<fs::path> missing;
    for (auto at = folder; at.has_relative_path() && !platform::status(at.string()) && errno == ENOENT;
         at = at.parent_path())
        missing.push_back(at);
    if (auto made = platform::FileManager::createDirectory(folder.string(), 0700); !made)
        return made.code;
    for (const auto& made : missing)
        if (const int failed = syncFolder(made.parent_path().string()); failed != 0)
            return failed;
    return 0;
}

}  // namespace

ReplacementNoteHandle::ReplacementNoteHandle(ReplacementNoteHandle&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)), failure_(std::move(other.failure_)),
      lock_(std::move(other.lock_)),
      kept_(other.kept_), exceptionsWhenWritten_(other.exceptionsWhenWritten_)
{
    other.file_.clear();
}

ReplacementNoteHandle::~ReplacementNoteHandle()
{
    // An exception leaves the replacement wherever it was: its note stays
    // for the recovery, which finds out what is there.
    if (std::uncaught_exceptions() > exceptionsWhenWritten_)
        kept_ = true;
    // Removed while still locked, so that no recovery reads it in between.
    if (!file_.empty() && !kept_)
        ::unlink(file_.c_str());
}

ReplacementNotesAhead::ReplacementNotesAhead(std::vector<ReplacementNote> notes, const CleanupServices& services,
                                             bool syncLater)
{
    const auto folder = services.replacementNotes;
    if (notes.empty() || makeDurableFolder(folder) != 0)
        return;
    folder_ = folder.string();
    if (auto seen = platform::status(folder_))
        device_ = static_cast<std::uint64_t>(seen->st_dev);
    for (auto& note : notes) {
        // A file that is not there is not replaced: no note for it.
        auto seen = platform::status(note.duplicate, false);
        if (!seen)
            continue;
        note.device = static_cast<std::uint64_t>(seen->st_dev);
        note.inode = static_cast<std::uint64_t>(seen->st_ino);
        const auto name = replacement::nameOf(note.temporary).substr(1) + ".json";
        const auto file = (folder / name).string();
        const auto draft = (folder / draftName(name)).string();
        auto fd = platform::openFile(draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd.valid())
            continue;
        if (::flock(fd.get(), LOCK_EX) != 0 || !platform::writeAll(fd.get(), toJSON(note).dump())
            || !platform::FileManager::renameItem(draft, file)) {
            ::unlink(draft.c_str());
            continue;
        }
        ReplacementNoteHandle handle;
        handle.exceptionsWhenWritten_ = std::uncaught_exceptions();
        handle.file_ = file;
        handle.temporary_ = note.temporary;
        handle.lock_ = std::move(fd);
        notes_.push_back(Ahead{std::move(note), std::move(handle)});
    }
    if (!syncLater)
        sync();
}

void ReplacementNotesAhead::sync()
{
    if (durable_ || notes_.empty())
        return;
    // One sync writes every note and the folder's names to disk; without it
    // none is taken, and each replacement writes and syncs its own.
    auto folderFd = platform::openFile(folder_, O_RDONLY | O_DIRECTORY);
    if (!folderFd.valid() || platform::retryOnInterrupt([&] { return ::syncfs(folderFd.get()); }) != 0) {
        notes_.clear();
        return;
    }
    durable_ = true;
}

void ReplacementNotesAhead::markSynced(std::uint64_t device)
{
    if (device_ != 0 && device == device_)
        durable_ = true;
}

ReplacementNoteHandle ReplacementNotesAhead::take(const ReplacementNote& note)
{
    if (!durable_)
        return ReplacementNoteHandle();
    for (auto& ahead : notes_) {
        if (!ahead.handle.written() || ahead.note.kind != note.kind || ahead.note.duplicate != note.duplicate
            || ahead.note.primary != note.primary || ahead.note.roots != note.roots)
            continue;
        ReplacementNoteHandle taken(std::move(ahead.handle));
        const auto seen = platform::status(note.duplicate, false);
        if (seen && static_cast<std::uint64_t>(seen->st_dev) == ahead.note.device
            && static_cast<std::uint64_t>(seen->st_ino) == ahead.note.inode) {
            taken.exceptionsWhenWritten_ = std::uncaught_exceptions();
            return taken;
        }
        // Another file at the path since: its note would name the wrong one.
        return ReplacementNoteHandle();
    }
    return ReplacementNoteHandle();
}

ReplacementNoteHandle writeReplacementNote(ReplacementNote note, const CleanupServices& services)
{
    if (services.notesAhead)
        if (auto ahead = services.notesAhead->take(note); ahead.written())
            return ahead;
    ReplacementNoteHandle handle;
    handle.exceptionsWhenWritten_ = std::uncaught_exceptions();
    if (auto seen = platform::status(note.duplicate, false)) {
        note.device = static_cast<std::uint64_t>(seen->st_dev);
        note.inode = static_cast<std::uint64_t>(seen->st_ino);
    }
    const auto folder = services.replacementNotes;
    const auto name = replacement::nameOf(note.temporary).substr(1) + ".json";
    const auto file = (folder / name).string();
    // Written and locked under a name no recovery reads, then renamed: a
    // recovery never sees the note unlocked or half written.
    const auto draft = (folder / draftName(name)).string();
    auto refused = [&](const std::string& reason) {
        handle.failure_ = "Cannot note the replacement of " + note.duplicate + " in " + folder.string() + ": "
                          + reason;
        LogManager::error(handle.failure_ + " — the file is left as it is");
    };
    if (const int failed = makeDurableFolder(folder); failed != 0) {
        refused(std::strerror(failed));
        return handle;
    }
    auto fd = platform::openFile(draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid()) {
        refused(std::strerror(errno));
        return handle;
    }
    const auto failed = [&](int code) {
        ::unlink(draft.c_str());
        refused(std::strerror(code));
    };
    // The note is on disk, whole and under its name, before the replacement
    // changes anything: after a power cut the recovery must find what the
    // journal kept of the replacement's steps, and the note that explains them.
    if (::flock(fd.get(), LOCK_EX) != 0 || !platform::writeAll(fd.get(), toJSON(note).dump())
        || platform::retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0) {
        failed(errno);
        return handle;
    }
    services.reachedStep(ReplacementStep::noteDrafted);
    if (auto renamed = platform::FileManager::renameItem(draft, file); !renamed) {
        failed(renamed.code);
        return handle;
    }
    if (const int unsynced = syncFolder(folder.string()); unsynced != 0) {
        ::unlink(file.c_str());
        refused(std::strerror(unsynced));
        return handle;
    }
    handle.file_ = file;
    handle.temporary_ = note.temporary;
    handle.lock_ = std::move(fd);
    return handle;
}

int recoverInterruptedReplacements(const CleanupServices& services)
{
    std::lock_guard lock(recoveryMutex);
    std::error_code error;
    std::vector<fs::path> files;
    std::vector<fs::path> drafts;
    for (const auto& entry : fs::directory_iterator(services.replacementNotes, error)) {
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
        else if (isDraftName(entry.path().filename().string()))
            drafts.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    // A draft no writer holds is one whose process ended before the note was
    // complete: its replacement never began, and nothing else would ever
    // remove it.
    for (const auto& draft : drafts) {
        bool unreadable = false;
        if (lockedNote(draft, unreadable).valid() || unreadable) {
            LogManager::info("Removed the unfinished note of a replacement that never began: " + draft.string());
            fs::remove(draft, error);
        }
    }
    int recovered = 0;
    for (const auto& file : files) {
        bool unreadable = false;
        const auto fd = lockedNote(file, unreadable);
        if (!fd.valid() && !unreadable)
            continue;
        const auto text = fd.valid() ? platform::readWhole(fd.get(), noteSizeLimit) : std::nullopt;
        const auto note = text ? fromJSON(*text) : std::nullopt;
        if (!note) {
            reportUnreadableNote(file, text, services);
            continue;
        }
        if (!platform::status(note->temporary, false)) {
            if (!isCertainlyGone(*note))
                continue;  // kept for a recovery that can see the duplicate's folder
            fs::remove(file, error);
            continue;
        }
        if (recover(*note, services)) {
            ++recovered;
            fs::remove(file, error);
        }
    }
    return recovered;
}

}  // namespace geminor
