/*
 * Checks how the model treats source folders according to the volume beneath them: whether it
 * holds clones, whether it is mounted, and which lost+found belongs to the file system. The tests
 * build loop-mounted volumes, start a GeminorModel over a ModelDatabase and trigger a check or a
 * scan. That work ends on the main executor, so it has to be pumped or settled before results are
 * read. The log, settings and user defaults are shared by the whole process, which is why tests
 * clear or reset them. One lost+found test starts this same program again as nobody to repeat its
 * scans without root's rights.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModelTestSupport.h"
#include "scan/watcher/FileSystemWatcher.h"
#include "platform/Bookmark.h"
#include "platform/FileEventStream.h"
#include "platform/PathComponents.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/SeededBytes.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using geminor::testing::LoopMount;

// Error entries of the activity list: what the activity window's "Errors"
// button counts in its badge.
std::int64_t activityErrors()
{
    // The list belongs to the process and grows until clearActivity, so a caller that wants the
    // errors of its own steps has to clear it first.
    const auto events = LogManager::shared().activityEvents();
    return std::count_if(events.begin(), events.end(),
                         [](const UILogEvent& event) { return event.severity() == UIActivitySeverity::error; });
}

// The paths of every set the model lists, sorted, one set per line.
std::string setsText(const GeminorModel& model)
{
    // Paths are sorted within a set and the sets among themselves, so the text does not depend on
    // the order in which the model lists them. A model without sets gives an empty string. Paths
    // are joined by a space and may hold spaces, so the text is good for comparing but not for
    // splitting again.
    std::vector<std::string> sets;
    for (const auto& group : model.duplicateGroups().value()) {
        std::vector<std::string> paths;
        for (const auto& copy : group.paths)
            paths.push_back(copy.path);
        std::sort(paths.begin(), paths.end());
        std::string line;
        for (const auto& path : paths)
            line += (line.empty() ? "" : " ") + path;
        sets.push_back(line);
    }
    std::sort(sets.begin(), sets.end());
    std::string text;
    for (const auto& line : sets)
        text += line + "\n";
    return text;
}

// The volume of the lost+found tests: a photo twice in the user's folders
// (once in a folder of their own named lost+found) and once more in the
// file system's lost+found, which mkfs made root's with mode 0700.
void writeLostAndFoundVolume(const std::string& top)
{
    // All three files get the same bytes: a scan that entered the file system's lost+found would
    // add a third path to the set and change the text setsText gives. "#12" is the form of name
    // e2fsck gives to what it recovers.
    const auto photo = geminor::testing::seededBytes(5000, 21);
    geminor::testing::writeFile(top + "/Photos/a.jpg", photo);
    geminor::testing::writeFile(top + "/Photos/lost+found/a copy.jpg", photo);
    geminor::testing::writeFile(top + "/lost+found/#12", photo);
}

// Scans `top` as a source folder three times over, as the user would, and
// says after each scan how many errors the activity list holds and which sets
// the model lists.
std::string scanThreeTimes(const std::string& top)
{
    ModelDatabase store;
    AppSettings::Preferences preferences;
    // One byte, so that the small test files of 5000 bytes count whatever the default minimum is.
    preferences.minimumFileSize = 1;
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), preferences);
    model->addSourceFolder(top);
    std::string text;
    for (int scan = 1; scan <= 3; ++scan) {
        // The same model scans again each time, so the later rounds also show that nothing
        // recorded by an earlier scan changes the outcome.
        model->requestScan();
        // The early text can't equal what threeCleanScans returns, so the caller's comparison
        // fails and prints how far the scans got.
        if (!settleScans(*model))
            return text + "scan " + std::to_string(scan) + " did not end\n";
        // Errors are not cleared between scans: one recorded in the first scan would be counted in
        // the second and third lines too.
        text += "scan " + std::to_string(scan) + ": errors " + std::to_string(activityErrors()) + "\n" +
                setsText(*model);
    }
    // Adds nothing when there was no access error, and otherwise names the path, so a failed
    // comparison shows where the scan was refused.
    for (const auto& event : activitiesOf(UIActivityType::accessDenied))
        text += "access error: " + event.filePath + "\n";
    // The emptied list is saved as well, because a model created later in this process loads the
    // saved folders.
    model->setSourceFolders({});
    model->saveSourceFolders();
    // Comes last, since the model must not be used once it has been given up.
    if (!releasedOnceIdle(model))
        text += "the model was not released\n";
    return text;
}

// What scanThreeTimes says when no error is recorded and only the user's two
// copies make the set.
std::string threeCleanScans(const std::string& top)
{
    // Has to match setsText to the character: paths in sorted order, "a.jpg" before "lost+found",
    // one space between them and a line break at the end.
    const std::string set = top + "/Photos/a.jpg " + top + "/Photos/lost+found/a copy.jpg\n";
    std::string text;
    for (int scan = 1; scan <= 3; ++scan)
        text += "scan " + std::to_string(scan) + ": errors 0\n" + set;
    return text;
}

// Waits for a clone check in two steps. The background task must end first, because what it posts
// to the main executor can be run only after that; the other way round the results could still be
// outstanding.
bool settleCloneCheck(GeminorModel& model)
{
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    // True when there are as many checked folders as source folders. With no source folder both
    // counts are 0, and that counts as settled too.
    return model.cloneCapabilityChecked.size() == model.sourceFolders().value().size();
}

}  // namespace

TEST(SourceFolderVolumes, CloneModeWarningNamesEveryFolderThatCannotHoldClones)
{
    // Declared before the mounts, so it is destroyed after them and the mount points outlast their
    // volumes. The folder names chosen here are the volume names in the expected warnings.
    geminor::testing::TempFolder mountPoints("geminor-clone-volumes");
    LoopMount ext4(LoopMount::ext4(), 320LL << 20, {}, (mountPoints.path() / "Ext4Vol").string());
    // A file system that could clone, but mounted read-only: it must be listed too, with a reason
    // of its own.
    LoopMount readOnly(LoopMount::xfsWithReflink(), 320LL << 20, {"ro"}, (mountPoints.path() / "RoXfs").string());
    LoopMount reflink(LoopMount::xfsWithReflink(), 320LL << 20, {}, (mountPoints.path() / "CloneXfs").string());
    for (const auto* mount : {&ext4, &readOnly, &reflink}) {
        if (!mount->mounted())
            GTEST_SKIP() << mount->reason();
    }
    if (!std::filesystem::is_directory("/dev/shm"))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    // mkdtemp replaces the X's in place, so this has to be a writable array, and it holds the real
    // path afterwards.
    char pattern[] = "/dev/shm/geminor-clone-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Removes the folder on every way out of the test, a failed ASSERT included.
    struct Remover {
        std::string path;
        ~Remover() { std::filesystem::remove_all(path); }
    } memory{pattern};
    std::filesystem::create_directories(ext4 / "A");
    std::filesystem::create_directories(ext4 / "B");
    std::filesystem::create_directories(reflink / "C");

    ModelDatabase store;
    const std::string header = "Clone mode requires clone-capable (Btrfs or XFS) volumes. Incompatible folders:\n";
    AppSettings::Preferences cloneMode;
    cloneMode.cleanupMode = AppSettings::CleanupMode::clone;
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), cloneMode);
    const auto memoryPath = memory.path;
    std::vector<SourceFolder> folders;
    // The order matters twice: the warning lists folders in this order, and the last one, on the
    // volume that clones, is picked with folders.back() further down.
    for (const auto& path : {memoryPath, ext4 / "A", ext4 / "B", readOnly.path(), reflink / "C"})
        folders.push_back(SourceFolder{path, path, std::nullopt, true});
    model->setSourceFolders(folders);
    // Nothing is known about the folders yet, so the general heading stands without any folder
    // line after it.
    EXPECT_EQ(model->cloneModeWarning(), header) << "before the first check";

    model->checkCloneCapability();
    ASSERT_TRUE(settleCloneCheck(*model));
    // The folder on the XFS volume with reflinks can: the heading says the
    // lines are the only folders that cannot.
    const std::string othersCan = "Clone mode requires clone-capable (Btrfs or XFS) volumes. Only these source "
                                  "folders cannot hold clones (the others can):\n";
    // There is one line per folder, not per volume, so A and B both name Ext4Vol. The lines are
    // joined by line breaks and the last one has none.
    EXPECT_EQ(model->cloneModeWarning(),
              othersCan + platform::lastPathComponent(memoryPath) + ": Volume 'shm' does not support clones\n" +
                  "A: Volume 'Ext4Vol' does not support clones\nB: Volume 'Ext4Vol' does not support clones\n" +
                  "RoXfs: Volume 'RoXfs' is read-only");
    // Four of the five folders; C is the one left out.
    EXPECT_EQ(model->cloneIncompatibleFolders().size(), 4u);

    // Replacing the list and checking again must drop the earlier findings, or the old lines would
    // still be in the warning.
    model->setSourceFolders({folders.back()});
    model->checkCloneCapability();
    ASSERT_TRUE(settleCloneCheck(*model));
    EXPECT_EQ(model->cloneModeWarning(), std::nullopt) << "only a clone-capable folder left";

    AppSettings::Preferences trashMode;
    trashMode.cleanupMode = AppSettings::CleanupMode::trash;
    auto other = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), trashMode);
    // The same five folders as before, so the missing warning comes from the trash mode and not
    // from the folders.
    other->setSourceFolders(folders);
    EXPECT_EQ(other->cloneModeWarning(), std::nullopt) << "outside clone mode";
    EXPECT_TRUE(releasedOnceIdle(other));
    EXPECT_TRUE(releasedOnceIdle(model));
}

// Until the user picks a cleanup mode, clones are the mode only where every
// source folder's volume holds them, else Move to Trash, and the settings the
// window reads follow the model's check. A picked mode stays; when it is
// clones, the question before a cleanup names the files clones cannot replace.
TEST(SourceFolderVolumes, TheCleanupModeFollowsTheSourceVolumesUntilOneIsPicked)
{
    using Mode = AppSettings::CleanupMode;
    geminor::testing::TempFolder mountPoints("geminor-mode-volumes");
    LoopMount ext4(LoopMount::ext4(), 320LL << 20, {}, (mountPoints.path() / "Ext4Vol").string());
    LoopMount reflink(LoopMount::xfsWithReflink(), 320LL << 20, {}, (mountPoints.path() / "CloneXfs").string());
    for (const auto* mount : {&ext4, &reflink}) {
        if (!mount->mounted())
            GTEST_SKIP() << mount->reason();
    }
    std::filesystem::create_directories(ext4 / "A");
    std::filesystem::create_directories(reflink / "C");
    auto& settings = SettingsManager::shared();
    // An empty optional means that no mode was picked. The settings are shared with other tests,
    // so this clears a choice left there, and the end of the test clears its own.
    settings.updatePreferences([](AppSettings::Preferences& p) { p.cleanupMode = std::nullopt; });

    ModelDatabase store;
    // Gets no preferences of its own, unlike the models of the test above: here the mode has to
    // follow the shared settings, which the picked mode further down relies on.
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), std::nullopt);
    auto folder = [](const std::string& path) { return SourceFolder{path, path, std::nullopt, true}; };
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        Mode expected;
    };
    // One model goes through the rows in turn, so the step from the first to the second also shows
    // that a mode of clone is taken back. Without folders "every volume clones" would hold
    // trivially, yet the result must be trash.
    const Case cases[] = {
        {"every volume clones", {reflink / "C"}, Mode::clone},
        {"ext4", {ext4 / "A"}, Mode::trash},
        {"one of two volumes without clones", {reflink / "C", ext4 / "A"}, Mode::trash},
        {"no folder", {}, Mode::trash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SourceFolder> folders;
        for (const auto& path : c.folders)
            folders.push_back(folder(path));
        model->setSourceFolders(folders);
        model->checkCloneCapability();
        ASSERT_TRUE(settleCloneCheck(*model));
        EXPECT_EQ(model->cleanupMode(), c.expected);
        EXPECT_EQ(settings.cleanupMode(), c.expected) << "the window's labels read this";
        // If the derived mode were stored, it would look like the user's pick and could no longer
        // follow the next change of folders.
        EXPECT_FALSE(settings.settings.value().preferences.cleanupMode) << "the default is never stored";
    }

    // With these two folders the derived mode is trash, as the third row showed, so clone below
    // can come from the pick alone.
    model->setSourceFolders({folder(reflink / "C"), folder(ext4 / "A")});
    model->checkCloneCapability();
    ASSERT_TRUE(settleCloneCheck(*model));
    settings.updatePreferences([](AppSettings::Preferences& p) { p.cleanupMode = Mode::clone; });
    EXPECT_EQ(model->cleanupMode(), Mode::clone) << "a picked mode stays";

    // One copy on each volume, each with its primary beside it, so exactly one of the two can
    // become a clone.
    CleanupSummary onExt4;
    onExt4.filesToProcess = {{ext4 / "A/copy.bin", "set", ext4 / "A/primary.bin", 10},
                             {reflink / "C/copy.bin", "set2", reflink / "C/primary.bin", 10}};
    CleanupSummary onXfs;
    // Index 1 is the entry on the XFS volume.
    onXfs.filesToProcess = {onExt4.filesToProcess[1]};
    EXPECT_EQ(model->clonesUnavailableText(onExt4, Mode::clone),
              "1 of the 2 file(s) cannot be replaced with clones: Volume 'Ext4Vol' does not support clones. Move the "
              "files to the Trash instead, or cancel and choose another cleanup mode in Settings.");
    // No question is asked when clones can replace each file, nor for ext4 files in a mode that
    // makes no clones.
    EXPECT_EQ(model->clonesUnavailableText(onXfs, Mode::clone), std::nullopt);
    EXPECT_EQ(model->clonesUnavailableText(onExt4, Mode::trash), std::nullopt);
    EXPECT_EQ(model->clonesUnavailableText(onExt4, Mode::symlink), std::nullopt);

    // Puts the shared settings and the folder list back before the model is released, so later
    // tests start without a picked mode.
    settings.updatePreferences([](AppSettings::Preferences& p) { p.cleanupMode = std::nullopt; });
    model->setSourceFolders({});
    EXPECT_TRUE(releasedOnceIdle(model));
}

TEST(SourceFolderVolumes, AFolderOnAnUnmountedVolumeKeepsItsRowsAndReconnectsWhenMounted)
{
    LoopMount volume(LoopMount::ext4(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    // A folder below the volume's root: after the unmount this path no longer exists, unlike the
    // root itself, which the next test covers.
    const auto data = volume / "Data";
    std::filesystem::create_directories(data);
    const auto bytes = geminor::testing::seededBytes(200000, 9);
    geminor::testing::writeFile(data + "/one.bin", bytes);
    geminor::testing::writeFile(data + "/two.bin", bytes);

    // Outlives the scan's cache, which ends with the inner block. The model below starts with an
    // empty ScanCache, so what it knows of the two files comes from the database.
    ModelDatabase store;
    {
        ScanCache cache;
        scanFolder(data, *store.database, cache);
    }
    const auto recorded = store.storedPathCount();
    ASSERT_EQ(recorded, 2);
    std::string error;
    // Has to be made while the volume is mounted, since it records a folder that must exist at
    // that time.
    const auto bookmark = platform::Bookmark::create(data, error);
    ASSERT_TRUE(bookmark) << error;
    auto& defaults = platform::UserDefaults::standard();
    // Writes the saved folder list by hand, as an array with one object holding the encoded
    // bookmark and the path; the model reads it when it is created.
    defaults.set(GeminorModel::sourceFoldersKey,
                 nlohmann::json::array({{{"bookmark", platform::UserDefaults::encodeData(*bookmark)}, {"path", data}}}));
    // Unplugged: the image stays, its file system is gone from the mount point.
    ASSERT_EQ(::umount2(volume.path().c_str(), 0), 0);

    // Starts before the model is created, because the warning is logged during creation.
    LogCapture log;
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), std::nullopt);
    ASSERT_EQ(model->sourceFolders().value().size(), 1u);
    EXPECT_FALSE(model->sourceFolders().value().front().isAvailable);
    EXPECT_TRUE(log.has("WARNING", "Source folder not connected: " + data +
                                       " \u2014 keeping its results until it reconnects or is removed"));
    // The loop does not stop at a match, so the last access entry for this folder decides. at()
    // throws when a detail is absent, which fails the test as well.
    bool activity = false;
    for (const auto& event : LogManager::shared().activityEvents()) {
        if (event.activityType == UIActivityType::accessDenied && event.filePath == data)
            activity = event.details.at("directory") == "Data" &&
                       event.details.at("error") == "Source folder not connected \u2014 results kept";
    }
    EXPECT_TRUE(activity);
    // Rows are counted after the launch pass has ended; counted earlier, they would be there
    // whether or not the pass removes them.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isLoadingResults.value(); }, geminor::testing::kPatience));
    EXPECT_EQ(store.storedPathCount(), recorded) << "the launch pass kept the rows of the unmounted folder";

    // With the saved list gone, the entry found after the reconnect must be one that the model
    // wrote itself.
    defaults.remove(GeminorModel::sourceFoldersKey);
    // The image file lies beside the mount point, so the same file system, with its two files, can
    // be mounted again at the same path.
    const auto image = std::filesystem::path(volume.path()).parent_path() / "image";
    ASSERT_EQ(geminor::testing::runProgram({"mount", "-o", "loop", image.string(), volume.path()}), 0);
    // No method of the model is called between the mount and this wait: the model has to notice
    // the volume itself while the executor is pumped.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return log.has("INFO", "Source folder reconnected: " + data); }, geminor::testing::kPatience));
    EXPECT_TRUE(model->sourceFolders().value().front().isAvailable);
    const auto stored = defaults.object(GeminorModel::sourceFoldersKey);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0]["path"], data);
    // The model has saved the folder again, and a later test's model would load it.
    defaults.remove(GeminorModel::sourceFoldersKey);
    EXPECT_TRUE(releasedOnceIdle(model));
}

// A source folder that is the root of its volume: once the volume is
// unmounted its path is the bare mount point on the volume beneath, which a
// scan would take for an emptied folder.
TEST(SourceFolderVolumes, AVolumeRootThatIsUnmountedKeepsItsRowsScansSkipItAndItReconnects)
{
    LoopMount volume(LoopMount::ext4(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto root = volume.path();
    const auto bytes = geminor::testing::seededBytes(200000, 11);
    geminor::testing::writeFile(volume / "one.bin", bytes);
    geminor::testing::writeFile(volume / "two.bin", bytes);
    auto& defaults = platform::UserDefaults::standard();
    // A destructor, so that the saved folder goes even when an ASSERT ends the test early.
    struct Cleanup {
        ~Cleanup() { platform::UserDefaults::standard().remove(GeminorModel::sourceFoldersKey); }
    } cleanup;

    ModelDatabase store;
    {
        // This model saves the folder the way a user's does, through addSourceFolder, so the
        // bookmark under test is one the model made.
        auto first = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), std::nullopt);
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !first->isLoadingResults.value(); }, geminor::testing::kPatience));
        first->addSourceFolder(root);
        first->requestScan();
        ASSERT_TRUE(settleScans(*first));
        ASSERT_TRUE(defaults.object(GeminorModel::sourceFoldersKey));
        // The model must be gone before the unmount: with flags 0, umount2 refuses while something
        // on the volume is still in use.
        EXPECT_TRUE(releasedOnceIdle(first));
    }
    const auto recorded = store.storedPathCount();
    ASSERT_EQ(recorded, 2);
    ASSERT_EQ(::umount2(root.c_str(), 0), 0);

    LogCapture log;
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), std::nullopt);
    ASSERT_EQ(model->sourceFolders().value().size(), 1u);
    // The path still exists as an empty directory, so a test for existence would call the folder
    // available; the model has to tell that the volume is missing.
    EXPECT_FALSE(model->sourceFolders().value().front().isAvailable);
    EXPECT_EQ(model->sourceFolders().value().front().path, root);
    EXPECT_TRUE(log.has("ERROR", "Failed to resolve bookmark: " + root + ": the volume that held it is not mounted"));
    EXPECT_TRUE(log.has("WARNING", "Source folder not connected: " + root +
                                       " \u2014 keeping its results until it reconnects or is removed"));
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isLoadingResults.value(); }, geminor::testing::kPatience));

    // The only source folder is skipped, but the scan still has to end, report why it found
    // nothing to do and leave the rows alone.
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    EXPECT_TRUE(log.has("WARNING", "Scan skipping source folder that is not connected: " + root + " (results kept)"));
    EXPECT_EQ(model->lastErrorMessage.value(),
              std::optional<std::string>("None of the source folders are connected. Connect the volume, then scan "
                                         "again \u2014 existing results are kept."));
    // Still 2. A scan of the bare mount point would have found no files there and taken both for
    // deleted.
    EXPECT_EQ(store.storedPathCount(), recorded) << "the scan kept the rows of the unmounted volume";

    const auto image = std::filesystem::path(root).parent_path() / "image";
    ASSERT_EQ(geminor::testing::runProgram({"mount", "-o", "loop", image.string(), root}), 0);
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] { return log.has("INFO", "Source folder reconnected: " + root); }, geminor::testing::kPatience));
    EXPECT_TRUE(model->sourceFolders().value().front().isAvailable);
    // After the reconnect the folder is scanned for real: the two rows stay two, not four, and
    // form one set.
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    EXPECT_EQ(store.storedPathCount(), recorded);
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
    EXPECT_TRUE(releasedOnceIdle(model));
}


// The lost+found at the top of an ext4 volume is the file system's: scans of
// the volume pass over it, scan after scan, with no access error and so no
// red badge, whether the user can read it (root) or not (everyone else). The
// user's own folder of that name is scanned like any other.
TEST(SourceFolderVolumes, AVolumesLostAndFoundIsPassedOverScanAfterScan)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the volume is mounted and the unprivileged scan run as nobody by root";
    geminor::testing::TempFolder mountPoints("geminor-lost-found");
    ::chmod(mountPoints.path().c_str(), 0755);
    // 16 MiB is enough for ext4 with a few small files; the volumes of the tests above are 320
    // MiB.
    LoopMount ext4(LoopMount::ext4(), 16 << 20, {}, (mountPoints.path() / "Ext").string());
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    const std::string top = ext4.path();
    writeLostAndFoundVolume(top);
    // Sets the mode explicitly, because the run as nobody below needs a folder it cannot read.
    ASSERT_EQ(::chmod((top + "/lost+found").c_str(), 0700), 0);

    {
        SCOPED_TRACE("as root, who can read it");
        // Errors left by earlier tests would otherwise be counted in the "errors 0" lines.
        LogManager::shared().clearActivity();
        EXPECT_EQ(scanThreeTimes(top), threeCleanScans(top));
    }

    SCOPED_TRACE("as nobody, who cannot");
    // Nobody (65534) owns this home, so the second process can write its own files there.
    geminor::testing::TempFolder home("geminor-lost-found-home");
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    std::string unreachable;
    // The link /proc/self/exe names this test program. It may lie where nobody has no access, so a
    // path nobody can run is asked for, and the test skips with the reason when there is none.
    const auto self = geminor::testing::programNobodyCanRun(std::filesystem::read_symlink("/proc/self/exe"),
                                                            home.path(), unreachable);
    if (!self)
        GTEST_SKIP() << unreachable;
    // The volume's path goes through the environment. The filter picks one test, whose DISABLED_
    // prefix keeps it out of ordinary runs and makes the second flag necessary.
    const auto run = geminor::testing::captureProgram(geminor::testing::asNobodyAtHome(
        home.path(), {"env", "GEMINOR_LOST_FOUND_VOLUME=" + top, *self,
                      "--gtest_filter=SourceFolderVolumes.DISABLED_UnprivilegedScansOfALostAndFoundVolume",
                      "--gtest_also_run_disabled_tests"}));
    EXPECT_EQ(run.status, 0) << run.output;
    // Exit status 0 is not enough: gtest also returns it when the test was skipped or the filter
    // matched nothing. This line of output requires one test that really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// Nor does the file system's lost+found count as the user's elsewhere: a
// volume's top folder with a source folder nested in it is watched through
// its other child folders, never through lost+found (which only root may
// watch), events there are dropped, and a top folder the user emptied is
// empty, not a listing that failed.
TEST(SourceFolderVolumes, AVolumesLostAndFoundIsNeitherWatchedNorTakenForTheUsersContent)
{
    LoopMount ext4(LoopMount::ext4(), 16 << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    const std::string top = ext4.path();
    writeLostAndFoundVolume(top);
    // Another seed than the photo's, so these two files form a set of their own directly in the
    // top folder.
    const auto pair = geminor::testing::seededBytes(3000, 22);
    geminor::testing::writeFile(top + "/one.bin", pair);
    geminor::testing::writeFile(top + "/two.bin", pair);

    ModelDatabase store;
    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 1;
    auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), preferences);
    model->addSourceFolder(top);
    // Photos is nested in the first source folder, which is what makes the outer one watched as a
    // shallow folder below.
    model->addSourceFolder(top + "/Photos");
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    // The question here is whether a record exists, not whether the file is a clone: an unknown
    // path gives no value.
    ASSERT_TRUE(store.storedClone(top + "/one.bin"));

    model->startWatchingAll();
    // One watcher for each source folder, ready some time after startWatchingAll returns, hence
    // the wait.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->fsWatchers.size() == 2; }, geminor::testing::kPatience));
    const auto& outer = model->fsWatchers.at(model->sourceFolders().value().front().id);
    EXPECT_EQ(outer->shallowFolder(), top);
    // The top folder has two child folders. Photos has a watcher of its own and lost+found is
    // passed over, so no path is left.
    EXPECT_EQ(outer->watchPaths(), std::vector<std::string>{}) << "Photos is a source folder of its own";
    struct Event {
        std::string path;
        bool ignored;
    };
    // The same name at two depths: the place at the volume's top decides, not the name, and what
    // lies inside follows its folder.
    const Event events[] = {
        {top + "/lost+found", true},
        {top + "/lost+found/#13", true},
        {top + "/Photos/lost+found", false},
        {top + "/Photos/lost+found/b.jpg", false},
    };
    for (const auto& event : events) {
        SCOPED_TRACE(event.path);
        EXPECT_EQ(FileSystemWatcher::shouldIgnore(platform::FileEventFlag::itemCreated, event.path), event.ignored);
    }
    // Stopped before the files are removed, so the model learns of the removal through the
    // requested scan and not through file events.
    model->stopAllWatchers();

    SCOPED_TRACE("the user empties the top folder");
    // Makes the error count below cover just the scan of the emptied folder.
    LogManager::shared().clearActivity();
    std::filesystem::remove(top + "/one.bin");
    std::filesystem::remove(top + "/two.bin");
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    // If the empty listing were taken for a failed one, the records would be kept, as they are for
    // an unmounted volume.
    EXPECT_FALSE(store.storedClone(top + "/one.bin")) << "the records go with the files";
    EXPECT_FALSE(store.storedClone(top + "/two.bin"));
    EXPECT_EQ(activityErrors(), 0);
    model->setSourceFolders({});
    model->saveSourceFolders();
    EXPECT_TRUE(releasedOnceIdle(model));
}

// The unprivileged half of the test above, run as nobody in a process of its
// own: it writes what scanThreeTimes says between two markers.
TEST(SourceFolderVolumes, DISABLED_UnprivilegedScansOfALostAndFoundVolume)
{
    const char* volume = std::getenv("GEMINOR_LOST_FOUND_VOLUME");
    // Without the variable there is no volume to scan, so a run that includes disabled tests skips
    // here.
    if (volume == nullptr)
        GTEST_SKIP() << "runs as nobody from AVolumesLostAndFoundIsPassedOverScanAfterScan";
    const std::string top = volume;
    // Root could read the folder, and then a scan without errors would say nothing about a user
    // who is refused.
    ASSERT_NE(::access((top + "/lost+found").c_str(), R_OK), 0)
        << "the file system's lost+found is readable here; the test proves nothing";
    // The activity list needs no clearing here, since this process was started for this test
    // alone. The expected text is the same as root's.
    EXPECT_EQ(scanThreeTimes(top), threeCleanScans(top));
}

}  // namespace geminor::test
