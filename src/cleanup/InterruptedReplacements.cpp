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
#include "platform/VolumeInfo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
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
            {"inode", note.inode},
            {"folder", note.folder},
            {"volume", note.volume}};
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
        // Notes of earlier versions record neither.
        note.folder = json.value("folder", std::uint64_t{0});
        note.volume = json.value("volume", std::string());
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

// Puts the set-aside original back at its path in place of the link or
// clone made for it, which is deleted: a link names the primary and holds
// nothing else, and the caller has found the clone's bytes to be the
// original's. `what` tells the user why.
bool putBackOverReplacement(const ReplacementNote& note, bool privileged, const CleanupServices& services,
                            const std::string& what)
{
    auto failed = [&](const std::string& message) {
        LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot put the original back: "
                          + message);
        return false;
    };
    if (services.exchangeItems(note.temporary, note.duplicate)) {
        reportCleanupInterrupted(note, what);
        // The temporary name holds the link or clone now; one left there is
        // removed by the next recovery.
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
    reportCleanupInterrupted(note, what);
    return true;
}

// What became of a temporary no longer at its name.
enum class Leftover : std::uint8_t {
    gone,     // certainly: the very folder it was in holds nothing under its name
    waiting,  // its folder cannot be seen yet: most often a volume not mounted
    lost,     // a folder at the path is not the one it was left in, or cannot be told to be
    moved,    // its folder is not there, though the volume it was on is
};

// Whether the volume the note was written on is mounted where the
// duplicate's path leads: the nearest folder of that path that is there
// lies on it (by the file system's identity, else by the device number).
bool isNotedVolumeMounted(const ReplacementNote& note)
{
    auto at = replacement::parentOf(note.duplicate);
    do {
        at = replacement::parentOf(at);
        const auto seen = platform::status(at, false);
        if (!seen)
            continue;
        if (!S_ISDIR(seen->st_mode))
            return false;
        if (!note.volume.empty())
            return platform::fileSystemIdentity(at) == note.volume;
        return static_cast<std::uint64_t>(seen->st_dev) == note.device;
    } while (at != "/");
    return false;
}

// A folder that is not there, or lies on another device, is most often a
// volume not mounted yet (its bare mount point, or none), which may still
// hold the leftover; when the volume is mounted, the folder was moved or
// renamed, with the leftover in it. A folder at its path on the volume is
// the very folder when its inode is the one noted; a note of an earlier
// version, which does not record it, is done only when the duplicate's path
// shows the replacement never began or ended (the original, or its link or
// clone).
Leftover leftoverOf(const ReplacementNote& note)
{
    if (platform::status(note.temporary, false) || errno != ENOENT)
        return Leftover::waiting;
    const auto folder = platform::status(replacement::parentOf(note.duplicate), false);
    if (!folder && errno == ENOENT && note.inode != 0 && isNotedVolumeMounted(note))
        return Leftover::moved;
    if (!folder || !S_ISDIR(folder->st_mode))
        return Leftover::waiting;
    if (note.inode == 0)
        return Leftover::gone;  // there was no file to set aside
    if (static_cast<std::uint64_t>(folder->st_dev) != note.device)
        return Leftover::waiting;
    if (note.folder != 0)
        return static_cast<std::uint64_t>(folder->st_ino) == note.folder ? Leftover::gone : Leftover::lost;
    const auto duplicate = platform::status(note.duplicate, false);
    const bool settled = duplicate
                         && (isOriginal(note, *duplicate)
                             || isReplacement(note, note.duplicate, *duplicate, note.primary));
    return settled ? Leftover::gone : Leftover::lost;
}

// The note as this mount of its volume sees it: a volume mounted again
// under another device number (another loop device, disks found in another
// order) is still the one noted when its file system's identity is, and its
// files keep their inodes.
ReplacementNote onThisMount(ReplacementNote note)
{
    if (note.volume.empty())
        return note;
    const auto parent = replacement::parentOf(note.duplicate);
    const auto folder = platform::status(parent, false);
    if (folder && static_cast<std::uint64_t>(folder->st_dev) != note.device
        && platform::fileSystemIdentity(parent) == note.volume)
        note.device = static_cast<std::uint64_t>(folder->st_dev);
    return note;
}

