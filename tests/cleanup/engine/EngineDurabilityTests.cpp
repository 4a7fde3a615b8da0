// A cleanup run on an ext4 volume: what must be on disk before a file is
// changed (its replacement's note, its Trash record) is there after a power
// cut in the middle of the run, and the run does not commit the volume's
// journal once per file to get there.

#include "EngineFixture.h"

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/TrashRecords.h"
#include "support/LoopMount.h"

#include <fstream>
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

}  // namespace
}  // namespace geminor::test
