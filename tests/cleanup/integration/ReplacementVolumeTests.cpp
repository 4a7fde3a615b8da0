// Replacements and removals on loop-mounted file systems: reflink clones on
// XFS, a clone refused by ext4, a Trash a volume does not offer, and the
// probe killed at every step boundary.

#include "cleanup/CleanupReport.h"
#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Removal.h"
#include "cleanup/Replacement.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "platform/ControlCharacters.h"
#include "platform/VolumeInfo.h"

#include "cleanup/CleanupFakes.h"
#include "cleanup/TrashRecords.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <random>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace geminor {
namespace {

using testing::captureProgram;
using testing::FailingTrash;
using testing::LogCapture;
using testing::LogLine;
using testing::LoopMount;
using testing::pathExists;
using testing::readFile;
using testing::trashedPathOf;
using testing::writeFile;
using testing::namesIn;

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Whether the first extent of the file is shared with another file.
bool sharesExtents(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> buffer(sizeof(struct fiemap) + 8 * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    map->fm_length = ~0ULL;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 8;
    const bool asked = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    return asked && map->fm_mapped_extents > 0 && (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED);
}

bool setImmutable(const std::string& path, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

std::string attribute(const std::string& path, const std::string& name)
{
    char value[256];
    auto size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

// Unprivileged rows must reach the mount point inside the image's folder.
void reachableByEveryone(const LoopMount& volume)
{
    ::chmod(std::filesystem::path(volume.path()).parent_path().c_str(), 0755);
}

std::string text(const CloneReplacementError::Entry& entry)
{
    const auto* value = std::get_if<std::string>(&entry);
    return value ? *value : std::string();
}

FileStamp stampOf(const std::string& path)
{
    return currentStamp(path).value_or(FileStamp{});
}

// One XFS image with reflinks for the whole suite; each test works in a
// folder of its own on it.
class XFSReplacementTests : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        volume_ = new LoopMount(LoopMount::xfsWithReflink(), 320LL << 20);
        reachableByEveryone(*volume_);
    }
    static void TearDownTestSuite()
    {
        delete volume_;
        volume_ = nullptr;
    }

    void SetUp() override
    {
        if (!volume_->mounted())
            GTEST_SKIP() << volume_->reason();
        static int counter = 0;
        folder_ = *volume_ / ("case" + std::to_string(++counter));
        std::filesystem::create_directories(folder_ + "/copies");
        ::chmod(folder_.c_str(), 0777);
        ::chmod((folder_ + "/copies").c_str(), 0777);
        primary_ = folder_ + "/primary.bin";
        duplicate_ = folder_ + "/copies/photo.bin";
        contents_ = randomBytes(256 * 1024, static_cast<unsigned>(counter));
        writeFile(primary_, contents_);
        writeFile(duplicate_, contents_);
    }

    CloneReplacement replace(const CleanupServices& services, bool privileged = false)
    {
        return replaceWithClone(duplicate_, primary_, stampOf(primary_), privileged, {volume_->path()}, services);
    }

    // The probe's link replacement of the copy, killed after `step`, its note
    // in `notes`; with `earlierNote` that note rewritten as an earlier version
    // wrote it, naming neither folder nor volume. The original's hidden name
    // beside the copy, or nothing when the probe did not leave one.
    std::string killedLinkReplacement(const char* step, bool exchange, bool earlierNote,
                                      const std::filesystem::path& notes)
    {
        std::vector<std::string> command = {GEMINOR_CLEANUP_PROBE, "symlink", duplicate_, primary_, "--root",
                                            volume_->path(), "--stop-after", step, "--notes", notes.string()};
        if (!exchange)
            command.push_back("--no-exchange");
        const auto run = captureProgram(command);
        EXPECT_EQ(run.status, -1) << run.output;
        std::string hidden;
        for (const auto& name : namesIn(folder_ + "/copies"))
            if (name.front() == '.')
                hidden = name;
        if (earlierNote && !hidden.empty()) {
            const auto note = notes / (hidden.substr(1) + ".json");
            auto json = nlohmann::json::parse(readFile(note.string()));
            json.erase("folder");
            json.erase("volume");
            std::filesystem::remove(note);
            writeFile(note.string(), json.dump());
        }
        return hidden;
    }

    // How many entries of the activity list tell the copy's failure naming
    // its original's hidden name.
    std::size_t toldOfHidden(const std::string& hidden) const
    {
        std::size_t told = 0;
        for (const auto& event : LogManager::shared().activityEvents())
            told += event.filePath == duplicate_ && event.activityType == UIActivityType::processingFailed
                    && event.details.at("error").find(hidden) != std::string::npos;
        return told;
    }

    static LoopMount* volume_;
    std::string folder_;
    std::string primary_;
    std::string duplicate_;
    std::string contents_;
};

LoopMount* XFSReplacementTests::volume_ = nullptr;

TEST_F(XFSReplacementTests, ACloneKeepsTheDuplicatesMetadataAndSharesThePrimarysExtents)
{
    ASSERT_EQ(::chown(duplicate_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(duplicate_.c_str(), 0640), 0);
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, duplicate_.c_str(), times, 0), 0);
    ASSERT_EQ(::setxattr(duplicate_.c_str(), "user.xdg.comment", "kept", 4, 0), 0);
    ASSERT_EQ(::setxattr(duplicate_.c_str(), "user.com.apple.metadata:kMDItemWhereFroms", "web", 3, 0), 0);
    ASSERT_EQ(::setxattr(duplicate_.c_str(), "user.com.apple.provenance", "sys", 3, 0), 0);
    ASSERT_EQ(::setxattr(duplicate_.c_str(), "user.plain", "p", 1, 0), 0);
    std::filesystem::remove_all(volume_->path() + "/.Trash-0");
    std::vector<std::string> steps;
    auto services = testing::servicesWith();
    services.stepObserver = [&](std::string_view step) { steps.emplace_back(step); };
    LogCapture log;

    auto result = replace(services);

    ASSERT_TRUE(result) << result.error().description;
    struct stat info;
    ASSERT_EQ(::stat(duplicate_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234U);
    EXPECT_EQ(info.st_gid, 5678U);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(attribute(duplicate_, "user.xdg.comment"), "kept");
    EXPECT_EQ(attribute(duplicate_, "user.com.apple.metadata:kMDItemWhereFroms"), "web");
    EXPECT_EQ(attribute(duplicate_, "user.plain"), "p");
    EXPECT_EQ(attribute(duplicate_, "user.com.apple.provenance"), "");
    EXPECT_EQ(readFile(duplicate_), contents_);
    EXPECT_TRUE(sharesExtents(duplicate_));
    EXPECT_TRUE(sharesExtents(primary_));
    EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"note-drafted", "cloned", "metadata-restored", "exchanged",
                                               "original-removed"}));

    // The original went to the volume's Trash under its own name, its record
    // naming its path on the volume, and the result says where it is.
    const std::string trashed = volume_->path() + "/.Trash-0/files/photo.bin";
    EXPECT_EQ(readFile(trashed), contents_);
    EXPECT_EQ(trashedPathOf(trashed), std::filesystem::path(duplicate_).lexically_relative(volume_->path()).string());
    EXPECT_EQ(result->location, trashed);

    EXPECT_EQ(log.messages("INFO"),
              (std::vector<std::string>{
                  "Duplicate has 2 critical extended attributes to preserve: "
                  "user.com.apple.metadata:kMDItemWhereFroms, user.xdg.comment",
                  "Duplicate has 1 protected extended attributes (will not be restored): user.com.apple.provenance",
                  "Restored 3/3 extended attributes on temp clone",
                  "✓ Clone complete with full metadata restoration: " + duplicate_}));
}