// Whether the duplicate's folder lies on another device than the noted one:
// the original cannot be told from another file then.
bool isOnAnotherDevice(const ReplacementNote& note)
{
    const auto folder = platform::status(replacement::parentOf(note.duplicate), false);
    return note.inode != 0 && folder && static_cast<std::uint64_t>(folder->st_dev) != note.device;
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
        return leftoverOf(note) == Leftover::gone;  // the replacement ended, or never made its temporary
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
            return putBackOverReplacement(note, privileged, services, "the original was put back at its path");
        if (replaced) {
            auto removal = removeOriginalWithRetry(note.temporary, note.duplicate, privileged, note.roots, services);
            if (!removal.success) {
                // As a replacement that runs to its end does, the original
                // goes back rather than stay hidden until a removal works.
                const auto reason = removal.error.value_or("unknown");
                LogManager::error("Interrupted replacement of " + note.duplicate + ": cannot remove the original "
                                  + note.temporary + ": " + reason + "; putting it back");
                return putBackOverReplacement(note, privileged, services,
                                              "the original could not be removed (" + reason
                                                  + ") and was put back at its path");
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

// What opening a note found, when it gave no note to read.
enum class NoteOpening : std::uint8_t {
    locked,      // opened and locked: the descriptor is valid
    busy,        // a running replacement holds it, or it is gone
    unreadable,  // a file that cannot be opened
    notAFile,    // something other than a regular file: a pipe, a link, a folder...
};

// The note at `file` opened and locked, or none when a running replacement
// holds it or it is gone (its replacement ended between the listing and the
// lock), or when it cannot be read or is no file at all (`opening` tells).
// Nothing here waits: the open never blocks on a pipe put in a note's place,
// which would hold up every later recovery and cleanup of the session.
platform::FileDescriptor lockedNote(const fs::path& file, NoteOpening& opening)
{
    opening = NoteOpening::busy;
    auto fd = platform::openFile(file.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid()) {
        if (errno != ENOENT) {
            const auto seen = platform::status(file.string(), false);
            opening = seen && !S_ISREG(seen->st_mode) ? NoteOpening::notAFile : NoteOpening::unreadable;
        }
        return fd;
    }
    if (const auto seen = platform::status(fd.get()); !seen || !S_ISREG(seen->st_mode)) {
        opening = seen ? NoteOpening::notAFile : NoteOpening::unreadable;
        return platform::FileDescriptor();
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return platform::FileDescriptor();
    // The replacement removes its note before it lets go of the lock: a note
    // no longer at its name is one whose replacement ended.
    const auto opened = platform::status(fd.get());
    const auto named = platform::status(file.string(), false);
    if (!opened || !named || opened->st_dev != named->st_dev || opened->st_ino != named->st_ino)
        return platform::FileDescriptor();
    opening = NoteOpening::locked;
    return fd;
}

// Where the notes that cannot be read are kept, inside the notes' folder
// (whose listing takes only ".json" names): out of every later recovery's
// way, and never removed.
constexpr const char* unreadableNotesFolder = "Unreadable notes";

// The copy a damaged note still names, when what is left of it reads as a
// note's fields far enough to say (a note cut short keeps the fields before
// the cut whole); only ever shown, never acted on.
std::optional<std::string> duplicateNamedIn(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::optional<std::string> duplicate;
    std::string key;
    const nlohmann::json::parser_callback_t seen = [&](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (depth == 1 && event == Event::key)
            key = parsed.is_string() ? parsed.get<std::string>() : std::string();
        else if (depth == 1 && key == "duplicate" && (event == Event::value || event == Event::object_end)
                 && !duplicate)
            duplicate = platform::pathFromJSON(parsed);
        return true;
    };
    // Only what the callback kept is wanted, not the (discarded) whole.
    [[maybe_unused]] const auto whole = nlohmann::json::parse(*text, seen, false);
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
    auto name = file.filename().string();
    if (isDraftName(name))
        name = name.substr(1, name.size() - 1 - draftSuffix.size());
    const auto hidden = name.ends_with(".json") ? "." + name.substr(0, name.size() - 5) : std::string();
    std::string replacement = "Interrupted replacement";
    std::string lookFor;
    for (auto kind : {ReplacementNote::Kind::symlink, ReplacementNote::Kind::clone}) {
        if (!isTemporaryName(hidden, kind))
            continue;
        replacement = std::string("Interrupted ") + kindText(kind) + " replacement";
        lookFor = duplicate ? "look for the hidden file " + hidden + " beside it, which may hold the original; "
                            : "it no longer names the file it replaced: look for the hidden file " + hidden
                                  + " in the source folders that were cleaned, which may hold the original; ";
    }
    LogManager::error(replacement + (duplicate ? " of " + *duplicate : std::string())
                      + " not put right: its note cannot be read; " + lookFor + "the note is kept as " + kept);
    const std::string error = "cleanup interrupted; its note cannot be read, so it was not put right; " + lookFor
                              + "the note is kept as " + kept;
    LogManager::shared().logActivity(UIActivityType::processingFailed, duplicate.value_or(kept),
                                     {{"error", error}, {"reason", "recovery"}});
}

// What this process has told the user of already (recoveryMutex guards
// it): a situation that lasts is told once, not at every cleanup run.
std::set<std::string> toldOnce;

// A leftover that is not where it was left: the folder at the duplicate's
// path is another folder (the user moved the one that held it and made a
// new one of the same name). Nothing is touched, the note is kept aside as
// a damaged one is, and the user learns once which file was not put right
// and what hidden name to look for.
void reportLostLeftover(const fs::path& file, const ReplacementNote& note, const CleanupServices& services)
{
    const auto kept = keepAside(file, services).value_or(file.string());
    const auto folder = replacement::parentOf(note.duplicate);
    const std::string where = note.folder != 0
                                  ? "the folder " + folder + " is not the one the copy was in when the cleanup stopped"
                                  : "neither its hidden file nor the copy is in " + folder + " as the cleanup left them";
    const std::string what = where + "; look for the hidden file " + replacement::nameOf(note.temporary)
                             + ", which may hold the original, in the folder the copy was in, wherever it is now; "
                               "the note is kept as "
                             + kept;
    LogManager::error("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate
                      + " not put right: " + what);
    LogManager::shared().logActivity(UIActivityType::processingFailed, note.duplicate,
                                     {{"error", "cleanup interrupted; it was not put right: " + what},
                                      {"reason", "recovery"}});
}

// A leftover whose folder is not at its path, though the volume it was on is
// mounted: the folder was renamed or moved, the hidden file with it. Nothing
// is touched and the note stays, for a recovery that finds the folder back;
// the user learns once which file was not put right and what hidden name to
// look for.
void reportMovedFolder(const fs::path& file, const ReplacementNote& note)
{
    if (!toldOnce.insert(file.string()).second)
        return;
    const auto folder = replacement::parentOf(note.duplicate);
    const std::string what = "the folder " + folder + " is no longer there, though its volume is; look for the "
                             "hidden file " + replacement::nameOf(note.temporary)
                             + ", which may hold the original, in the folder the copy was in, wherever it is now; "
                               "the note is kept as " + file.string() + " for a later recovery";
    LogManager::error("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate
                      + " not put right: " + what);
    LogManager::shared().logActivity(UIActivityType::processingFailed, note.duplicate,
                                     {{"error", "cleanup interrupted; it was not put right: " + what},
                                      {"reason", "recovery"}});
}

// A duplicate's folder on a device other than the noted one, whose volume
// cannot be told to be the noted one: no item beside it can be told to be
// the original, so nothing is touched and the note stays for a later
// recovery; the user learns it once.
void reportOtherDevice(const fs::path& file, const ReplacementNote& note)
{
    if (!toldOnce.insert(file.string()).second)
        return;
    const std::string what = "its folder is on a volume that cannot be told to be the one it was on; the note is "
                             "kept as " + file.string() + " for a later recovery, and the hidden file "
                             + replacement::nameOf(note.temporary) + " beside it may hold the original";
    LogManager::error("Interrupted " + std::string(kindText(note.kind)) + " replacement of " + note.duplicate
                      + " not put right: " + what);
    LogManager::shared().logActivity(UIActivityType::processingFailed, note.duplicate,
                                     {{"error", "cleanup interrupted; it was not put right: " + what},
                                      {"reason", "recovery"}});
}

// A notes folder that cannot be listed hides every note in it: told once.
void reportUnlistableNotes(const fs::path& folder, const std::error_code& error)
{
    if (!toldOnce.insert(folder.string()).second)
        return;
    const std::string what = "the notes of interrupted replacements in " + folder.string()
                             + " cannot be read (" + error.message() + "), so none of them was put right";
    LogManager::error("Interrupted replacements not put right: " + what);
    LogManager::shared().logActivity(UIActivityType::processingFailed, folder.string(),
                                     {{"error", "cleanup interrupted; " + what}, {"reason", "recovery"}});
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

// The identity of the duplicate's folder and of its file system, beside the
// file's own: by them a recovery knows a folder at that path for the very
// one the hidden name was left in, and a volume mounted again under another
// device number for the same.
void noteFolderAndVolume(ReplacementNote& note)
{
    const auto parent = replacement::parentOf(note.duplicate);
    if (const auto folder = platform::status(parent, false); folder && S_ISDIR(folder->st_mode)) {
        note.folder = static_cast<std::uint64_t>(folder->st_ino);
        note.volume = platform::fileSystemIdentity(parent).value_or("");
    }
}

// A note written under its draft name, and locked.
struct DraftedNote {
    std::string draft;
    std::string file;  // the note's own name, which it takes once it is whole on disk
    platform::FileDescriptor lock;
};

// The one writer of notes, of a replacement's own and of those written ahead
// of a run's files: takes the duplicate's identity into `note`, and writes
// the note under a draft name in `folder`, locked (no recovery reads it
// while its writer holds it), and to disk too when `durable`; the step
// boundary ReplacementStep::noteDrafted follows. 0, or the errno of the
// failure, the draft then removed.
int draftNote(ReplacementNote& note, const fs::path& folder, bool durable, const CleanupServices& services,
              DraftedNote& drafted)
{
    if (auto seen = platform::status(note.duplicate, false)) {
        note.device = static_cast<std::uint64_t>(seen->st_dev);
        note.inode = static_cast<std::uint64_t>(seen->st_ino);
    }
    noteFolderAndVolume(note);
    const auto name = replacement::nameOf(note.temporary).substr(1) + ".json";
    drafted.file = (folder / name).string();
    drafted.draft = (folder / draftName(name)).string();
    drafted.lock = platform::openFile(drafted.draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!drafted.lock.valid())
        return errno;
    errno = 0;
    if (::flock(drafted.lock.get(), LOCK_EX) != 0 || !platform::writeAll(drafted.lock.get(), toJSON(note).dump())
        || (durable && platform::retryOnInterrupt([&] { return ::fsync(drafted.lock.get()); }) != 0)) {
        const int failed = errno != 0 ? errno : EIO;
        ::unlink(drafted.draft.c_str());
        drafted.lock = platform::FileDescriptor();
        return failed;
    }
    services.reachedStep(ReplacementStep::noteDrafted);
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
        if (!platform::status(note.duplicate, false))
            continue;
        DraftedNote drafted;
        if (draftNote(note, folder, false, services, drafted) != 0)
            continue;
        // Under its draft name until the sync: a power cut before it leaves
        // a draft, never a note cut short under a note's own name.
        ReplacementNoteHandle handle;
        handle.exceptionsWhenWritten_ = std::uncaught_exceptions();
        handle.file_ = drafted.draft;
        handle.temporary_ = note.temporary;
        handle.lock_ = std::move(drafted.lock);
        notes_.push_back(Ahead{std::move(note), std::move(handle), std::move(drafted.file)});
    }
    if (!syncLater)
        sync();
}

void ReplacementNotesAhead::sync()
{
    if (named_ || notes_.empty())
        return;
    // One sync writes every draft to disk; without it none is taken, and
    // each replacement writes and syncs its own.
    if (!durable_) {
        auto folderFd = platform::openFile(folder_, O_RDONLY | O_DIRECTORY);
        if (!folderFd.valid() || platform::retryOnInterrupt([&] { return ::syncfs(folderFd.get()); }) != 0) {
            notes_.clear();
            return;
        }
        durable_ = true;
    }
    // Whole on disk, each note takes its own name. No sync of these names is
    // waited for: a draft that a power cut leaves whole is read as the note
    // it is (InterruptedReplacements.h).
    for (auto& ahead : notes_) {
        if (!platform::FileManager::renameItem(ahead.handle.file_, ahead.file)) {
            ::unlink(ahead.handle.file_.c_str());
            ahead.handle.file_.clear();
            continue;
        }
        ahead.handle.file_ = ahead.file;
    }
    named_ = true;
}

void ReplacementNotesAhead::markSynced(std::uint64_t device)
{
    if (device_ != 0 && device == device_)
        durable_ = true;
}

ReplacementNoteHandle ReplacementNotesAhead::take(const ReplacementNote& note)
{
    if (!named_)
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
    const auto folder = services.replacementNotes;
    auto refused = [&](const std::string& reason) {
        handle.failure_ = "Cannot note the replacement of " + note.duplicate + " in " + folder.string() + ": "
                          + reason;
        LogManager::error(handle.failure_ + " — the file is left as it is");
    };
    if (const int failed = makeDurableFolder(folder); failed != 0) {
        refused(std::strerror(failed));
        return handle;
    }
    // The note is on disk, whole and under its name, before the replacement
    // changes anything: after a power cut the recovery must find what the
    // journal kept of the replacement's steps, and the note that explains them.
    DraftedNote drafted;
    if (const int failed = draftNote(note, folder, true, services, drafted); failed != 0) {
        refused(std::strerror(failed));
        return handle;
    }
    if (auto renamed = platform::FileManager::renameItem(drafted.draft, drafted.file); !renamed) {
        ::unlink(drafted.draft.c_str());
        refused(std::strerror(renamed.code));
        return handle;
    }
    if (const int unsynced = syncFolder(folder.string()); unsynced != 0) {
        ::unlink(drafted.file.c_str());
        refused(std::strerror(unsynced));
        return handle;
    }
    handle.file_ = drafted.file;
    handle.temporary_ = note.temporary;
    handle.lock_ = std::move(drafted.lock);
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
    if (error && error != std::errc::no_such_file_or_directory) {
        reportUnlistableNotes(services.replacementNotes, error);
        return 0;
    }
    // A draft no writer holds is one whose process ended before it took its
    // name. Whole, it may be the note of a replacement that began (a power
    // cut lost the name it had taken), and is read as that note. Cut short
    // or empty, it was never on disk whole, and no replacement begins before
    // its note is: its replacement never began, and nothing else would ever
    // remove it.
    for (const auto& draft : drafts) {
        auto opening = NoteOpening::busy;
        const auto fd = lockedNote(draft, opening);
        if (opening == NoteOpening::notAFile) {
            reportUnreadableNote(draft, std::nullopt, services);
            continue;
        }
        if (fd.valid())
            if (const auto text = platform::readWhole(fd.get(), noteSizeLimit); text && fromJSON(*text)) {
                files.push_back(draft);
                continue;
            }
        if (fd.valid() || opening == NoteOpening::unreadable) {
            LogManager::info("Removed the unfinished note of a replacement that never began: " + draft.string());
            fs::remove(draft, error);
        }
    }
    std::sort(files.begin(), files.end());
    int recovered = 0;
    for (const auto& file : files) {
        auto opening = NoteOpening::busy;
        const auto fd = lockedNote(file, opening);
        if (opening == NoteOpening::busy)
            continue;
        const auto text = fd.valid() ? platform::readWhole(fd.get(), noteSizeLimit) : std::nullopt;
        const auto parsed = text ? fromJSON(*text) : std::nullopt;
        if (!parsed) {
            reportUnreadableNote(file, text, services);
            continue;
        }
        const auto note = onThisMount(*parsed);
        if (!platform::status(note.temporary, false)) {
            switch (leftoverOf(note)) {
            case Leftover::gone:
                fs::remove(file, error);
                break;
            case Leftover::waiting:
                break;  // kept for a recovery that can see the duplicate's folder
            case Leftover::lost:
                reportLostLeftover(file, note, services);
                break;
            case Leftover::moved:
                reportMovedFolder(file, note);
                break;
            }
            continue;
        }
        if (isOnAnotherDevice(note)) {
            reportOtherDevice(file, note);
            continue;
        }
        if (recover(note, services)) {
            ++recovered;
            fs::remove(file, error);
        }
    }
    return recovered;
}

}  // namespace geminor
