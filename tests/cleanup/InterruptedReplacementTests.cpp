// What an interrupted replacement left beside a duplicate, laid out on real
// files as each step leaves it, and put right by the recovery the next run
// or start makes: the user's file at its path, the original in the real Trash
// of a temporary home under its own name, nothing hidden left, and nothing
// deleted that is not certainly a copy.

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement.h"
#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "platform/SystemLocations.h"
#include "scan/database/FileStamp.h"

#include "cleanup/CleanupFakes.h"
#include "cleanup/TrashRecords.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace geminor {
namespace {

using testing::LogCapture;
using testing::pathExists;
using testing::readFile;
using testing::TempFolder;
using testing::trashedPathOf;
using testing::writeFile;
using testing::linkContent;
using testing::namesIn;

namespace fs = std::filesystem;

ino_t inodeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A recovery's count, or none when it has not returned within a limit far
// beyond what it needs; a pipe in the notes' folder that holds it is then
// opened from its other end, so that it returns and the test goes on.
std::optional<int> recoverWithoutWaiting(const CleanupServices& services)
{
    auto recovery = std::async(std::launch::async, [&] { return recoverInterruptedReplacements(services); });
    if (recovery.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        return recovery.get();
    for (const auto& entry : fs::directory_iterator(services.replacementNotes))
        if (entry.is_fifo()) {
            const int writer = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
    recovery.wait();
    return std::nullopt;
}

class InterruptedReplacementTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(platform::SystemLocations::homeTrash());
        services_.replacementNotes = temp_ / "notes";
        writeFile(primary_, "shared bytes");
        writeFile(duplicate_, "shared bytes");
    }

    // The note a replacement of `kind` writes before its first step, left
    // behind as a killed process leaves it.
    std::string noteReplacement(ReplacementNote::Kind kind)
    {
        const auto temporary =
            kind == ReplacementNote::Kind::symlink ? pendingPathFor(duplicate_) : temporaryClonePathFor(duplicate_);
        auto handle = writeReplacementNote(
            ReplacementNote{kind, duplicate_, temporary, primary_, {temp_.path().string()}, 0, 0}, services_);
        handle.keep();
        return temporary;
    }

    fs::path trashed(const std::string& name) const { return platform::SystemLocations::homeTrash() / "files" / name; }

    TempFolder temp_{"geminor-interrupted"};
    std::string primary_ = temp_ / "primary/p.jpg";
    std::string copies_ = temp_ / "copies";
    std::string duplicate_ = temp_ / "copies/d.jpg";
    CleanupServices services_ = testing::servicesWith();
};

TEST_F(InterruptedReplacementTests, EachLeftoverIsFinishedOrUndoneAndNothingHiddenStays)
{
    enum class Path { original, link, clone, primaryBytes };
    struct Row {
        const char* name;
        ReplacementNote::Kind kind;
        // Lays out what the replacement had done when it stopped.
        std::function<void(const std::string& duplicate, const std::string& temporary, const std::string& primary)>
            layOut;
        Path path;                      // what the duplicate's path holds afterwards
        const char* inTrash;            // the bytes the Trash holds under "d.jpg", or none
        const char* logLine;            // after "Interrupted <kind> replacement of <duplicate>"
    };
    auto exchange = [](const std::string& a, const std::string& b) {
        ASSERT_TRUE(platform::FileManager::exchangeItems(a, b));
    };
    const std::vector<Row> rows = {
        {"link made beside the file", ReplacementNote::Kind::symlink,
         [](auto&, auto& temporary, auto& primary) { fs::create_symlink(primary, temporary); }, Path::original,
         nullptr, ": the file was left as it was"},
        {"file set aside, path empty", ReplacementNote::Kind::symlink,
         [](auto& duplicate, auto& temporary, auto&) { fs::rename(duplicate, temporary); }, Path::original, nullptr,
         ": the original was put back at its path"},
        {"link exchanged in", ReplacementNote::Kind::symlink,
         [&](auto& duplicate, auto& temporary, auto& primary) {
             fs::create_symlink(primary, temporary);
             exchange(temporary, duplicate);
         },
         Path::link, "shared bytes", " completed: the original went to "},
        // The link is finished only while its primary holds the original's
        // bytes; else the original is the only copy, and goes back.
        {"link exchanged in, primary deleted since", ReplacementNote::Kind::symlink,
         [&](auto& duplicate, auto& temporary, auto& primary) {
             fs::create_symlink(primary, temporary);
             exchange(temporary, duplicate);
             fs::remove(primary);
         },
         Path::original, nullptr, ": the original was put back at its path"},
        {"link exchanged in, primary edited since", ReplacementNote::Kind::symlink,
         [&](auto& duplicate, auto& temporary, auto& primary) {
             fs::create_symlink(primary, temporary);
             exchange(temporary, duplicate);
             writeFile(primary, "edited bytes");
         },
         Path::original, nullptr, ": the original was put back at its path"},
        {"clone made beside the file", ReplacementNote::Kind::clone,
         [](auto&, auto& temporary, auto&) { writeFile(temporary, "shared bytes"); }, Path::original, nullptr,
         ": the file was left as it was"},
        // Made, never filled: an empty file of ours, not the user's.
        {"clone's file made, nothing cloned into it", ReplacementNote::Kind::clone,
         [](auto&, auto& temporary, auto&) { writeFile(temporary, ""); }, Path::original, nullptr,
         ": the file was left as it was"},
        {"clone exchanged in", ReplacementNote::Kind::clone,
         [&](auto& duplicate, auto& temporary, auto&) {
             writeFile(temporary, "shared bytes");
             exchange(temporary, duplicate);
         },
         Path::clone, "shared bytes", " completed: the original went to "},
        {"original removed, clone not yet moved in", ReplacementNote::Kind::clone,
         [](auto& duplicate, auto& temporary, auto&) {
             writeFile(temporary, "shared bytes");
             fs::remove(duplicate);
         },
         Path::primaryBytes, nullptr, " completed: the clone took its path"},
        // In doubt: nothing deleted, the unidentified item kept in the Trash.
        {"a clone whose bytes differ", ReplacementNote::Kind::clone,
         [](auto&, auto& temporary, auto&) { writeFile(temporary, "other bytes"); }, Path::original, "other bytes",
         ": an item beside it that the cleanup could not identify went to "},
        {"a link elsewhere took the path", ReplacementNote::Kind::symlink,
         [&](auto& duplicate, auto& temporary, auto&) {
             fs::create_symlink("/elsewhere", temporary);
             exchange(temporary, duplicate);
         },
         Path::original, "", ": an item beside it that the cleanup could not identify went to "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        fs::remove_all(copies_);
        writeFile(duplicate_, "shared bytes");
        const auto original = inodeOf(duplicate_);
        const auto temporary = noteReplacement(row.kind);
        row.layOut(duplicate_, temporary, primary_);
        LogCapture log;
        LogManager::shared().clearActivity();

        EXPECT_EQ(recoverInterruptedReplacements(services_), 1);

        EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
        EXPECT_TRUE(fs::is_empty(services_.replacementNotes));
        switch (row.path) {
        case Path::original:
            EXPECT_EQ(inodeOf(duplicate_), original);
            EXPECT_EQ(readFile(duplicate_), "shared bytes");
            break;
        case Path::link:
            EXPECT_EQ(linkContent(duplicate_), primary_);
            break;
        case Path::clone:
        case Path::primaryBytes:
            EXPECT_NE(inodeOf(duplicate_), original);
            EXPECT_EQ(readFile(duplicate_), "shared bytes");
            EXPECT_FALSE(fs::is_symlink(duplicate_));
            break;
        }
        if (row.inTrash) {
            EXPECT_TRUE(fs::is_symlink(trashed("d.jpg")) || readFile(trashed("d.jpg").string()) == row.inTrash);
            EXPECT_EQ(trashedPathOf(trashed("d.jpg").string()), duplicate_);
        } else {
            EXPECT_FALSE(pathExists(trashed("d.jpg").string()));
        }
        const std::string prefix = std::string("Interrupted ")
                                   + (row.kind == ReplacementNote::Kind::symlink ? "symlink" : "clone")
                                   + " replacement of " + duplicate_ + row.logLine;
        const auto lines = log.linesContaining("INFO", prefix);
        EXPECT_EQ(lines.size(), 1U) << prefix;
        const auto activities = LogManager::shared().activityEvents();
        ASSERT_FALSE(activities.empty());
        EXPECT_EQ(activities.front().filePath, duplicate_);
        EXPECT_EQ(activities.front().details.at("reason"), "recovery");
    }
}

TEST_F(InterruptedReplacementTests, WithoutAnExchangeTheLinkMakesWayForTheOriginal)
{
    services_.exchangeItems = [](const std::string& a, const std::string& b) {
        return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
    };
    const auto original = inodeOf(duplicate_);
    const auto temporary = noteReplacement(ReplacementNote::Kind::symlink);
    fs::rename(duplicate_, temporary);
    fs::create_symlink(primary_, duplicate_);
    fs::remove(primary_);
    LogCapture log;

    EXPECT_EQ(recoverInterruptedReplacements(services_), 1);

    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(inodeOf(duplicate_), original);
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
    EXPECT_FALSE(pathExists(trashed("d.jpg").string()));
    EXPECT_TRUE(log.has("INFO", "Interrupted symlink replacement of " + duplicate_
                                    + ": the original was put back at its path"));
    EXPECT_TRUE(fs::is_empty(services_.replacementNotes));
}

TEST_F(InterruptedReplacementTests, ANoteThatNamesNoTemporaryOfOursTouchesNothing)
{
    // A hidden file of the user's beside the duplicate, named by a note that
    // was not written by a replacement.
    const std::string hidden = copies_ + "/.notes.txt";
    writeFile(hidden, "the user's");
    fs::create_directories(services_.replacementNotes);
    std::ofstream(services_.replacementNotes / "forged.json")
        << R"({"kind":"symlink","duplicate":")" << duplicate_ << R"(","temporary":")" << hidden
        << R"(","primary":")" << primary_ << R"(","roots":[],"device":0,"inode":0})";
    std::ofstream(services_.replacementNotes / "cut.json") << R"({"kind":"sym)";

    EXPECT_EQ(recoverInterruptedReplacements(services_), 0);

    EXPECT_EQ(readFile(hidden), "the user's");
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
    // Neither note is of any use, and neither is removed: both are kept aside.
    EXPECT_EQ(namesIn(services_.replacementNotes.string()), (std::set<std::string>{"Unreadable notes"}));
    EXPECT_EQ(namesIn((services_.replacementNotes / "Unreadable notes").string()),
              (std::set<std::string>{"cut.json", "forged.json"}));
}

