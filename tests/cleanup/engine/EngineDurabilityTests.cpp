// A cleanup run on an ext4 volume: what must be on disk before a file is
// changed (its replacement's note, its Trash record) is there after a power
// cut in the middle of the run, and the run does not commit the volume's
// journal once per file to get there.

#include "EngineFixture.h"

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement.h"
#include "cleanup/TrashRecords.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>
#include <sys/sysmacros.h>

namespace geminor::test {
namespace {

using Mode = AppSettings::CleanupMode;
using geminor::testing::LoopMount;

using EngineDurabilityTest = EngineFixture;

// How many journal transactions the ext4 volume mounted at `path` has
// committed, from jbd2's statistics; none when the kernel does not show them.
std::optional<long> committedTransactionsOf(const std::string& path)
{
    struct stat seen {};
    if (::stat(path.c_str(), &seen) != 0)
        return std::nullopt;
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major(seen.st_dev)) + ":"
                         + std::to_string(minor(seen.st_dev)) + "/uevent");
    std::string line;
    std::string device;
    while (std::getline(uevent, line))
        if (line.starts_with("DEVNAME="))
            device = line.substr(8);
    if (device.empty())
        return std::nullopt;
    std::ifstream info("/proc/fs/jbd2/" + device + "-8/info");
    long transactions = 0;
    if (!(info >> transactions))
        return std::nullopt;
    return transactions;
}

void syncVolumeAt(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
}

class VolumeEngineFixture : public EngineFixture {
protected:
    // `count` sets of two copies (distinct 4 KiB contents) in folders of
    // their own on the volume, scanned with the volume as root; the copy of
    // each set that is not its primary.
    std::vector<CleanupItem> setsOn(const std::string& root, int count)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int set = 0; set < count; ++set) {
            // Contents of their own for each volume: the database outlives it.
            std::string contents = root + "/set" + std::to_string(set);
            contents.resize(4096, '.');
            const auto one = root + "/set" + std::to_string(set) + "/one.jpg";
            const auto two = root + "/set" + std::to_string(set) + "/two.jpg";
            geminor::testing::writeFile(one, contents);
            geminor::testing::writeFile(two, contents);
            pairs.emplace_back(one, two);
        }
        scan({root});
        std::vector<CleanupItem> items;
        for (const auto& [one, two] : pairs)
            items.push_back(nonPrimaryOf(one, two));
        return items;
    }
    CleanupJob jobOn(const LoopMount& volume, std::vector<CleanupItem> items, Mode mode)
    {
        auto made = job(std::move(items), mode);
        made.roots = {volume.path()};
        made.services.replacementNotes = volume / "notes";
        return made;
    }
};

using EngineOnVolumeTest = VolumeEngineFixture;

// The system Trash, telling of each batch of records written ahead of a
// run's next files just before it is written: the notes of those files are
// written by then, and the one sync that makes both durable has not begun.
class WatchedTrash final : public platform::Trash {
public:
    explicit WatchedTrash(std::function<void(const std::vector<std::string>&)> seen) : seen_(std::move(seen)) {}
    platform::TrashMove moveToTrash(const std::string& path, const std::string& originalPath) override
    {
        return platform::Trash::system().moveToTrash(path, originalPath);
    }
    std::unique_ptr<platform::TrashRecordsAhead> writeRecordsAhead(const std::vector<std::string>& paths,
                                                                   platform::RecordsAheadRun& run) override
    {
        seen_(paths);
        return platform::Trash::system().writeRecordsAhead(paths, run);
    }

private:
    std::function<void(const std::vector<std::string>&)> seen_;
};

struct ModeRow {
    const char* name;
    Mode mode;
};

const std::vector<ModeRow> durableModeRows = {
    {"Move to Trash", Mode::trash},
    {"symbolic links", Mode::symlink},
};