// Without /proc (a sandbox, a container) the clone gets the duplicate's
// owner, mode, date and attributes all the same: the new file is opened
// again by its name and checked to be the one made.
TEST_F(XFSReplacementTests, ACloneKeepsTheDuplicatesMetadataWithoutProc)
{
    ASSERT_EQ(::chown(duplicate_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(duplicate_.c_str(), 0640), 0);
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, duplicate_.c_str(), times, 0), 0);
    ASSERT_EQ(::setxattr(duplicate_.c_str(), "user.xdg.comment", "kept", 4, 0), 0);
    std::filesystem::remove_all(volume_->path() + "/.Trash-0");

    auto failure = testing::runInChildProcess(
        [] {
            // /proc hidden in a mount namespace of this child's alone.
            return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                   && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self", F_OK) != 0;
        },
        [&] {
            auto result = replace(testing::servicesWith());
            return result ? std::string() : result.error().description + ": " + result.error().failureReason.value_or("");
        });

    ASSERT_TRUE(failure) << "the child could not hide /proc";
    EXPECT_EQ(*failure, "");
    struct stat info;
    ASSERT_EQ(::stat(duplicate_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234U);
    EXPECT_EQ(info.st_gid, 5678U);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 250'000'000);
    EXPECT_EQ(attribute(duplicate_, "user.xdg.comment"), "kept");
    EXPECT_EQ(readFile(duplicate_), contents_);
    EXPECT_TRUE(sharesExtents(duplicate_));
    EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
    EXPECT_EQ(readFile(volume_->path() + "/.Trash-0/files/photo.bin"), contents_);
}