// A note that cannot be read says nothing certain about what its
// replacement left, so nothing beside the copy is touched; the note is never
// removed but kept aside under its name, and the user is told once which
// replacement was not put right and which hidden name to look for. Every
// other note recovers as before.
TEST_F(InterruptedReplacementTests, ADamagedNoteIsKeptAsideAndToldOnceNeverRemoved)
{
    struct Row {
        const char* name;
        // Damages the note at `file`, whose text was `text`.
        std::function<void(const fs::path& file, const std::string& text)> damage;
        bool namesTheCopy;  // what is left of the note still names the copy
    };
    const auto rewrite = [](const fs::path& file, const std::string& text) {
        fs::remove(file);
        writeFile(file.string(), text);
    };
    const std::vector<Row> rows = {
        {"emptied by a power cut", [&](auto& file, auto&) { rewrite(file, ""); }, false},
        // The fields before the cut are whole, the copy's name among them.
        {"cut short", [&](auto& file, auto& text) { rewrite(file, text.substr(0, text.size() / 2)); }, true},
        {"cut short before the copy's name",
         [&](auto& file, auto& text) { rewrite(file, text.substr(0, text.find("\"duplicate\""))); }, false},
        {"garbled", [&](auto& file, auto&) { rewrite(file, std::string("\0\xFF\x13 not a note", 14)); }, false},
        {"a field of the wrong kind",
         [&](auto& file, auto& text) {
             auto json = nlohmann::json::parse(text);
             json["inode"] = "many";
             rewrite(file, json.dump());
         },
         true},
        {"larger than any note",
         [&](auto& file, auto& text) { rewrite(file, text + std::string((1 << 20) + 1, ' ')); }, false},
        {"a link",
         [&](auto& file, auto& text) {
             writeFile(temp_ / "elsewhere.json", text);
             fs::remove(file);
             fs::create_symlink(temp_ / "elsewhere.json", file);
         },
         false},
        {"a folder",
         [&](auto& file, auto& text) {
             fs::remove(file);
             writeFile((file / "inside").string(), text);
         },
         false},
        {"a socket, which cannot be opened",
         [&](auto& file, auto&) {
             fs::remove(file);
             const auto folder = platform::openFile(file.parent_path().string(), O_RDONLY | O_DIRECTORY);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const auto path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + file.filename().string();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size());
             const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(listener);
         },
         false},
        // Opened for reading, a pipe waits for a writer that never comes.
        {"a pipe",
         [&](auto& file, auto&) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        fs::remove_all(copies_);
        fs::remove_all(services_.replacementNotes);
        writeFile(duplicate_, "shared bytes");
        const std::string other = copies_ + "/e.jpg";
        writeFile(other, "shared bytes");
        // Both interrupted once the link had taken the copy's path.
        const auto temporary = noteReplacement(ReplacementNote::Kind::symlink);
        fs::create_symlink(primary_, temporary);
        ASSERT_TRUE(platform::FileManager::exchangeItems(temporary, duplicate_));
        const auto otherTemporary = pendingPathFor(other);
        writeReplacementNote(ReplacementNote{ReplacementNote::Kind::symlink, other, otherTemporary, primary_,
                                             {temp_.path().string()}, 0, 0},
                             services_)
            .keep();
        fs::create_symlink(primary_, otherTemporary);
        ASSERT_TRUE(platform::FileManager::exchangeItems(otherTemporary, other));
        const auto hidden = fs::path(temporary).filename().string();
        const auto noteName = hidden.substr(1) + ".json";
        const auto note = services_.replacementNotes / noteName;
        const auto text = readFile(note.string());
        row.damage(note, text);
        const auto keptAside = services_.replacementNotes / "Unreadable notes" / noteName;
        LogCapture log;
        LogManager::shared().clearActivity();

        EXPECT_EQ(recoverWithoutWaiting(services_), 1);

        // The other copy was put right; this one is left as the replacement left it.
        EXPECT_EQ(linkContent(other), primary_);
        EXPECT_EQ(readFile(trashed("e.jpg").string()), "shared bytes");
        EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg", "e.jpg", hidden}));
        EXPECT_EQ(linkContent(duplicate_), primary_);
        EXPECT_EQ(readFile(temporary), "shared bytes");
        // The note is kept aside, whatever it is, and nothing else stays.
        EXPECT_EQ(namesIn(services_.replacementNotes.string()), (std::set<std::string>{"Unreadable notes"}));
        ASSERT_TRUE(fs::is_directory(keptAside.parent_path()));
        EXPECT_EQ(namesIn(keptAside.parent_path().string()), (std::set<std::string>{noteName}));
        EXPECT_TRUE(fs::exists(fs::symlink_status(keptAside)));
        // Told once, in the log and the activity list: which copy when the
        // note still names it, the hidden name, and where the note is.
        const auto lines = log.linesContaining("ERROR", hidden);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(keptAside.string()), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(duplicate_) != std::string::npos, row.namesTheCopy) << lines[0];
        std::vector<UILogEvent> told;
        for (const auto& event : LogManager::shared().activityEvents())
            if (event.activityType == UIActivityType::processingFailed && event.details.count("error")
                && event.details.at("error").find(hidden) != std::string::npos)
                told.push_back(event);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].filePath, row.namesTheCopy ? duplicate_ : keptAside.string());
        EXPECT_EQ(told[0].details.at("reason"), "recovery");

        LogCapture again;
        LogManager::shared().clearActivity();
        EXPECT_EQ(recoverWithoutWaiting(services_), 0);
        EXPECT_TRUE(again.linesContaining("ERROR", hidden).empty());
        EXPECT_TRUE(LogManager::shared().activityEvents().empty());
        EXPECT_TRUE(fs::exists(fs::symlink_status(keptAside)));
        EXPECT_EQ(readFile(temporary), "shared bytes");
        fs::remove_all(copies_);
    }
}