// Each file's record and note must be on disk before it changes, but a sync
// per file costs a journal commit per file (several milliseconds on a
// spinning disk): the files of a run share them.
TEST_F(EngineOnVolumeTest, TheFilesOfARunShareTheJournalCommitsThatMakeTheirNotesAndRecordsDurable)
{
    for (const auto& row : durableModeRows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(LoopMount::ext4(), 64LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        constexpr int files = 24;
        auto items = setsOn(volume.path(), files);
        syncVolumeAt(volume.path());
        const auto before = committedTransactionsOf(volume.path());
        if (!before)
            GTEST_SKIP() << "the kernel shows no journal statistics";
        host = std::make_shared<RecordingHost>();
        run(jobOn(volume, items, row.mode));
        const auto after = committedTransactionsOf(volume.path());
        ASSERT_TRUE(after);

        ASSERT_EQ(host->report.fileResults.size(), static_cast<std::size_t>(files));
        for (const auto& record : host->report.fileResults)
            EXPECT_TRUE(record.success) << record.path << ": " << record.error.value_or("");
        EXPECT_LT(*after - *before, files / 4) << "journal commits for " << files << " files";
    }
}

// How many descriptors this process has open.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Each batch of files written ahead costs a sync of its volume, so a long
// run of quick files writes them in batches that grow as it goes (fewer
// than one for each 64 files), though never so large that the locks of the
// files ahead, a note's and a record's each, near the 1,024 descriptors a
// process may open by default: never more than 256 files ahead.
TEST_F(EngineOnVolumeTest, ALongRunWritesAheadInBatchesThatGrowWithinTheDescriptorsOfAProcess)
{
    struct Row {
        const char* name;
        Mode mode;
        int files;
    };
    const std::vector<Row> rows = {
        {"Move to Trash", Mode::trash, 320},
        {"symbolic links", Mode::symlink, 800},
    };
    constexpr std::size_t mostFilesAhead = 256;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(row.files) + " files");
        LoopMount volume(LoopMount::ext4(), 64LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        auto items = setsOn(volume.path(), row.files);
        host = std::make_shared<RecordingHost>();
        auto made = jobOn(volume, items, row.mode);
        std::vector<std::size_t> batches;
        WatchedTrash trash([&](const std::vector<std::string>& paths) { batches.push_back(paths.size()); });
        made.services.trash = &trash;
        const auto descriptorsBefore = openDescriptors();
        std::size_t mostDescriptors = descriptorsBefore;
        made.checksPassed = [&](const CleanupItem&) { mostDescriptors = std::max(mostDescriptors, openDescriptors()); };
        run(std::move(made));

        ASSERT_EQ(host->report.fileResults.size(), static_cast<std::size_t>(row.files));
        for (const auto& record : host->report.fileResults)
            EXPECT_TRUE(record.success) << record.path << ": " << record.error.value_or("");
        EXPECT_LT(batches.size(), static_cast<std::size_t>(row.files / 64));
        EXPECT_LE(*std::max_element(batches.begin(), batches.end()), mostFilesAhead)
            << ::testing::PrintToString(batches);
        // Two for each file ahead, and a few for what the run opens besides.
        EXPECT_LE(mostDescriptors - descriptorsBefore, 2 * mostFilesAhead + 32);
    }
}

