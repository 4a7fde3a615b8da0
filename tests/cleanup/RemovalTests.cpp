// Removal of one item with real files, the real freedesktop Trash of a
// temporary home, and a Trash made to fail.

#include "cleanup/Removal.h"

#include "platform/SystemLocations.h"

#include "cleanup/CleanupFakes.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <sys/stat.h>

namespace geminor {
namespace {

using testing::CountingClearer;
using testing::FailingTrash;
using testing::LogCapture;
using testing::LogLine;
using testing::pathExists;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// The folder is worked out afresh on each call from the home that SystemLocations reports. The
// matching info records lie in its sibling folder "info", reached through the parent path.
std::filesystem::path trashFiles()
{
    return platform::SystemLocations::home() / ".local/share/Trash/files";
}

// Where a file of that name went in the home's Trash, with its info record.
bool inHomeTrash(const std::string& name, const std::string& contents)
{
    // This is also called for names that were not trashed, so it relies on readFile giving
    // something other than the contents when the file is missing. A file moved without its record
    // does not count as trashed.
    auto file = trashFiles() / name;
    auto info = trashFiles().parent_path() / "info" / (name + ".trashinfo");
    return readFile(file.string()) == contents && readFile(info.string()).find("DeletionDate=") != std::string::npos;
}

class RemovalTests : public ::testing::Test {
protected:
    // Empties both "files" and "info" before each test, so that a name left by an earlier test can
    // neither satisfy inHomeTrash nor clash with a new arrival. remove_all accepts a folder that
    // does not exist yet.
    void SetUp() override { std::filesystem::remove_all(trashFiles().parent_path()); }