// Names that are not UTF-8 (Latin-1 here) are kept in the note byte for
// byte, so the recovery finds the very files; a note an earlier version
// wrote, with plain strings, still reads.
TEST_F(InterruptedReplacementTests, ANoteKeepsEveryByteOfItsPathsAndEarlierNotesStillRead)
{
    struct Row {
        const char* name;
        std::string folder;  // of the copies, below the temporary folder
        bool earlierForm;    // written as an earlier version wrote it
    };
    const std::vector<Row> rows = {
        {"Latin-1 names", "Caf\xE9 \xE0", false},
        {"an earlier version's note", "Caf\xC3\xA9", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(platform::SystemLocations::homeTrash());
        fs::remove_all(services_.replacementNotes);
        const std::string folder = temp_ / row.folder;
        if (row.earlierForm) {
            // Valid UTF-8 throughout, as every note of earlier versions is.
            const std::string plain = folder + "/d\xC3\xA9.jpg";
            const std::string primary = folder + "/primary \xC3\xA9.jpg";
            writeFile(primary, "shared bytes");
            writeFile(plain, "shared bytes");
            const auto plainTemporary = pendingPathFor(plain);
            struct stat original;
            ASSERT_EQ(::lstat(plain.c_str(), &original), 0);
            fs::create_directories(services_.replacementNotes);
            std::ofstream(services_.replacementNotes / (fs::path(plainTemporary).filename().string().substr(1) + ".json"))
                << nlohmann::json{{"kind", "symlink"},
                                  {"duplicate", plain},
                                  {"temporary", plainTemporary},
                                  {"primary", primary},
                                  {"roots", nlohmann::json::array({folder})},
                                  {"device", static_cast<std::uint64_t>(original.st_dev)},
                                  {"inode", static_cast<std::uint64_t>(original.st_ino)}}
                       .dump();
            fs::create_symlink(primary, plainTemporary);
            ASSERT_TRUE(platform::FileManager::exchangeItems(plainTemporary, plain));

            EXPECT_EQ(recoverInterruptedReplacements(services_), 1);
            EXPECT_EQ(linkContent(plain), primary);
            EXPECT_EQ(readFile(trashed("d\xC3\xA9.jpg").string()), "shared bytes");
            EXPECT_EQ(trashedPathOf(trashed("d\xC3\xA9.jpg").string()), plain);
        } else {
            const std::string duplicate = folder + "/d\xE9j\xE0.jpg";
            const std::string primary = folder + "/primary \xE9.jpg";
            const std::string expectedName = "d\xE9j\xE0.jpg";
            writeFile(primary, "shared bytes");
            writeFile(duplicate, "shared bytes");
            const auto temporary = pendingPathFor(duplicate);
            {
                // Left behind as a killed process leaves it: kept, unlocked.
                auto handle = writeReplacementNote(
                    ReplacementNote{ReplacementNote::Kind::symlink, duplicate, temporary, primary, {folder}, 0, 0},
                    services_);
                ASSERT_TRUE(handle.written()) << handle.failure();
                handle.keep();
            }
            const auto note = readFile((services_.replacementNotes
                                        / (fs::path(temporary).filename().string().substr(1) + ".json"))
                                           .string());
            EXPECT_TRUE(nlohmann::json::parse(note, nullptr, false).is_object()) << note;
            fs::create_symlink(primary, temporary);
            ASSERT_TRUE(platform::FileManager::exchangeItems(temporary, duplicate));

            EXPECT_EQ(recoverInterruptedReplacements(services_), 1);
            EXPECT_EQ(linkContent(duplicate), primary);
            EXPECT_EQ(readFile(trashed(expectedName).string()), "shared bytes");
            EXPECT_EQ(trashedPathOf(trashed(expectedName).string()), duplicate);
        }
        for (const auto& name : namesIn(folder))
            EXPECT_NE(name.front(), '.') << name;
        EXPECT_TRUE(fs::is_empty(services_.replacementNotes));
    }
}

// A draft a writer left when its process ended (its replacement never
// began) is removed by the next recovery; one a writer still holds is not.
TEST_F(InterruptedReplacementTests, ADraftNoWriterHoldsIsRemovedAndOneBeingWrittenIsKept)
{
    fs::create_directories(services_.replacementNotes);
    const auto left = services_.replacementNotes / ("." + fs::path(pendingPathFor(duplicate_)).filename().string().substr(1)
                                                    + ".json.draft");
    const auto held = services_.replacementNotes / ("." + fs::path(temporaryClonePathFor(duplicate_)).filename().string().substr(1)
                                                    + ".json.draft");
    writeFile(left.string(), "");
    writeFile(held.string(), R"({"kind":"clo)");
    const auto writer = platform::openFile(held.string(), O_RDONLY);
    ASSERT_TRUE(writer.valid());
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    EXPECT_EQ(recoverInterruptedReplacements(services_), 0);

    EXPECT_FALSE(pathExists(left.string()));
    EXPECT_TRUE(pathExists(held.string()));
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
}

// A pipe under a draft's name is no draft of a writer: the recovery does not
// wait on it, keeps it aside as it keeps a note it cannot read, and says so
// once; the notes after it are recovered as ever.
TEST_F(InterruptedReplacementTests, ADraftThatIsAPipeIsKeptAsideWithoutWaiting)
{
    const auto hidden = fs::path(pendingPathFor(duplicate_)).filename().string();
    fs::create_directories(services_.replacementNotes);
    const auto draft = services_.replacementNotes / (hidden + ".json.draft");
    ASSERT_EQ(::mkfifo(draft.c_str(), 0600), 0);
    const auto temporary = noteReplacement(ReplacementNote::Kind::symlink);
    fs::create_symlink(primary_, temporary);
    LogCapture log;
    LogManager::shared().clearActivity();

    EXPECT_EQ(recoverWithoutWaiting(services_), 1);

    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    const auto keptAside = services_.replacementNotes / "Unreadable notes" / draft.filename();
    EXPECT_EQ(namesIn(services_.replacementNotes.string()), (std::set<std::string>{"Unreadable notes"}));
    EXPECT_TRUE(fs::is_fifo(keptAside));
    const auto lines = log.linesContaining("ERROR", hidden);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(keptAside.string()), std::string::npos) << lines[0];
    std::size_t told = 0;
    for (const auto& event : LogManager::shared().activityEvents())
        told += event.filePath == keptAside.string() && event.activityType == UIActivityType::processingFailed;
    EXPECT_EQ(told, 1u);
}

