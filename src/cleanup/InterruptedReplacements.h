#pragma once

// A replacement in place leaves hidden items beside the duplicate while it
// runs (the link or clone being made, then the original under the temporary
// name). A process that ends between its steps would leave them there for
// good, unseen by the scan, which skips hidden names. So each replacement
// first writes a small note of what it may leave into a folder of the
// application's data (CleanupServices::replacementNotes) and removes the note
// when it returns; the next cleanup run and the application's start read the
// notes left behind and finish or undo each replacement. Nothing walks the
// source folders to find leftovers.

#include "cleanup/CleanupServices.h"
#include "platform/FileDescriptor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace geminor {

// What one replacement may leave: `temporary` beside `duplicate` (a name of
// pendingPathFor or temporaryClonePathFor), and the identity of the
// duplicate's own file, taken before anything changed, with that of its
// folder (the inode; 0 when unknown) and of its file system (its UUID, which
// outlives a change of device number; empty when unknown).
struct ReplacementNote {
    enum class Kind : std::uint8_t { symlink, clone };
    Kind kind = Kind::symlink;
    std::string duplicate;
    std::string temporary;
    std::string primary;
    std::vector<std::string> roots;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t folder = 0;
    std::string volume = {};
};

// The note of one replacement under way: written when made, removed when
// it goes out of scope, unless kept for the next recovery (a replacement
// that returns with the original still under its temporary name, or one that
// an exception leaves). While it lives it holds an exclusive lock on the note
// file, which tells every recovery, of this process or of another instance
// sharing the folder, that the replacement is still running.
class ReplacementNoteHandle {
public:
    ReplacementNoteHandle() = default;
    ReplacementNoteHandle(ReplacementNoteHandle&& other) noexcept;
    ReplacementNoteHandle& operator=(ReplacementNoteHandle&&) = delete;
    ReplacementNoteHandle(const ReplacementNoteHandle&) = delete;
    ~ReplacementNoteHandle();

    // Whether the note is on disk; when not, `failure()` says why, naming the
    // duplicate, and the replacement must not begin.
    bool written() const { return !file_.empty(); }
    const std::string& failure() const { return failure_; }
    void keep() { kept_ = true; }
    // The hidden name the note gives for the replacement's temporary item.
    const std::string& temporary() const { return temporary_; }

private:
    friend ReplacementNoteHandle writeReplacementNote(ReplacementNote note, const CleanupServices& services);
    friend class ReplacementNotesAhead;
    std::string file_;
    std::string temporary_;
    std::string failure_;
    platform::FileDescriptor lock_;
    bool kept_ = false;
    int exceptionsWhenWritten_ = 0;
};

// The notes of a run's next replacements, written ahead together and made
// durable with one sync of the notes' volume instead of one for each. Each
// is written as a replacement writes its own (writeReplacementNote), under
// its draft name, and takes its own name only once the sync has written it
// whole to disk. A note is taken by writeReplacementNote for its duplicate
// while that is still the file it was noted for; the notes not taken are
// removed when this goes.
class ReplacementNotesAhead {
public:
    // Drafts a note for each of `notes` (their identities taken now); none
    // is taken before they are on disk and named: synced and named here, or,
    // when `syncLater`, by sync(), after a sync of their volume that
    // markSynced() reports or with one of its own.
    ReplacementNotesAhead(std::vector<ReplacementNote> notes, const CleanupServices& services,
                          bool syncLater = false);

    // Syncs the notes' volume, unless a sync of it since the notes were
    // written was reported, then gives each note its own name; none are
    // kept when the sync fails.
    void sync();
    // Reports a sync of the volume `device`, made after the notes were written.
    void markSynced(std::uint64_t device);
    // The volume of the notes' folder.
    std::uint64_t device() const { return device_; }

    // The handle of the note written ahead for the same replacement as
    // `note` (its kind, duplicate and primary), when the duplicate's path
    // still holds the file it was written for; an empty handle otherwise.
    ReplacementNoteHandle take(const ReplacementNote& note);

private:
    struct Ahead {
        ReplacementNote note;
        ReplacementNoteHandle handle;  // its file the draft until the sync, then the note's own name
        std::string file;
    };
    std::vector<Ahead> notes_;
    std::string folder_;
    std::uint64_t device_ = 0;
    bool durable_ = false;  // the drafts are on disk
    bool named_ = false;    // and under their own names: they may be taken
};

// Takes the duplicate's identity and writes the note before the first step:
// drafted under a name no recovery takes for a note (the step boundary
// ReplacementStep::noteDrafted follows), then renamed to its own, the note
// and its folder synced to disk before the handle is returned. A note that
// cannot be written is logged, and the handle says so (written() false): a
// replacement nobody could put right after an interruption is not begun.
// A note written ahead for the same replacement (services.notesAhead) is
// taken instead, with its own temporary name (the handle's temporary()).
ReplacementNoteHandle writeReplacementNote(ReplacementNote note, const CleanupServices& services);

// Reads the notes that no running replacement holds locked and puts each
// duplicate right (a draft a writer left unlocked is read as a note when it
// is whole, as a power cut may leave the draft of a note that had taken its
// name; empty or cut short, it was never on disk whole, so its replacement
// never began, and it is removed): the file the user had is at its path (the original, or
// the finished link or clone), the original goes where a removal sends it
// (Trash, recovery folder or deletion, under its own name), and nothing
// hidden stays. A leftover is touched only when it has the temporary name
// the note gives and its pairing with the item at the duplicate's path is
// certain (the link's target is the primary, the clone's bytes are the
// original's, and a link's primary holds the original's bytes); otherwise
// the original is put back at its path and the other item, unless it is a
// link to the primary or an empty file under the clone's temporary name
// (created, never filled: it holds nothing), goes to the Trash under the
// duplicate's name, never deleted. An original that cannot be removed goes
// back to its path in place of its link or clone. A note whose duplicate's
// folder cannot be seen (its volume is not mounted) is kept for a later
// recovery; a volume mounted again under another device number is known by
// its file system's UUID, and one that cannot be told to be the noted
// volume is not acted on (its note stays, told once). A note that cannot be
// read, or is no regular file (never waited on), touches nothing and is
// never removed: it is moved, under its name, to the folder "Unreadable
// notes" inside the notes' folder, and the log and the activity list say
// once which replacement was not put right and what hidden name to look
// for. So is a note whose temporary is absent from a folder at the
// duplicate's folder's path that is not the very folder it was left in. A
// notes' folder that cannot be listed is told once. Each
// replacement put right leaves a log line and an activity entry. Blocks on
// file I/O: never on the main thread. Returns how many were put right.
int recoverInterruptedReplacements(const CleanupServices& services);

}  // namespace geminor