    TempFolder temp_{"geminor-removal"};
};

// Each row runs trashOrRecover once on a fresh file, then looks in all the places the bytes could
// have gone. Checking the absent places too catches a file that was copied instead of moved.
TEST_F(RemovalTests, EachPreferenceAndFallbackPutsTheBytesWhereTheyBelong)
{
    // The one place where the row's bytes must end up. The assertions compare each location with
    // it, so a single value settles what must exist and what must not.
    enum class Where { deleted, trash, recoveryFolder, inPlace };
    struct Row {
        const char* name;
        bool recoverSpaceImmediately;
        bool trashWorks;
        bool privileged;
        bool rootFound;
        bool success;
        std::optional<RemovalDisposition> disposition;
        Where where;
        std::vector<LogLine> log;  // with <path>, <name> and <dest> filled in
        std::string error;
    };
    // Immediate deletion does not depend on the Trash. Otherwise a failed Trash leads to the
    // recovery folder just when the caller is privileged and a root holds the file. The
    // unprivileged row has a root, so it shows that the root alone is not enough.
    const std::vector<Row> rows = {
        {"delete at once", true, true, true, true, true, RemovalDisposition::deleted, Where::deleted, {}, ""},
        {"delete at once, Trash broken", true, false, false, false, true, RemovalDisposition::deleted,
         Where::deleted, {}, ""},
        {"Trash", false, true, false, false, true, RemovalDisposition::trashed, Where::trash, {}, ""},
        {"Trash, privileged", false, true, true, true, true, RemovalDisposition::trashed, Where::trash, {}, ""},
        {"Trash fails, unprivileged", false, false, false, true, false, std::nullopt, Where::inPlace, {},
         "Trashing not supported on this volume"},
        {"Trash fails, recovery folder", false, false, true, true, true, RemovalDisposition::recovered,
         Where::recoveryFolder,
         {{"INFO", "System Trash unavailable for <name> — using recovery folder"},
          {"INFO", "Moved to recovery folder: <path> → <dest>"}},
         ""},
        {"Trash fails, no root", false, false, true, false, false, std::nullopt, Where::inPlace,
         {{"INFO", "System Trash unavailable for <name> — using recovery folder"},
          {"WARNING", "Cannot determine source root for <path> — leaving it in place"}},
         "Trashing not supported on this volume; no source folder holds it, so it was left in place"},
    };
    int index = 0;
    // The Trash is not emptied between rows, so each row takes its own file name. The root is
    // built before the index moves on: the first row uses root0 with "photo 0.jpg", the second
    // root1 with "photo 1.jpg".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string root = temp_ / ("root" + std::to_string(index));
        const std::string name = "photo " + std::to_string(index++) + ".jpg";
        const std::string path = root + "/album/" + name;
        const std::string contents = "bytes of " + name;
        writeFile(path, contents);
        // Declared before the services, which keep a plain pointer to it, and alive until the end
        // of the row.
        FailingTrash failing;
        auto services = testing::servicesWith(row.recoverSpaceImmediately);
        if (!row.trashWorks)
            services.trash = &failing;
        // "/nowhere" comes first, so finding the source root means going past a root that does not
        // hold the file.
        const std::vector<std::string> roots = row.rootFound ? std::vector<std::string>{"/nowhere", root}
                                                             : std::vector<std::string>{"/nowhere"};
        // Capture starts after the file and services are set up, just before the call being
        // judged.
        LogCapture log;

        auto result = trashOrRecover(path, row.privileged, roots, services);

        // The recovery folder sits directly under the root and the "album" level is dropped:
        // root5/album/photo 5.jpg goes to root5/Geminor-Trash/photo 5.jpg.
        const std::string destination = root + "/Geminor-Trash/" + name;
        EXPECT_EQ(result.success, row.success);
        EXPECT_EQ(result.disposition, row.disposition);
        EXPECT_EQ(result.error, row.success ? std::nullopt : std::optional<std::string>(row.error));
        EXPECT_EQ(result.recoveryPath,
                  row.where == Where::recoveryFolder ? std::optional<std::string>(destination) : std::nullopt);
        EXPECT_EQ(pathExists(path), row.where == Where::inPlace);
        EXPECT_EQ(inHomeTrash(name, contents), row.where == Where::trash);
        EXPECT_EQ(readFile(destination) == contents, row.where == Where::recoveryFolder);
        // Even an empty recovery folder would be a trace on the user's volume, so it must not be
        // created unless it is used.
        if (row.where != Where::recoveryFolder) {
            EXPECT_FALSE(pathExists(root + "/Geminor-Trash"));
        }
        std::vector<LogLine> expected;
        // Taken by value because the table is const and the tokens are filled in on the copy. The
        // first occurrence of each token is replaced, which suffices as no line repeats one.
        for (auto line : row.log) {
            for (auto [token, value] : {std::pair<std::string, std::string>{"<path>", path},
                                        {"<name>", name},
                                        {"<dest>", destination}}) {
                auto at = line.message.find(token);
                if (at != std::string::npos)
                    line.message.replace(at, token.size(), value);
            }
            expected.push_back(line);
        }
        // Compares the whole list in order, so an extra line fails the row as surely as a missing
        // one.
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST_F(RemovalTests, ASymbolicLinkIsTrashedNotItsTarget)
{
    writeFile(temp_ / "target.jpg", "target");
    // The link holds a full path, so it would still lead to the target after the move. That is why
    // the last check asks is_symlink, which looks at the link itself.
    std::filesystem::create_symlink(temp_ / "target.jpg", temp_ / "link.jpg");
    auto result = trashOrRecover(temp_ / "link.jpg", false, {}, testing::servicesWith());
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(readFile(temp_ / "target.jpg"), "target");
    EXPECT_TRUE(std::filesystem::is_symlink(trashFiles() / "link.jpg"));
}

// The failing Trash and the privileged flag force the recovery route, where "clip.mov" is already
// taken. The newcomer gets a hyphen and eight uppercase hex digits between stem and extension, and
// the earlier file keeps its name and contents.
TEST_F(RemovalTests, ARecoveryFolderClashGetsATaggedName)
{
    const std::string root = temp_ / "root";
    writeFile(root + "/Geminor-Trash/clip.mov", "earlier");
    writeFile(root + "/a/clip.mov", "now");
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;

    auto result = trashOrRecover(root + "/a/clip.mov", true, {root}, services);

    ASSERT_TRUE(result.success) << result.error.value_or("");
    ASSERT_TRUE(result.recoveryPath);
    const std::string name = std::filesystem::path(*result.recoveryPath).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("clip-[0-9A-F]{8}\\.mov"))) << name;
    EXPECT_EQ(readFile(*result.recoveryPath), "now");
    EXPECT_EQ(readFile(root + "/Geminor-Trash/clip.mov"), "earlier");
}

// A taken name too long for its tag (247 bytes and more) is shortened as the
// Trash shortens one: the end of its stem goes, never inside a character,
// never its extension or the tag.
TEST_F(RemovalTests, ATakenNameTooLongForItsTagIsShortenedToFit)
{
    const std::string cjk = "\xE5\x86\x99";  // one character, three bytes
    // Repeats text, not bytes: 82 copies of the three-byte character make 246 bytes.
    const auto times = [](std::size_t count, const std::string& text) {
        std::string repeated;
        for (std::size_t i = 0; i < count; ++i)
            repeated += text;
        return repeated;
    };
    struct Row {
        const char* name;
        std::string file;
        std::string stem;  // what is left of the stem before the tag
        std::string extension;
    };
    // The tag takes 9 bytes and ".mov" 4, which leaves 242 of 255 for the stem. In the mixed row
    // byte 242 would be the first of the 81st character, so the stem stops at 1 + 80 × 3 = 241.
    // Without an extension 246 bytes remain. The Latin-1 bytes form no valid characters, so they
    // are cut at exactly 242.
    const std::vector<Row> rows = {
        {"fits with its tag", times(242, "a") + ".mov", times(242, "a"), ".mov"},
        {"247 bytes", times(243, "b") + ".mov", times(242, "b"), ".mov"},
        {"the longest name", times(251, "c") + ".mov", times(242, "c"), ".mov"},
        {"cut inside a character", "x" + times(82, cjk) + ".mov", "x" + times(80, cjk), ".mov"},
        {"no extension", times(255, "d"), times(246, "d"), ""},
        {"Latin-1, not UTF-8", times(251, "\xE9") + ".mov", times(242, "\xE9"), ".mov"},
    };
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Taking the row by reference is what makes this pointer difference its index in the
        // table; a copied row would lie outside the vector.
        const std::string root = temp_ / ("long-" + std::to_string(&row - rows.data()));
        // Occupies the wanted name first, since the tag is added on a clash.
        writeFile(root + "/Geminor-Trash/" + row.file, "earlier");
        writeFile(root + "/a/" + row.file, "now");

        auto result = trashOrRecover(root + "/a/" + row.file, true, {root}, services);

        ASSERT_TRUE(result.success) << result.error.value_or("");
        ASSERT_TRUE(result.recoveryPath);
        const std::string name = std::filesystem::path(*result.recoveryPath).filename().string();
        EXPECT_LE(name.size(), 255u);
        // Must stop the test on a mismatch: the substr calls below use offsets from the expected
        // stem and would throw on a name shorter than them.
        ASSERT_EQ(name.size(), row.stem.size() + 9 + row.extension.size()) << name;
        EXPECT_EQ(name.substr(0, row.stem.size()), row.stem);
        EXPECT_TRUE(std::regex_match(name.substr(row.stem.size(), 9), std::regex("-[0-9A-F]{8}"))) << name;
        EXPECT_EQ(name.substr(row.stem.size() + 9), row.extension);
        EXPECT_EQ(readFile(*result.recoveryPath), "now");
        EXPECT_EQ(readFile(root + "/Geminor-Trash/" + row.file), "earlier");
    }
}