// A notes' folder that cannot be listed hides every interrupted replacement
// in it: the user is told, once, and nothing else is touched.
TEST_F(InterruptedReplacementTests, ANotesFolderThatCannotBeReadIsToldOnce)
{
    const auto notes = temp_ / "blocked-notes";
    writeFile(notes, "a file where the folder should be");
    services_.replacementNotes = notes;
    LogCapture log;
    LogManager::shared().clearActivity();

    EXPECT_EQ(recoverInterruptedReplacements(services_), 0);
    EXPECT_EQ(recoverInterruptedReplacements(services_), 0);

    const auto lines = log.linesContaining("ERROR", notes.string());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::strerror(ENOTDIR)), std::string::npos) << lines[0];
    std::size_t told = 0;
    for (const auto& event : LogManager::shared().activityEvents())
        told += event.filePath == notes.string() && event.activityType == UIActivityType::processingFailed
                && event.details.at("reason") == "recovery";
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(readFile(notes), "a file where the folder should be");
}

// With nowhere to write its note, a replacement is not begun: the file
// fails with a text that names it, and nothing beside it changes.
TEST_F(InterruptedReplacementTests, AReplacementWhoseNoteCannotBeWrittenIsNotBegun)
{
    // Where the notes' folder should be, a file.
    writeFile(temp_ / "blocked", "");
    services_.replacementNotes = temp_ / "blocked/notes";
    const auto original = inodeOf(duplicate_);
    LogCapture log;

    auto linked = replaceWithSymlink(duplicate_, primary_, false, {temp_.path().string()}, services_);
    auto cloned = replaceWithClone(duplicate_, primary_, currentStamp(primary_).value_or(FileStamp{}), false,
                                   {temp_.path().string()}, services_);

    EXPECT_FALSE(linked.success);
    EXPECT_EQ(linked.error.value_or("").rfind("Failed to prepare for symlink: Cannot note the replacement of "
                                              + duplicate_ + " in ", 0),
              0u)
        << linked.error.value_or("");
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().code, 1);
    EXPECT_EQ(cloned.error().description.rfind("Failed to prepare for clone: Cannot note the replacement of "
                                               + duplicate_ + " in ", 0),
              0u)
        << cloned.error().description;
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(inodeOf(duplicate_), original);
    EXPECT_FALSE(pathExists(trashed("d.jpg").string()));
    EXPECT_EQ(log.linesContaining("ERROR", "Cannot note the replacement of " + duplicate_).size(), 2u);
}

TEST_F(InterruptedReplacementTests, ANoteOfAReplacementStillRunningIsLeftAlone)
{
    const auto temporary = pendingPathFor(duplicate_);
    auto running = writeReplacementNote(
        ReplacementNote{ReplacementNote::Kind::symlink, duplicate_, temporary, primary_, {}, 0, 0}, services_);
    fs::create_symlink(primary_, temporary);

    EXPECT_EQ(recoverInterruptedReplacements(services_), 0);
    EXPECT_EQ(linkContent(temporary), primary_);
    EXPECT_FALSE(fs::is_empty(services_.replacementNotes));
}

}  // namespace
}  // namespace geminor