TEST_F(XFSReplacementTests, AModificationDateASecondOffAtMostPassesAndMoreIsAWarning)
{
    // 2020-09-13 12:26:40.25 UTC.
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 250'000'000}};
    struct Row {
        const char* name;
        double offset;  // how far from the duplicate's date the clone's date lands
        std::vector<LogLine> log;  // <path> is the duplicate
    };
    const std::vector<Row> rows = {
        {"0.9 s later", 0.9, {{"INFO", "✓ Clone complete with full metadata restoration: <path>"}}},
        {"exactly 1.0 s later", 1.0, {{"INFO", "✓ Clone complete with full metadata restoration: <path>"}}},
        {"1.5 s later", 1.5,
         {{"WARNING", "⚠️ Clone complete with metadata warnings: <path>"},
          {"WARNING", "  - Modification date not preserved: expected 2020-09-13 12:26:40 +0000, got 2020-09-13 "
                      "12:26:41 +0000"}}},
        {"1.5 s earlier", -1.5,
         {{"WARNING", "⚠️ Clone complete with metadata warnings: <path>"},
          {"WARNING", "  - Modification date not preserved: expected 2020-09-13 12:26:40 +0000, got 2020-09-13 "
                      "12:26:38 +0000"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        ASSERT_EQ(::utimensat(AT_FDCWD, duplicate_.c_str(), times, 0), 0);
        auto services = testing::servicesWith();
        // A file system that keeps the date only roughly.
        services.setModificationDate = [&](platform::Date date, const std::string& path, bool privileged) {
            FileOperations::setModificationDate(date.addingTimeInterval(row.offset), path, privileged);
        };
        LogCapture log;

        auto result = replace(services);

        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(readFile(duplicate_), contents_);
        EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        std::vector<LogLine> expected;
        for (auto line : row.log) {
            auto at = line.message.find("<path>");
            if (at != std::string::npos)
                line.message.replace(at, 6, duplicate_);
            expected.push_back(line);
        }
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST_F(XFSReplacementTests, FailuresLeaveTheDuplicateOrNameWhereItsContentIs)
{
    struct Row {
        const char* name;
        std::function<void(CleanupServices&)> prepare;
        int code;
        std::string description;  // a regular expression
        bool duplicateUntouched;
        std::vector<std::string> infoKeys;
    };
    auto einval = [](const std::string& a, const std::string& b) {
        return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
    };
    // Plants a file at the duplicate's path once the original is gone, so the
    // rename of the clone onto it fails.
    auto plantAfterRemoval = [this](CleanupServices& services) {
        services.stepObserver = [this](std::string_view step) {
            if (step == ReplacementStep::originalRemoved)
                writeFile(duplicate_, "planted");
        };
    };
    const std::vector<Row> rows = {
        {"duplicate gone", [this](CleanupServices&) { std::filesystem::remove(duplicate_); }, 1,
         "Cannot read duplicate file metadata", false, {}},
        {"set-user-ID duplicate", [this](CleanupServices&) { ::chmod(duplicate_.c_str(), 04755); }, 4,
         "Set-user-ID or set-group-ID bits are not carried onto a clone", true, {"errors", "warnings"}},
        {"set-group-ID duplicate", [this](CleanupServices&) { ::chmod(duplicate_.c_str(), 02644); }, 4,
         "Set-user-ID or set-group-ID bits are not carried onto a clone", true, {"errors", "warnings"}},
        {"primary rewritten while cloned",
         [this](CleanupServices& services) {
             services.stepObserver = [this](std::string_view step) {
                 if (step == ReplacementStep::cloned)
                     writeFile(primary_, "rewritten");
             };
         },
         4, "The primary changed while it was cloned", true, {"errors", "warnings"}},
        {"primary rewritten in place while cloned, its time put back",
         [this](CleanupServices& services) {
             services.stepObserver = [this](std::string_view step) {
                 if (step == ReplacementStep::cloned) {
                     ASSERT_TRUE(testing::rewriteKeepingTime(primary_, 0, "rewritten"));
                 }
             };
         },
         4, "The primary changed while it was cloned", true, {"errors", "warnings"}},
        {"immutable duplicate", [this](CleanupServices&) { ASSERT_TRUE(setImmutable(duplicate_, true)); }, 3,
         "Clone created but could not be moved into place \\(Cannot exchange .* Operation not permitted\\) — "
         "original file preserved",
         true, {}},
        {"original cannot be removed: exchanged back",
         [](CleanupServices& services) {
             static FailingTrash failing;
             services.trash = &failing;
         },
         2, "Remove failed: Trashing not supported on this volume", true, {}},
        {"original cannot be removed and the exchange back fails",
         [](CleanupServices& services) {
             static FailingTrash failing;
             services.trash = &failing;
             auto exchanges = std::make_shared<int>(0);
             services.exchangeItems = [exchanges](const std::string& a, const std::string& b) {
                 if (++*exchanges == 1)
                     return platform::FileManager::exchangeItems(a, b);
                 return platform::FileResult{EIO, "Cannot exchange " + a + " and " + b + ": Input/output error"};
             };
         },
         2,
         "Remove failed: Trashing not supported on this volume; the original is still on disk as "
         ".*/copies/\\.[0-9A-F-]{36}\\.geminor-clone",
         false, {}},
        {"no exchange, rename fails, recovery name free",
         [&](CleanupServices& services) {
             services.exchangeItems = einval;
             plantAfterRemoval(services);
         },
         3,
         "Clone created but could not be moved into place \\(.*File exists\\)\\. The same content is saved as "
         ".*/copies/RECOVERED-photo\\.bin; rename it back to “photo\\.bin”\\. The original is in the Trash\\.",
         false, {"originalError", "recoveryPath"}},
        {"no exchange, rename fails, recovery name taken, deleted for good",
         [&](CleanupServices& services) {
             services = testing::servicesWith(true);
             services.exchangeItems = einval;
             plantAfterRemoval(services);
             writeFile(folder_ + "/copies/RECOVERED-photo.bin", "taken");
         },
         3,
         "Clone created but could not be moved into place or recovered \\(.*File exists; .*File exists\\)\\. The "
         "same content is saved as the hidden file .*\\.geminor-clone\\. The original was deleted permanently\\.",
         false, {"orphanedPath", "originalError", "recoveryError"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        auto services = testing::servicesWith();
        row.prepare(services);

        auto result = replace(services);

        ASSERT_FALSE(result);
        const auto& error = result.error();
        EXPECT_EQ(error.code, row.code);
        EXPECT_TRUE(std::regex_match(error.description, std::regex(row.description))) << error.description;
        std::vector<std::string> keys;
        for (const auto& [key, value] : error.userInfo)
            keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        auto expectedKeys = row.infoKeys;
        std::sort(expectedKeys.begin(), expectedKeys.end());
        EXPECT_EQ(keys, expectedKeys);
        if (row.duplicateUntouched) {
            EXPECT_EQ(readFile(duplicate_), contents_);
            EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        }
        if (error.userInfo.count("recoveryPath")) {
            EXPECT_EQ(readFile(text(error.userInfo.at("recoveryPath"))), contents_);
        }
        if (error.userInfo.count("orphanedPath")) {
            EXPECT_EQ(readFile(text(error.userInfo.at("orphanedPath"))), contents_);
        }
        setImmutable(duplicate_, false);
    }
}

// A link replacement without an exchange sets the duplicate aside first; when
// the folder refuses every change after that, the error names where the
// original is, and the next recovery puts it back.
TEST_F(XFSReplacementTests, ASetAsideOriginalThatCannotGoBackIsNamedWhereItIs)
{
    struct Row {
        const char* name;
        bool linkMade;  // the folder is locked once the link is made, else once the file is set aside
        std::string error;  // a regular expression; its group is where the original is
    };
    const std::vector<Row> rows = {
        {"the link cannot be made", false,
         "Failed to create symlink: .*Operation not permitted; the original is still on disk as (.*)"},
        {"the link leads nowhere", true, "Symlink target unreachable; the original is still on disk as (.*)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        std::filesystem::remove_all(CleanupServices{}.replacementNotes);
        const std::string copies = folder_ + "/copies";
        auto services = testing::servicesWith();
        services.exchangeItems = [](const std::string& a, const std::string& b) {
            return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
        };
        bool setAside = false;
        services.stepObserver = [&](std::string_view step) {
            setAside = setAside || step == ReplacementStep::setAside;
            if (!setAside || step != (row.linkMade ? ReplacementStep::linkCreated : ReplacementStep::setAside))
                return;
            if (row.linkMade)
                std::filesystem::remove(primary_);
            ASSERT_TRUE(setImmutable(copies, true));
        };

        auto result = replaceWithSymlink(duplicate_, primary_, false, {volume_->path()}, services);
        ASSERT_TRUE(setImmutable(copies, false));

        EXPECT_FALSE(result.success);
        std::smatch match;
        const std::string error = result.error.value_or("");
        ASSERT_TRUE(std::regex_match(error, match, std::regex(row.error))) << error;
        EXPECT_EQ(readFile(match[1].str()), contents_);
        EXPECT_EQ(std::filesystem::path(match[1].str()).parent_path(), copies);

        EXPECT_EQ(recoverInterruptedReplacements(testing::servicesWith()), 1);
        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
        EXPECT_FALSE(std::filesystem::is_symlink(duplicate_));
        EXPECT_EQ(readFile(duplicate_), contents_);
    }
}

// Another instance's start, sharing the notes folder, recovers only what no
// running replacement holds: the original a running replacement has set
// aside stays where that replacement expects it.
TEST_F(XFSReplacementTests, AnotherInstancesRecoveryLeavesARunningReplacementAlone)
{
    std::filesystem::remove_all(CleanupServices{}.replacementNotes);
    auto services = testing::servicesWith();
    std::optional<testing::ProgramOutput> recovery;
    services.stepObserver = [&](std::string_view step) {
        if (step == ReplacementStep::exchanged)
            recovery = captureProgram({GEMINOR_CLEANUP_PROBE, "recover"});
    };

    auto result = replaceWithSymlink(duplicate_, primary_, false, {volume_->path()}, services);

    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->status, 0);
    EXPECT_EQ(recovery->output, "recovered: 0\n");
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_TRUE(std::filesystem::is_symlink(duplicate_));
    EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
    ASSERT_TRUE(result.location);
    EXPECT_EQ(readFile(*result.location), contents_);

    // Once it has returned, its note is gone and another start finds nothing.
    const auto again = captureProgram({GEMINOR_CLEANUP_PROBE, "recover"});
    EXPECT_EQ(again.output, "recovered: 0\n");
    EXPECT_TRUE(std::filesystem::is_empty(CleanupServices{}.replacementNotes));
}

TEST_F(XFSReplacementTests, OwnershipThatCannotBeSetAbortsBeforeTheDuplicateIsTouched)
{
    ASSERT_EQ(::chown(duplicate_.c_str(), 1234, 1234), 0);
    // A notes folder the unprivileged process may write: without its note
    // a replacement is not begun.
    const std::string notes = folder_ + "/notes";
    std::filesystem::create_directories(notes);
    ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
    auto outcome = testing::runUnprivileged([&]() -> std::string {
        auto services = testing::servicesWith();
        services.replacementNotes = notes;
        auto result = replace(services);
        if (result)
            return "replaced";
        return std::to_string(result.error().code) + " " + result.error().failureReason.value_or("");
    });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::regex_match(*outcome, std::regex("4 Failed to set ownership \\(1234:1234\\): .*"))) << *outcome;
    EXPECT_EQ(readFile(duplicate_), contents_);
    EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
}

// ---- The probe killed at every step boundary ----------------------------------------------------------------

std::string digest(const std::string& path)
{
    auto sum = FileServices::calculateFullSHA256(path);
    return sum ? sum->hex() : std::string();
}

TEST_F(XFSReplacementTests, AKillAtAnyStepLeavesTheDuplicatesPathAndItsBytes)
{
    enum class After { kept, replaced };
    enum class Note { own, ahead };  // written by the replacement, or ahead of it as a run does
    struct Row {
        const char* operation;
        const char* step;
        bool exchange;
        After after;  // what the recovery that follows makes of it
        Note note;
    };
    const std::vector<Row> rows = {
        // The clone's file made, the process ended before anything was
        // cloned into it: an empty file of ours, never the user's.
        {"clone", "clone-created", true, After::kept, Note::own},
        {"clone", "cloned", true, After::kept, Note::own},
        {"clone", "metadata-restored", true, After::kept, Note::own},
        {"clone", "exchanged", true, After::replaced, Note::own},
        {"clone", "original-removed", true, After::replaced, Note::own},
        {"clone", "original-removed", false, After::replaced, Note::own},
        {"symlink", "link-created", true, After::kept, Note::own},
        {"symlink", "link-checked", true, After::kept, Note::own},
        {"symlink", "exchanged", true, After::replaced, Note::own},
        {"symlink", "original-removed", true, After::replaced, Note::own},
        {"symlink", "set-aside", false, After::kept, Note::own},
        {"clone", "clone-created", true, After::kept, Note::ahead},
        {"clone", "metadata-restored", true, After::kept, Note::ahead},
        {"clone", "exchanged", true, After::replaced, Note::ahead},
        {"symlink", "link-checked", true, After::kept, Note::ahead},
        {"symlink", "exchanged", true, After::replaced, Note::ahead},
        {"symlink", "set-aside", false, After::kept, Note::ahead},
    };
    const std::string trash = volume_->path() + "/.Trash-0";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " killed after " + row.step + (row.exchange ? "" : ", no exchange")
                     + (row.note == Note::ahead ? ", its note written ahead" : ""));
        SetUp();
        std::filesystem::remove_all(trash);
        std::filesystem::remove_all(CleanupServices{}.replacementNotes);
        const std::string sum = digest(duplicate_);
        struct stat before;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &before), 0);
        std::vector<std::string> command = {GEMINOR_CLEANUP_PROBE, row.operation, duplicate_, primary_, "--root",
                                            volume_->path(), "--stop-after", row.step};
        if (!row.exchange)
            command.push_back("--no-exchange");
        if (row.note == Note::ahead)
            command.push_back("--ahead");
        auto run = captureProgram(command);
        EXPECT_EQ(run.status, -1) << run.output;
        // The path holds the original, its clone or its link, or (renamed
        // away with no exchange) the original lies beside it.
        bool found = false;
        struct stat info;
        if (::lstat(duplicate_.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            found = true;
        for (const auto& name : namesIn(folder_ + "/copies"))
            found = found || (name[0] == '.' && digest(folder_ + "/copies/" + name) == sum);
        if (pathExists(trash + "/files"))
            for (const auto& name : namesIn(trash + "/files"))
                found = found || digest(trash + "/files/" + name) == sum;
        EXPECT_TRUE(found);

        // The next start finishes or undoes it: nothing hidden stays, the
        // path reads its bytes, and the original is at its path or in the
        // Trash under its own name.
        LogCapture log;
        recoverInterruptedReplacements(testing::servicesWith());
        EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        EXPECT_EQ(digest(duplicate_), sum);
        ASSERT_EQ(::lstat(duplicate_.c_str(), &info), 0);
        const std::string trashed = trash + "/files/photo.bin";
        if (row.after == After::kept) {
            EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_ino == before.st_ino) << "the original is not at its path";
            EXPECT_FALSE(pathExists(trashed));
            EXPECT_TRUE(log.has("INFO", "Interrupted " + std::string(row.operation) + " replacement of " + duplicate_
                                            + (row.exchange ? ": the file was left as it was"
                                                            : ": the original was put back at its path")));
        } else {
            EXPECT_NE(info.st_ino, before.st_ino);
            EXPECT_EQ(S_ISLNK(info.st_mode), std::string(row.operation) == "symlink");
            EXPECT_EQ(digest(trashed), sum);
            EXPECT_EQ(trashedPathOf(trashed),
                      std::filesystem::path(duplicate_).lexically_relative(volume_->path()).string());
        }
        EXPECT_FALSE(pathExists(CleanupServices{}.replacementNotes)
                     && !std::filesystem::is_empty(CleanupServices{}.replacementNotes));
    }
}

// A replacement killed while the original lies under its hidden name, and
// then the copy's folder moved away and a new folder made under its name:
// the hidden name is not in the folder at that path now, which does not make
// the original gone. The recovery touches nothing, keeps the note aside and
// tells the user once which file was not put right and what to look for. A
// note of an earlier version, which does not record the folder, is not
// taken for done either: the copy's path shows neither the original nor its
// link.
TEST_F(XFSReplacementTests, ALeftoverWhoseFolderWasMovedAwayIsToldNeverForgotten)
{
    struct Row {
        const char* step;
        bool exchange;
        bool earlierNote;
    };
    const std::vector<Row> rows = {{"set-aside", false, false}, {"exchanged", true, false}, {"set-aside", false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.step) + (row.earlierNote ? ", an earlier version's note" : ""));
        SetUp();
        const testing::TempFolder notes("geminor-notes");
        const std::string copies = folder_ + "/copies";
        const std::string moved = folder_ + "/copies moved";
        const auto hidden = killedLinkReplacement(row.step, row.exchange, row.earlierNote, notes.path());
        ASSERT_FALSE(hidden.empty());
        std::filesystem::rename(copies, moved);
        std::filesystem::create_directory(copies);
        auto services = testing::servicesWith();
        services.replacementNotes = notes.path();
        LogCapture log;
        LogManager::shared().clearActivity();

        EXPECT_EQ(recoverInterruptedReplacements(services), 0);

        EXPECT_EQ(readFile(moved + "/" + hidden), contents_);
        EXPECT_TRUE(std::filesystem::is_empty(copies));
        EXPECT_EQ(namesIn(notes.path().string()), (std::set<std::string>{"Unreadable notes"}));
        EXPECT_EQ(namesIn((notes.path() / "Unreadable notes").string()).size(), 1u);
        const auto lines = log.linesContaining("ERROR", hidden);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(duplicate_), std::string::npos) << lines[0];
        EXPECT_EQ(toldOfHidden(hidden), 1u);

        LogCapture again;
        EXPECT_EQ(recoverInterruptedReplacements(services), 0);
        EXPECT_TRUE(again.linesContaining("ERROR", hidden).empty());
        EXPECT_EQ(readFile(moved + "/" + hidden), contents_);
    }
}