// The power goes while the run is in the middle of its files, after another
// program's fsync committed the journal: each file already moved to the
// Trash has a whole record there, the replacements under way are put right
// from their notes, and no hidden name is left beside a copy. The volume
// comes back under another device number, as a disk found in another order
// does: the notes are known by the volume's identity.
TEST_F(EngineOnVolumeTest, APowerCutInTheMiddleOfARunLosesNoRecordAndNoNote)
{
    constexpr std::size_t cutBefore = 3;
    for (const auto& row : durableModeRows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(LoopMount::ext4(), 64LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        auto items = setsOn(volume.path(), 8);
        syncVolumeAt(volume.path());
        host = std::make_shared<RecordingHost>();
        auto made = jobOn(volume, items, row.mode);
        std::size_t passed = 0;
        made.checksPassed = [&](const CleanupItem&) {
            if (passed++ != cutBefore)
                return;
            geminor::testing::writeFile(volume / "unrelated", "another program's file");
            const int fd = ::open((volume / "unrelated").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
            EXPECT_TRUE(volume.cutPower()) << std::strerror(errno);
        };
        struct stat before {};
        ASSERT_EQ(::stat(volume.path().c_str(), &before), 0);
        run(std::move(made));
        ASSERT_TRUE(volume.mountAgainAfterPowerCut(true));
        struct stat after {};
        ASSERT_EQ(::stat(volume.path().c_str(), &after), 0);
        ASSERT_NE(after.st_dev, before.st_dev) << "mounted again under the same device number";

        CleanupServices services;
        services.preferences = CleanupPreferences(preferences);
        services.replacementNotes = volume / "notes";
        recoverInterruptedReplacements(services);
        const std::string notes = volume / "notes";
        if (std::filesystem::exists(notes)) {
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(notes))
                left.push_back(entry.path().lexically_relative(notes).string() + " (" +
                               std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + " bytes)");
            EXPECT_EQ(left, std::vector<std::string>{}) << "notes left after the recovery";
        }

        const std::string trashFiles = volume / ".Trash-0/files";
        std::set<std::string> recorded;
        for (const auto& entry : std::filesystem::directory_iterator(trashFiles)) {
            const auto path = geminor::testing::trashedPathOf(entry.path().string());
            EXPECT_FALSE(path.empty()) << entry.path().filename() << " has no whole record";
            recorded.insert(path);
        }
        std::set<std::string> moved;
        for (std::size_t index = 0; index < cutBefore; ++index)
            moved.insert(std::filesystem::path(items[index].path).lexically_relative(volume.path()).string());
        EXPECT_EQ(recorded, moved) << "the files moved before the cut, each with its record";
        for (std::size_t index = 0; index < items.size(); ++index) {
            const auto& item = items[index];
            SCOPED_TRACE(item.path);
            const auto setFolder = std::filesystem::path(item.path).parent_path();
            const bool movedBeforeTheCut = index < cutBefore;
            std::set<std::string> names = {"one.jpg", "two.jpg"};
            if (movedBeforeTheCut && row.mode == Mode::trash)
                names.erase(std::filesystem::path(item.path).filename().string());
            EXPECT_EQ(geminor::testing::namesIn(setFolder.string()), names) << "nothing hidden is left";
            EXPECT_EQ(std::filesystem::is_symlink(item.path), movedBeforeTheCut && row.mode == Mode::symlink);
            EXPECT_EQ(std::filesystem::exists(item.path), !movedBeforeTheCut || row.mode == Mode::symlink);
        }
    }
}

// The power goes while the notes of a run's next files are written ahead of
// them, once they are all written but before the sync that makes them
// durable, or just after it, each time after another program's fsync
// committed the volume's journal. Whatever the moment, no note is left
// empty or cut short: after the next start's recovery no note is left at
// all, and nobody is told of a replacement that never began.
TEST_F(EngineOnVolumeTest, APowerCutWhileNotesAreWrittenAheadLeavesNoEmptyNoteAndTellsOfNoneThatNeverBegan)
{
    enum class When { atStep, beforeTheRecords };
    struct Row {
        const char* name;
        When when;
        const char* step;       // with atStep: the step boundary...
        std::size_t occurrence; // ...reached for this time (from 1)
        std::size_t begun;      // replacements begun at the cut
    };
    const std::vector<Row> rows = {
        {"in the middle of the batch's notes", When::atStep, ReplacementStep::noteDrafted, 4, 0},
        {"once the batch's notes are drafted, before its sync", When::beforeTheRecords, "", 0, 0},
        {"after the batch's sync, as its first replacement began", When::atStep, ReplacementStep::linkCreated, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopMount volume(LoopMount::ext4(), 64LL << 20);
        if (!volume.mounted())
            GTEST_SKIP() << volume.reason();
        auto items = setsOn(volume.path(), 8);
        syncVolumeAt(volume.path());
        host = std::make_shared<RecordingHost>();
        auto made = jobOn(volume, items, Mode::symlink);
        bool cut = false;
        const auto cutNow = [&] {
            if (std::exchange(cut, true))
                return;
            geminor::testing::writeFile(volume / "unrelated", "another program's file");
            const int fd = ::open((volume / "unrelated").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
            EXPECT_TRUE(volume.cutPower()) << std::strerror(errno);
        };
        std::size_t reached = 0;
        if (row.when == When::atStep)
            made.services.stepObserver = [&](std::string_view step) {
                if (step == row.step && ++reached == row.occurrence)
                    cutNow();
            };
        WatchedTrash trash([&](const std::vector<std::string>&) {
            if (row.when == When::beforeTheRecords)
                cutNow();
        });
        made.services.trash = &trash;
        run(std::move(made));
        if (!cut) {
            ADD_FAILURE() << "the power was never cut";
            continue;
        }
        ASSERT_TRUE(volume.mountAgainAfterPowerCut());

        const std::string notes = volume / "notes";
        std::vector<std::string> emptyNotes;
        if (std::filesystem::exists(notes))
            for (const auto& entry : std::filesystem::directory_iterator(notes))
                if (entry.path().extension() == ".json" && entry.is_regular_file() && entry.file_size() == 0)
                    emptyNotes.push_back(entry.path().filename().string());
        EXPECT_EQ(emptyNotes, std::vector<std::string>{}) << "empty notes under their own names";

        LogCapture log;
        CleanupServices services;
        services.preferences = CleanupPreferences(preferences);
        services.replacementNotes = notes;
        recoverInterruptedReplacements(services);
        if (std::filesystem::exists(notes)) {
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(notes))
                left.push_back(entry.path().lexically_relative(notes).string());
            EXPECT_EQ(left, std::vector<std::string>{}) << "notes left after the recovery";
        }
        EXPECT_EQ(log.linesContaining("ERROR", "not put right"), std::vector<std::string>{});
        for (std::size_t index = 0; index < items.size(); ++index) {
            const auto& item = items[index];
            SCOPED_TRACE(item.path);
            EXPECT_EQ(log.linesContaining("INFO", "Interrupted symlink replacement of " + item.path).size(),
                      index < row.begun ? 1u : 0u);
            const auto setFolder = std::filesystem::path(item.path).parent_path();
            EXPECT_EQ(geminor::testing::namesIn(setFolder.string()), (std::set<std::string>{"one.jpg", "two.jpg"}))
                << "nothing hidden is left";
            EXPECT_FALSE(std::filesystem::is_symlink(item.path));
        }
    }
}

}  // namespace
}  // namespace geminor::test