// Access and modification times `ageA` and `ageM` seconds before `now`.
void age(const std::string& path, long ageA, long ageM, long now = static_cast<long>(std::time(nullptr)))
{
    // utimensat takes the access time first and the modification time second. Zero nanoseconds
    // keep both on whole seconds, so an age is an exact count of seconds.
    struct timespec times[2] = {{now - ageA, 0}, {now - ageM, 0}};
    // Stamps a symbolic link itself, not its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The clearer is asked when both times are more than 86,400 seconds old, and the Trash is tried
// again when it answers true. Since the Trash here fails each time, its call count shows how many
// attempts were made.
TEST_F(RemovalTests, AClearedBusyFlagAllowsExactlyOneSecondAttempt)
{
    struct Row {
        const char* name;
        long accessAge;
        long modificationAge;
        bool clearerAnswer;
        int clearerCalls;
        int trashCalls;
    };
    // One old time is not enough: 25 hours is 90,000 seconds and passes the limit, but 2 hours is
    // 7,200 and blocks the clearer. The limit is strict, so 86,400 gives no call and 86,401 gives
    // one. The last two rows test that edge on each time separately.
    const std::vector<Row> rows = {
        {"idle two days, cleared", 2 * 86'400, 2 * 86'400, true, 1, 2},
        {"idle two days, not cleared", 2 * 86'400, 2 * 86'400, false, 1, 1},
        {"read a day ago, changed recently", 25 * 3600, 2 * 3600, true, 0, 1},
        {"changed a day ago, read recently", 2 * 3600, 25 * 3600, true, 0, 1},
        {"exactly a day less a minute", 86'400 - 60, 86'400 - 60, true, 0, 1},
        {"exactly a day", 86'400, 86'400, true, 0, 1},
        {"a day and a second", 86'401, 86'401, true, 1, 2},
        {"read exactly a day ago, changed a day and a second ago", 86'400, 86'401, true, 0, 1},
        {"changed exactly a day ago, read a day and a second ago", 86'401, 86'400, true, 0, 1},
    };
    // A snapshot taken after each removal, because the shared counters are set back to zero before
    // the next one.
    struct Attempt {
        RemovalResult result;
        int clearerCalls = 0;
        int trashCalls = 0;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = temp_ / (std::string(row.name) + ".jpg");
        writeFile(path, "x");
        FailingTrash failing;
        CountingClearer clearer(row.clearerAnswer);
        auto services = testing::servicesWith();
        services.trash = &failing;
        services.busyFlagClearer = &clearer;

        // The rule compares whole seconds with the clock: a round in which
        // the clock ticked is run again, so that the files are exactly as
        // old as the row says when they are judged.
        std::vector<Attempt> attempts;
        // Held in an optional so that each round can drop the old capture and start an empty one,
        // while the last round's lines outlive the loop.
        std::optional<LogCapture> log;
        // A repeat is possible because the failing Trash leaves the file in place. After 20 rounds
        // the last results are judged even if the clock ticked.
        for (int round = 0; round < 20; ++round) {
            attempts.clear();
            log.emplace();
            // One reading serves both the stamping of the file and the check at the end of the
            // round.
            const auto now = std::time(nullptr);
            age(path, row.accessAge, row.modificationAge, static_cast<long>(now));
            // Both entry points must follow the same retry rule, so each row runs through the two
            // of them in turn.
            const std::vector<std::function<RemovalResult()>> removals = {
                [&] { return removeWithRetry(path, false, {}, services); },
                [&] { return removeOriginalWithRetry(path, path, false, {}, services); }};
            for (const auto& remove : removals) {
                failing.calls = 0;
                clearer.calls = 0;
                auto result = remove();
                attempts.push_back({result, clearer.calls.load(), failing.calls.load()});
            }
            // An unchanged second means that both removals saw the ages the row asks for.
            if (std::time(nullptr) == now)
                break;
        }
        for (const auto& attempt : attempts) {
            EXPECT_FALSE(attempt.result.success);
            EXPECT_EQ(attempt.result.error, "Trashing not supported on this volume");
            EXPECT_EQ(attempt.clearerCalls, row.clearerCalls);
            EXPECT_EQ(attempt.trashCalls, row.trashCalls);
        }
        // The capture covers both removals, so this shows that the message was logged by at least
        // one of them, and by neither when there was no retry.
        EXPECT_EQ(log->has("INFO", "Cleared stale busy flag on " + path + ", retrying removal"), row.trashCalls == 2);
        EXPECT_TRUE(pathExists(path));
    }
}

// Three days is well past the age limit, so the refusal for the old file comes from the system
// clearer and not from the age rule. A missing file also gives false, and neither case logs
// anything.
TEST_F(RemovalTests, TheSystemClearerNeverClearsAnything)
{
    const std::string path = temp_ / "old.jpg";
    writeFile(path, "x");
    age(path, 3 * 86'400, 3 * 86'400);
    LogCapture log;
    EXPECT_FALSE(clearStaleBusyFlag(path, BusyFlagClearer::system()));
    EXPECT_FALSE(clearStaleBusyFlag(temp_ / "missing", BusyFlagClearer::system()));
    EXPECT_TRUE(log.lines().empty());
}

// Deletes at once with a privileged caller and a root that would hold the path, so a recovery
// folder would be possible. The system's own error must come back instead, with no such folder
// made.
TEST_F(RemovalTests, ADeletionThatFailsIsNotTurnedIntoAnotherKindOfRemoval)
{
    const std::string missing = temp_ / "gone.jpg";
    auto result = removeWithRetry(missing, true, {temp_.path().string()}, testing::servicesWith(true));
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.value_or("").find("No such file or directory"), std::string::npos) << *result.error;
    EXPECT_FALSE(pathExists(temp_ / "Geminor-Trash"));
}

}  // namespace
}  // namespace geminor