// A replacement killed while the original lies under its hidden name, and
// then the copy's folder renamed, with no new folder of its old name: the
// volume is mounted, so the folder was not lost with it. The recovery
// touches nothing and keeps the note, and the user learns once which file
// is hidden under which name; once the folder is back under its name, the
// next recovery puts the copy right. A note of an earlier version, which
// records no volume, is known by its device.
TEST_F(XFSReplacementTests, ALeftoverWhoseFolderWasRenamedIsToldOnceAndStaysNoted)
{
    struct Row {
        const char* step;
        bool exchange;
        bool earlierNote;
    };
    const std::vector<Row> rows = {{"set-aside", false, false}, {"exchanged", true, false}, {"set-aside", false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.step) + (row.earlierNote ? ", an earlier version's note" : ""));
        SetUp();
        std::filesystem::remove_all(volume_->path() + "/.Trash-0");
        const testing::TempFolder notes("geminor-notes");
        const std::string copies = folder_ + "/copies";
        const std::string renamed = folder_ + "/copies renamed";
        const auto hidden = killedLinkReplacement(row.step, row.exchange, row.earlierNote, notes.path());
        ASSERT_FALSE(hidden.empty());
        const auto note = notes.path() / (hidden.substr(1) + ".json");
        std::filesystem::rename(copies, renamed);
        auto services = testing::servicesWith();
        services.replacementNotes = notes.path();
        LogCapture log;
        LogManager::shared().clearActivity();

        EXPECT_EQ(recoverInterruptedReplacements(services), 0);

        EXPECT_EQ(readFile(renamed + "/" + hidden), contents_);
        EXPECT_EQ(namesIn(notes.path().string()), (std::set<std::string>{note.filename().string()}));
        const auto lines = log.linesContaining("ERROR", hidden);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(duplicate_), std::string::npos) << lines[0];
        EXPECT_EQ(toldOfHidden(hidden), 1u);

        LogCapture again;
        EXPECT_EQ(recoverInterruptedReplacements(services), 0);
        EXPECT_TRUE(again.linesContaining("ERROR", hidden).empty());
        EXPECT_TRUE(pathExists(note.string()));

        std::filesystem::rename(renamed, copies);
        EXPECT_EQ(recoverInterruptedReplacements(services), 1);
        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
        EXPECT_EQ(readFile(duplicate_), contents_);
        EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
    }
}

// An ordinary user, on a volume whose top only root may write (so no Trash
// can be made there), killed once the link or clone has taken the copy's
// path: the recovery cannot remove the original, and puts it back at its
// path as a replacement that runs to its end does, leaving nothing hidden.
TEST_F(XFSReplacementTests, AnOriginalTheRecoveryCannotRemoveIsPutBack)
{
    const testing::TempFolder programs("geminor-probe");
    ::chmod(programs.path().c_str(), 0755);
    std::string unreachable;
    const auto probe = testing::programNobodyCanRun(GEMINOR_CLEANUP_PROBE, programs.path(), unreachable);
    if (!probe)
        GTEST_SKIP() << unreachable;
    for (const char* operation : {"symlink", "clone"}) {
        SCOPED_TRACE(operation);
        SetUp();
        std::filesystem::remove_all(volume_->path() + "/.Trash-65534");
        ASSERT_EQ(::chmod(volume_->path().c_str(), 0755), 0);
        const std::string notes = folder_ + "/notes";
        std::filesystem::create_directories(notes);
        ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(duplicate_.c_str(), 65534, 65534), 0);
        struct stat before;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &before), 0);

        auto outcome = testing::runUnprivileged([&]() -> std::string {
            auto killed = captureProgram({*probe, operation, duplicate_, primary_, "--root", folder_,
                                          "--stop-after", "exchanged", "--notes", notes});
            auto recovery = captureProgram({*probe, "recover", "--notes", notes});
            return std::to_string(killed.status) + "\n" + recovery.output;
        });

        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, "-1\nrecovered: 1\n");
        EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        struct stat after {};
        ASSERT_EQ(::lstat(duplicate_.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readFile(duplicate_), contents_);
        EXPECT_TRUE(std::filesystem::is_empty(notes));
    }
}

// A copy, its folder and its primary named in Latin-1, not UTF-8: the
// replacement's note keeps every byte, so that after a kill the recovery
// finds the very files, and the original lands in the Trash under its own
// name.
TEST_F(XFSReplacementTests, ANameThatIsNotUTF8IsPutRightAfterAKill)
{
    struct Row {
        const char* operation;
        const char* step;
        bool replaced;  // once recovered: the path holds the link or clone, else the original
    };
    const std::vector<Row> rows = {
        {"symlink", "exchanged", true},
        {"clone", "exchanged", true},
        {"clone", "metadata-restored", false},
    };
    const std::string trash = volume_->path() + "/.Trash-0";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " killed after " + row.step);
        SetUp();
        std::filesystem::remove_all(trash);
        std::filesystem::remove_all(CleanupServices{}.replacementNotes);
        const std::string copies = folder_ + "/Kopien \xE9t\xE9";
        const std::string duplicate = copies + "/caf\xE9.bin";
        const std::string primary = folder_ + "/caf\xE9 primary.bin";
        writeFile(duplicate, contents_);
        writeFile(primary, contents_);
        struct stat before;
        ASSERT_EQ(::lstat(duplicate.c_str(), &before), 0);

        auto run = captureProgram({GEMINOR_CLEANUP_PROBE, row.operation, duplicate, primary, "--root", folder_,
                                   "--stop-after", row.step});
        EXPECT_EQ(run.status, -1) << run.output;
        LogCapture log;
        EXPECT_EQ(recoverInterruptedReplacements(testing::servicesWith()), 1);

        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"caf\xE9.bin"}));
        EXPECT_EQ(digest(duplicate), digest(primary));
        struct stat after;
        ASSERT_EQ(::lstat(duplicate.c_str(), &after), 0);
        const std::string trashed = trash + "/files/caf\xE9.bin";
        if (row.replaced) {
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_EQ(S_ISLNK(after.st_mode), std::string(row.operation) == "symlink");
            EXPECT_EQ(readFile(trashed), contents_);
            EXPECT_EQ(volume_->path() + "/" + trashedPathOf(trashed), duplicate);
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_FALSE(pathExists(trashed));
        }
        // The log shows the name's bytes escaped, as it shows every name.
        EXPECT_TRUE(log.contains("INFO", "Interrupted " + std::string(row.operation) + " replacement of "
                                             + platform::escapeControlCharacters(duplicate)));
        EXPECT_TRUE(std::filesystem::is_empty(CleanupServices{}.replacementNotes));
    }
}

// A note that cannot be written (its folder on a full volume): the
// replacement is not begun, so a process stopped where it would have
// exchanged never gets there and leaves nothing hidden; the file fails with
// a text that names it.
TEST_F(XFSReplacementTests, AReplacementWhoseNoteCannotBeWrittenIsNotBegun)
{
    LoopMount full({"mkfs.ext4", "-q", "-F", "-N", "64"}, 8LL << 20);
    if (!full.mounted())
        GTEST_SKIP() << full.reason();
    testing::useEveryInode(full.path());
    for (const char* operation : {"symlink", "clone"}) {
        SCOPED_TRACE(operation);
        SetUp();
        struct stat before;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &before), 0);

        auto run = captureProgram({GEMINOR_CLEANUP_PROBE, operation, duplicate_, primary_, "--root",
                                   volume_->path(), "--stop-after", "exchanged", "--notes", full / "notes"});

        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("success: false"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Cannot note the replacement of " + duplicate_ + " in " + full / "notes"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
        EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        struct stat after;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readFile(duplicate_), contents_);
    }
}

// A process ended between drafting its note and naming it, the note its
// replacement's own or written ahead of it as a run does: the replacement
// never began, and the next recovery removes the draft.
TEST_F(XFSReplacementTests, ADraftLeftByAKillIsRemovedByTheNextRecovery)
{
    const testing::TempFolder notes("geminor-notes");
    struct Row {
        const char* operation;
        bool ahead;
    };
    for (const auto& row : {Row{"symlink", false}, Row{"clone", false}, Row{"symlink", true}, Row{"clone", true}}) {
        SCOPED_TRACE(std::string(row.operation) + (row.ahead ? ", its note written ahead" : ""));
        SetUp();
        struct stat before;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &before), 0);

        std::vector<std::string> command = {GEMINOR_CLEANUP_PROBE, row.operation, duplicate_, primary_, "--root",
                                            volume_->path(), "--stop-after", "note-drafted", "--notes",
                                            notes.path().string()};
        if (row.ahead)
            command.push_back("--ahead");
        auto run = captureProgram(command);
        EXPECT_EQ(run.status, -1) << run.output;
        const auto drafts = namesIn(notes.path().string());
        ASSERT_EQ(drafts.size(), 1u);
        EXPECT_TRUE(drafts.begin()->ends_with(".json.draft")) << *drafts.begin();

        auto recovery = captureProgram({GEMINOR_CLEANUP_PROBE, "recover", "--notes", notes.path().string()});
        EXPECT_EQ(recovery.output, "recovered: 0\n");
        EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
        EXPECT_EQ(namesIn(folder_ + "/copies"), (std::set<std::string>{"photo.bin"}));
        struct stat after;
        ASSERT_EQ(::lstat(duplicate_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// Whatever step fails while the copy or its replacement lies under a hidden
// name (the original cannot be removed because the volume's Trash cannot be
// made, the exchange is refused for an immutable copy, the copy cannot be set
// aside in a folder only the helper could change), the failure names the
// user's file, never the hidden name.
TEST_F(XFSReplacementTests, AFailureNamesTheUsersFileNeverItsHiddenName)
{
    const std::string trash = volume_->path() + "/.Trash-0";
    enum class Block { volumeTrash, immutableCopy, immutableFolder };
    struct Row {
        const char* name;
        const char* operation;
        Block block;
        bool privileged;    // the helper may act for the application (none runs here)
        int code;           // a clone's error code
        std::string error;  // how the failure begins; <path> is the copy
    };
    const std::vector<Row> rows = {
        {"the volume's Trash cannot be made", "symlink", Block::volumeTrash, false, 0,
         "Couldn't remove the original (Unable to find or create trash directory for <path>: "},
        {"the volume's Trash cannot be made", "clone", Block::volumeTrash, false, 2,
         "Remove failed: Unable to find or create trash directory for <path>: "},
        {"an immutable copy refuses the exchange", "symlink", Block::immutableCopy, false, 0,
         "Failed to prepare for symlink: Cannot exchange the new symbolic link and <path>: Operation not permitted"},
        {"an immutable copy refuses the exchange", "clone", Block::immutableCopy, false, 3,
         "Clone created but could not be moved into place (Cannot exchange the new clone and <path>: Operation not "
         "permitted) — original file preserved"},
        {"a folder made unchangeable after the scan refuses the set-aside", "symlink", Block::immutableFolder, true, 0,
         "Failed to prepare for symlink: Cannot move <path> to a hidden name beside it: Operation not permitted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + ": " + row.name);
        SetUp();
        const std::string copies = folder_ + "/copies";
        struct Unblock {
            std::string trash;
            std::string copies;
            std::string duplicate;
            ~Unblock()
            {
                setImmutable(duplicate, false);
                setImmutable(copies, false);
                if (std::filesystem::is_regular_file(trash))
                    std::filesystem::remove(trash);
            }
        } unblock{trash, copies, duplicate_};
        std::filesystem::remove_all(trash);
        if (row.block == Block::volumeTrash)
            writeFile(trash, "not a folder");
        if (row.block == Block::immutableCopy) {
            ASSERT_TRUE(setImmutable(duplicate_, true));
        }
        if (row.block == Block::immutableFolder) {
            ASSERT_TRUE(setImmutable(copies, true));
        }

        std::string error;
        if (std::string(row.operation) == "symlink") {
            auto result =
                replaceWithSymlink(duplicate_, primary_, row.privileged, {volume_->path()}, testing::servicesWith());
            EXPECT_FALSE(result.success);
            error = result.error.value_or("");
        } else {
            auto result = replace(testing::servicesWith(), row.privileged);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, row.code);
            error = result.error().description;
        }

        auto expected = row.error;
        expected.replace(expected.find("<path>"), 6, duplicate_);
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_EQ(error.find(".geminor-"), std::string::npos) << error;
        EXPECT_EQ(readFile(duplicate_), contents_);
        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
    }
}

TEST(CloneOntoExt4Tests, AVolumeWithoutReflinksFailsWithCodeOneAndChangesNothing)
{
    LoopMount ext4(LoopMount::ext4(), 64LL << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    const std::string primary = ext4 / "primary.bin";
    const std::string duplicate = ext4 / "copy.bin";
    const std::string contents = randomBytes(64 * 1024, 7);
    writeFile(primary, contents);
    writeFile(duplicate, contents);
    auto result = replaceWithClone(duplicate, primary, stampOf(primary), false, {ext4.path()},
                                   testing::servicesWith());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().description.rfind("clonefile() failed: ", 0), 0U) << result.error().description;
    EXPECT_EQ(readFile(duplicate), contents);
    EXPECT_EQ(namesIn(ext4.path()), (std::set<std::string>{"copy.bin", "lost+found", "primary.bin"}));
}

// A replacement interrupted on a volume that is not mounted when the next
// start recovers: its leftover cannot be seen then, and the note of it waits
// for the volume, so that a recovery once it is mounted again puts the
// duplicate right and leaves nothing hidden.
TEST(UnmountedRecoveryTests, ALeftoverOnAVolumeNotMountedIsPutRightOnceItIsMountedAgain)
{
    LoopMount ext4(LoopMount::ext4(), 64LL << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    const auto image = std::filesystem::path(ext4.path()).parent_path() / "image";
    const testing::TempFolder notes("geminor-notes");
    auto services = testing::servicesWith();
    services.replacementNotes = notes.path();
    struct Row {
        const char* name;
        ReplacementNote::Kind kind;
        bool exchanged;  // else the original was set aside with nothing yet at its path
        bool original;   // what the path holds once recovered: the original, else its replacement
    };
    const std::vector<Row> rows = {
        {"link exchanged in", ReplacementNote::Kind::symlink, true, false},
        {"clone exchanged in", ReplacementNote::Kind::clone, true, false},
        {"original set aside", ReplacementNote::Kind::symlink, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string copies = ext4 / row.name;
        const std::string primary = ext4 / (std::string(row.name) + ".primary");
        const std::string duplicate = copies + "/photo.bin";
        const std::string contents = randomBytes(64 * 1024, 11);
        writeFile(primary, contents);
        writeFile(duplicate, contents);
        struct stat before;
        ASSERT_EQ(::lstat(duplicate.c_str(), &before), 0);
        const bool link = row.kind == ReplacementNote::Kind::symlink;
        const auto temporary = link ? pendingPathFor(duplicate) : temporaryClonePathFor(duplicate);
        writeReplacementNote(ReplacementNote{row.kind, duplicate, temporary, primary, {ext4.path()}, 0, 0}, services)
            .keep();
        if (!row.exchanged) {
            std::filesystem::rename(duplicate, temporary);
        } else {
            if (link)
                std::filesystem::create_symlink(primary, temporary);
            else
                writeFile(temporary, contents);
            ASSERT_TRUE(platform::FileManager::exchangeItems(temporary, duplicate));
        }
        ASSERT_EQ(::umount2(ext4.path().c_str(), 0), 0);

        EXPECT_EQ(recoverInterruptedReplacements(services), 0);
        EXPECT_FALSE(std::filesystem::is_empty(notes.path())) << "the note waits for its volume";

        ASSERT_EQ(testing::runProgram({"mount", "-o", "loop", image.string(), ext4.path()}), 0);
        LogCapture log;
        EXPECT_EQ(recoverInterruptedReplacements(services), 1);
        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
        EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
        EXPECT_TRUE(readFile(duplicate) == contents) << "the path reads the duplicate's bytes";
        struct stat after;
        ASSERT_EQ(::lstat(duplicate.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, row.original);
        const std::string trashed = ext4 / ".Trash-0/files/photo.bin";
        if (row.original) {
            EXPECT_FALSE(pathExists(trashed));
        } else {
            EXPECT_TRUE(readFile(trashed) == contents) << "the Trash holds the original";
            EXPECT_EQ(trashedPathOf(trashed), std::filesystem::path(duplicate).lexically_relative(ext4.path()).string());
            std::filesystem::remove_all(ext4 / ".Trash-0");
        }
        EXPECT_TRUE(log.contains("INFO", "Interrupted " + std::string(link ? "symlink" : "clone")
                                             + " replacement of " + duplicate));
    }
}

// A volume mounted again under another device number (another loop device,
// disks found in another order) is the same volume by its file system's
// identity: what a replacement left on it is put right as before, nothing of
// ours goes to the Trash under the user's file name, and the note of a
// finished replacement goes. A folder on a volume of another identity is not
// acted on: the note stays for a later recovery, and the user is told once.
TEST(RemountedRecoveryTests, AVolumeUnderAnotherDeviceNumberIsKnownByItsIdentity)
{
    LoopMount ext4(LoopMount::ext4(), 64LL << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    if (!platform::fileSystemIdentity(ext4.path()))
        GTEST_SKIP() << "this kernel does not tell a file system's identity (ext4's own call came with Linux 6.0, "
                        "every file system's with 6.9); the recovery keeps the notes then";
    const testing::TempFolder notes("geminor-notes");
    auto services = testing::servicesWith();
    services.replacementNotes = notes.path();
    enum class Left { finished, unfilledClone, cloneBeside };
    struct Row {
        const char* name;
        ReplacementNote::Kind kind;
        Left left;
        bool sameVolume;
    };
    const std::vector<Row> rows = {
        {"a finished link's note", ReplacementNote::Kind::symlink, Left::finished, true},
        {"a clone's file never filled", ReplacementNote::Kind::clone, Left::unfilledClone, true},
        {"a clone made beside the copy", ReplacementNote::Kind::clone, Left::cloneBeside, true},
        {"a clone beside a copy on a volume of another identity", ReplacementNote::Kind::clone, Left::cloneBeside,
         false},
    };
    const std::string trash = ext4 / ".Trash-0";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(trash);
        const std::string copies = ext4 / row.name;
        const std::string primary = ext4 / (std::string(row.name) + ".primary");
        const std::string duplicate = copies + "/photo.bin";
        const std::string contents = randomBytes(64 * 1024, 17);
        writeFile(primary, contents);
        writeFile(duplicate, contents);
        struct stat before;
        ASSERT_EQ(::lstat(duplicate.c_str(), &before), 0);
        const bool link = row.kind == ReplacementNote::Kind::symlink;
        const auto temporary = link ? pendingPathFor(duplicate) : temporaryClonePathFor(duplicate);
        writeReplacementNote(ReplacementNote{row.kind, duplicate, temporary, primary, {ext4.path()}, 0, 0}, services)
            .keep();
        if (row.left == Left::finished) {
            std::filesystem::remove(duplicate);
            std::filesystem::create_symlink(primary, duplicate);
        } else {
            writeFile(temporary, row.left == Left::unfilledClone ? std::string() : contents);
        }
        // The note as the volume, mounted again, sees it: its device number
        // is another.
        const auto note = notes.path() / (std::filesystem::path(temporary).filename().string().substr(1) + ".json");
        auto json = nlohmann::json::parse(readFile(note.string()));
        json["device"] = static_cast<std::uint64_t>(before.st_dev) + 1;
        if (!row.sameVolume)
            json["volume"] = "0123456789abcdef0123456789abcdef";
        std::filesystem::remove(note);
        writeFile(note.string(), json.dump());
        LogCapture log;

        recoverInterruptedReplacements(services);

        EXPECT_FALSE(pathExists(trash + "/files/photo.bin"));
        struct stat after {};
        ASSERT_EQ(::lstat(duplicate.c_str(), &after), 0);
        if (row.left != Left::finished) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "the copy is the original still";
        }
        if (row.sameVolume) {
            EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
            EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
        } else {
            EXPECT_EQ(readFile(temporary), contents);
            EXPECT_TRUE(pathExists(note.string()));
            const auto hidden = std::filesystem::path(temporary).filename().string();
            EXPECT_EQ(log.linesContaining("ERROR", hidden).size(), 1u);
            LogCapture again;
            recoverInterruptedReplacements(services);
            EXPECT_TRUE(again.linesContaining("ERROR", hidden).empty());
            EXPECT_EQ(readFile(temporary), contents);
            std::filesystem::remove(note);
        }
    }
}

// ---- A power cut -----------------------------------------------------------------------------------------------

// A replacement killed after its first change to the copy, then a journal
// commit another program forces, then the power cut: the note of the
// replacement must be on disk whole, so that the recovery after the volume
// is mounted again puts the copy right and leaves nothing hidden.
TEST(PowerCutTests, TheNoteOfAReplacementSurvivesAPowerCutAndTheCopyIsPutRight)
{
    struct Row {
        const char* name;
        std::vector<std::string> mkfs;
        long long size;
        const char* operation;
        const char* step;
        bool exchange;
        bool replaced;  // once recovered: the path holds the link or clone, else the original
    };
    const std::vector<Row> rows = {
        {"link exchanged in on ext4", LoopMount::ext4(), 64LL << 20, "symlink", "exchanged", true, true},
        {"copy set aside on ext4", LoopMount::ext4(), 64LL << 20, "symlink", "set-aside", false, false},
        {"clone exchanged in on XFS", LoopMount::xfsWithReflink(), 320LL << 20, "clone", "exchanged", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(row.mkfs, row.size);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const std::string copies = volume / "copies";
        const std::string duplicate = copies + "/photo.bin";
        const std::string primary = volume / "primary.bin";
        const std::string notes = volume / "notes";
        const std::string contents = randomBytes(64 * 1024, 13);
        writeFile(primary, contents);
        writeFile(duplicate, contents);
        {
            const int fd = ::open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::syncfs(fd), 0);
            ::close(fd);
        }
        struct stat before;
        ASSERT_EQ(::lstat(duplicate.c_str(), &before), 0);

        std::vector<std::string> command = {GEMINOR_CLEANUP_PROBE, row.operation, duplicate, primary, "--root",
                                            volume.path(), "--stop-after", row.step, "--notes", notes};
        if (!row.exchange)
            command.push_back("--no-exchange");
        auto run = captureProgram(command);
        ASSERT_EQ(run.status, -1) << run.output;
        writeFile(volume / "unrelated", "another program's file");
        {
            const int fd = ::open((volume / "unrelated").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        ASSERT_TRUE(volume.cutPower()) << std::strerror(errno);
        ASSERT_TRUE(volume.mountAgainAfterPowerCut());

        const auto kept = namesIn(notes);
        ASSERT_EQ(kept.size(), 1u);
        const auto note = readFile(notes + "/" + *kept.begin());
        EXPECT_TRUE(nlohmann::json::parse(note, nullptr, false).is_object()) << "the note reads \"" << note << "\"";

        auto services = testing::servicesWith();
        services.replacementNotes = notes;
        LogCapture log;
        EXPECT_EQ(recoverInterruptedReplacements(services), 1);

        EXPECT_EQ(namesIn(copies), (std::set<std::string>{"photo.bin"}));
        EXPECT_TRUE(std::filesystem::is_empty(notes));
        EXPECT_TRUE(readFile(duplicate) == contents) << "the path reads the copy's bytes";
        struct stat after {};
        EXPECT_EQ(::lstat(duplicate.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, !row.replaced);
        const std::string trashed = volume / ".Trash-0/files/photo.bin";
        if (row.replaced)
            EXPECT_TRUE(readFile(trashed) == contents) << "the Trash holds the original";
        else
            EXPECT_FALSE(pathExists(trashed));
        EXPECT_TRUE(log.contains("INFO", "Interrupted " + std::string(row.operation) + " replacement of " + duplicate));
    }
}

// Another program's fsync commits the journal (with every rename made so
// far), then the power goes: what the Trash holds must still say where it
// came from.
void commitByAnotherProgramAndCutPower(LoopMount& volume)
{
    writeFile(volume / "unrelated", "another program's file");
    const int fd = ::open((volume / "unrelated").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    ASSERT_TRUE(volume.cutPower()) << std::strerror(errno);
    ASSERT_TRUE(volume.mountAgainAfterPowerCut());
}

// A file moved to the volume's Trash, by a removal or as the original a
// link replaced, then a power cut: the Trash keeps the file with a whole
// record naming its path.
TEST(PowerCutTests, AFileInTheTrashKeepsItsRecordThroughAPowerCut)
{
    struct Row {
        const char* name;
        std::vector<std::string> mkfs;
        long long size;
        bool replaced;  // replaced by a link to a primary, else removed
    };
    const std::vector<Row> rows = {
        {"removed on ext4", LoopMount::ext4(), 64LL << 20, false},
        {"replaced by a link on ext4", LoopMount::ext4(), 64LL << 20, true},
        {"removed on XFS", LoopMount::xfsWithReflink(), 320LL << 20, false},
        {"replaced by a link on XFS", LoopMount::xfsWithReflink(), 320LL << 20, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(row.mkfs, row.size);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        const std::string duplicate = volume / "copies/photo.bin";
        const std::string primary = volume / "primary.bin";
        const std::string contents = randomBytes(64 * 1024, 17);
        writeFile(primary, contents);
        writeFile(duplicate, contents);
        {
            const int fd = ::open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::syncfs(fd), 0);
            ::close(fd);
        }
        const auto services = testing::servicesWith();
        const auto result = row.replaced
                                ? replaceWithSymlink(duplicate, primary, false, {volume.path()}, services)
                                : trashOrRecover(duplicate, false, {volume.path()}, services);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        commitByAnotherProgramAndCutPower(volume);

        const std::string trashed = volume / ".Trash-0/files/photo.bin";
        ASSERT_TRUE(pathExists(trashed));
        EXPECT_TRUE(readFile(trashed) == contents);
        EXPECT_EQ(trashedPathOf(trashed), "copies/photo.bin")
            << "the record reads \"" << readFile(volume / ".Trash-0/info/photo.bin.trashinfo") << "\"";
    }
}

// ---- A Trash the volume does not offer -----------------------------------------------------------------------

TEST(TrashFailureTests, AnUnprivilegedUserOnAVolumeWithoutATrashGetsTheTrashError)
{
    LoopMount ext4(LoopMount::ext4(), 64LL << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    reachableByEveryone(ext4);
    // The top folder is root's 0755 again, so nobody can make .Trash-<uid>;
    // the source folder inside is everyone's.
    ::chmod(ext4.path().c_str(), 0755);
    const std::string root = ext4 / "photos";
    std::filesystem::create_directories(root + "/album");
    ::chmod(root.c_str(), 0777);
    ::chmod((root + "/album").c_str(), 0777);
    writeFile(root + "/album/a.jpg", "a");
    writeFile(root + "/album/b.jpg", "b");
    ::chmod((root + "/album/a.jpg").c_str(), 0666);
    ::chmod((root + "/album/b.jpg").c_str(), 0666);

    auto outcome = testing::runUnprivileged([&]() -> std::string {
        // The home (root's temporary one) lies on another file system, so
        // the Trash would be the volume's .Trash-65534.
        auto unprivileged = trashOrRecover(root + "/album/a.jpg", false, {root}, testing::servicesWith());
        auto privileged = trashOrRecover(root + "/album/b.jpg", true, {root}, testing::servicesWith());
        return (unprivileged.success ? "removed" : "kept: " + unprivileged.error.value_or("")) + "\n"
               + privileged.recoveryPath.value_or("not recovered");
    });
    ASSERT_TRUE(outcome);
    auto lines = testing::splitLines(*outcome);
    ASSERT_EQ(lines.size(), 2U) << *outcome;
    EXPECT_EQ(lines[0].rfind("kept: ", 0), 0U) << lines[0];
    EXPECT_GT(lines[0].size(), 6U);
    EXPECT_EQ(readFile(root + "/album/a.jpg"), "a");
    EXPECT_EQ(lines[1], root + "/Geminor-Trash/b.jpg");
    EXPECT_EQ(readFile(root + "/Geminor-Trash/b.jpg"), "b");
}


// An ordinary user's folder on an XFS volume whose top only root may write:
// no Trash of theirs can be made there, so a clone's original and a copy
// moved to the Trash both stay, and the failure says what the user can do:
// the helper only where it can help. Thirty such copies tell it once, each
// line naming its file. Once an administrator has made the volume's shared
// Trash, they go there.
TEST(TrashFailureTests, ARootOwnedVolumeTopNamesTheSharedTrashToMakeThenUsesIt)
{
    LoopMount xfs(LoopMount::xfsWithReflink(), 320LL << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    reachableByEveryone(xfs);
    ::chmod(xfs.path().c_str(), 0755);
    const std::string root = xfs / "mine";
    std::filesystem::create_directories(root);
    const std::string notes = xfs / "notes";
    std::filesystem::create_directories(notes);
    const std::string contents = randomBytes(128 * 1024, 61);
    for (const char* name : {"primary.bin", "cloned.bin", "trashed.bin"})
        writeFile(root + "/" + name, contents);
    std::vector<std::string> refusedCopies;
    for (int copy = 1; copy <= 30; ++copy) {
        refusedCopies.push_back(root + "/copy " + std::to_string(copy) + ".bin");
        writeFile(refusedCopies.back(), contents);
    }
    for (const auto& path : namesIn(root))
        ASSERT_EQ(::chown((root + "/" + path).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
    const std::string sharedTrash = xfs / ".Trash";

    struct Case {
        const char* name;
        std::string file;
        std::function<std::string(const CleanupServices&)> clean;  // "done <location>" or the error
    };
    const std::vector<Case> cases = {
        {"a clone's original", root + "/cloned.bin",
         [&](const CleanupServices& services) {
             auto result = replaceWithClone(root + "/cloned.bin", root + "/primary.bin", stampOf(root + "/primary.bin"),
                                            false, {root}, services);
             return result ? "done " + result->location.value_or("") : result.error().description;
         }},
        {"a copy moved to the Trash", root + "/trashed.bin",
         [&](const CleanupServices& services) {
             auto result = trashOrRecover(root + "/trashed.bin", false, {root}, services);
             return result.success ? "done " + result.location.value_or("") : result.error.value_or("");
         }},
    };
    auto asTheUser = [&](const Case& row, bool helperOffered = true) {
        return testing::runUnprivileged([&]() -> std::string {
            auto services = testing::servicesWith();
            services.replacementNotes = notes;
            services.helperOffered = [helperOffered] { return helperOffered; };
            return row.clean(services);
        });
    };
    const std::string toMake = "make the volume's Trash folder " + sharedTrash + " with mode 1777";
    const std::string helper = "\"Use privileged helper for scanning and cleanup\"";
    for (const bool helperOffered : {true, false}) {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name + std::string(helperOffered ? ", helper offered" : ", no helper to offer"));
            const auto refused = asTheUser(row, helperOffered);
            ASSERT_TRUE(refused);
            EXPECT_NE(refused->find("Unable to find or create trash directory"), std::string::npos) << *refused;
            EXPECT_NE(refused->find(toMake), std::string::npos) << *refused;
            EXPECT_EQ(refused->find(helper) != std::string::npos, helperOffered) << *refused;
            EXPECT_EQ(readFile(row.file), contents);
            EXPECT_FALSE(pathExists(root + "/Geminor-Trash")) << "nothing is deleted nor set aside instead";
        }
    }

    // Thirty copies refused: the summary of the report says what to do once,
    // and each of its lines names its file.
    const auto summary = testing::runUnprivileged([&]() -> std::string {
        auto services = testing::servicesWith();
        services.replacementNotes = notes;
        CleanupReport report{"trash", platform::Date::now(), std::nullopt, {}};
        for (const auto& copy : refusedCopies) {
            const auto removal = trashOrRecover(copy, false, {root}, services);
            report.fileResults.push_back(CleanupFileResult::make(copy, root + "/primary.bin", CleanupAction::trash,
                                                                 removal.success, removal.error, contents.size()));
        }
        return report.problemSummary(5).value_or("");
    });
    ASSERT_TRUE(summary);
    auto occurrences = [&](const std::string& part) {
        std::size_t count = 0;
        for (auto at = summary->find(part); at != std::string::npos; at = summary->find(part, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(occurrences(toMake), 1U) << *summary;
    EXPECT_LE(occurrences(helper), 1U) << *summary;
    const auto lines = testing::splitLines(*summary);
    ASSERT_GE(lines.size(), 6U) << *summary;
    for (std::size_t line = 0; line < 5; ++line) {
        const std::string name = std::filesystem::path(refusedCopies[line]).filename().string();
        EXPECT_EQ(lines[line].rfind(name + ": ", 0), 0U) << lines[line];
        EXPECT_NE(lines[line].find(refusedCopies[line]), std::string::npos) << lines[line];
        EXPECT_EQ(lines[line].find(toMake), std::string::npos) << lines[line];
    }
    EXPECT_EQ(lines[5], "\u2026 and 25 more (see the cleanup report)");
    for (const auto& copy : refusedCopies)
        EXPECT_EQ(readFile(copy), contents);

    ASSERT_EQ(::mkdir(sharedTrash.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sharedTrash.c_str(), 01777), 0);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto cleaned = asTheUser(row);
        ASSERT_TRUE(cleaned);
        const std::string trashed = sharedTrash + "/65534/files/" + std::filesystem::path(row.file).filename().string();
        EXPECT_EQ(*cleaned, "done " + trashed);
        EXPECT_EQ(readFile(trashed), contents);
    }
    EXPECT_EQ(readFile(root + "/cloned.bin"), contents);
    EXPECT_FALSE(pathExists(root + "/trashed.bin"));
}

}  // namespace
}  // namespace geminor
