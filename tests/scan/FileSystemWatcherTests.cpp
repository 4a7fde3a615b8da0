/*
 * Tests a folder watcher against real files, and its path rules and the event handler on their
 * own. A test changes files under a temporary root and pumps the main executor on its own thread;
 * TestWatcher opens a new set in rounds for each flush that has pending directories, and its
 * delegate fills that set. The tests then compare rounds with the folders they changed. Flushes
 * run while the executor is pumped, so the tests wait by pumping and not by sleeping. The inotify
 * limit test starts this binary again as a child process, whose exit status is its result.
 */
#include "scan/watcher/FileEventHandler.h"
#include "scan/watcher/FileSystemWatcher.h"

#include "platform/FileEventStream.h"
#include "platform/MainExecutor.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. The watch limit test copies the variables from
// here for its child process.
extern char** environ;

namespace flag = geminor::platform::FileEventFlag;
using geminor::FileSystemWatcher;
using geminor::FileSystemWatcherDelegate;
using geminor::platform::MainExecutor;
using geminor::testing::LogCapture;
using geminor::testing::LogLine;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;
using Directories = std::set<std::filesystem::path>;

namespace {

// A watcher that keeps the directories of each flush, one set per flush.
class TestWatcher : public FileSystemWatcher {
public:
    // Points back at its watcher with a raw pointer, because the watcher owns it through a shared
    // one and a second shared pointer would keep both alive for good.
    struct Delegate : FileSystemWatcherDelegate {
        explicit Delegate(TestWatcher* watcher) : owner(watcher) {}
        void directoryDidChange(const std::filesystem::path& directory) override
        {
            // rounds has no lock, so it may be touched on the main thread alone.
            EXPECT_TRUE(MainExecutor::shared().isMainThread());
            // Relies on flush() having opened a set for this round. A directory reported twice in
            // one flush counts once.
            owner->rounds.back().insert(directory);
        }
        TestWatcher* owner;
    };

    static std::shared_ptr<TestWatcher> watch(std::vector<std::string> paths, Timing timing)
    {
        std::shared_ptr<TestWatcher> watcher(new TestWatcher(std::move(paths), timing));
        // The delegate needs the finished watcher, so it is set after construction. The member
        // holds the strong reference: once it is reset, the watcher finds its delegate gone.
        watcher->delegate = std::make_shared<Delegate>(watcher.get());
        watcher->setDelegate(watcher->delegate);
        return watcher;
    }

    std::vector<Directories> rounds;  // main thread
    std::shared_ptr<Delegate> delegate;

protected:
    using FileSystemWatcher::FileSystemWatcher;
    void flush() override
    {
        // The set has to be there before the base class hands out directories, since the delegate
        // writes to rounds.back(). A flush with nothing pending adds none, while one without a
        // delegate leaves an empty set, so the size of rounds still counts it.
        if (pendingDirectoryCount() > 0)
            rounds.emplace_back();
        FileSystemWatcher::flush();
    }
};

std::string dump(const LogCapture& log) { return ::testing::PrintToString(log.lines()); }

// In seconds: a latency of 0.05 for a batch of events, 0.3 of quiet before a flush, and 1.0 as the
// longest wait when the changes do not stop.
constexpr FileSystemWatcher::Timing kShort{0.05, 0.3, 1.0};

class FileSystemWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainExecutor::shared().bindToCurrentThread();
        // The executor is shared by the whole process, so work left over from an earlier test
        // would otherwise run in this one's first pump.
        MainExecutor::shared().discardAll();
        std::filesystem::create_directories(root);
    }
    void TearDown() override
    {
        // The watcher goes first, so that work it leaves in the queue is dropped here and does not
        // reach the next test.
        watcher.reset();
        MainExecutor::shared().discardAll();
    }

    void watchRoot(FileSystemWatcher::Timing timing = kShort)
    {
        // Whatever a test writes before this call is its starting state; what it writes afterwards
        // is a change.
        watcher = TestWatcher::watch({root}, timing);
        watcher->start();
    }

    bool pumpUntilRounds(std::size_t count, double seconds = geminor::testing::kPatience)
    {
        // The count is of rounds since the watcher was made. To wait for one more, a test notes
        // the size first and passes that plus one.
        return MainExecutor::shared().pumpUntil([&] { return watcher->rounds.size() >= count; }, seconds);
    }

    // Long enough for any pending batch and both timers to have run out.
    void settle(FileSystemWatcher::Timing timing = kShort)
    {
        // With kShort this is 0.05 + 1.0 + 0.3 = 1.35 seconds; the debounce interval is shorter
        // than the maximum wait and so is covered by it.
        MainExecutor::shared().pumpFor(timing.latency + timing.maxWaitInterval + 0.3);
    }

    std::filesystem::path at(const std::string& relative) const { return std::filesystem::path(root) / relative; }

    TempFolder folder{"geminor-watch"};
    // Built from folder, so it must be declared after it.
    std::string root = folder / "root";
    std::shared_ptr<TestWatcher> watcher;
};

TEST_F(FileSystemWatcherTest, ABurstOfChangesGivesOneFlush)
{
    // A debounce interval far longer than the pauses between the batches, and
    // a maximum wait far longer than the burst, even on a busy machine.
    constexpr FileSystemWatcher::Timing kBurst{0.05, 2.0, 60.0};
    // Both folders and a.txt exist before the watch starts, so the burst is made up of file
    // changes alone.
    std::filesystem::create_directories(at("sub"));
    writeFile(at("a.txt"), "0");
    watchRoot(kBurst);

    for (int round = 0; round < 3; ++round) {  // batches closer together than the debounce interval
        for (int i = 0; i < 10; ++i)
            writeFile(at("sub/f" + std::to_string(round * 10 + i)), "x");
        // A file directly in the root, so that the flush has to merge changes from two
        // directories.
        writeFile(at("a.txt"), std::to_string(round));
        MainExecutor::shared().pumpFor(0.1);
    }
    ASSERT_TRUE(pumpUntilRounds(1));
    // A late batch would have been merged and flushed one debounce interval later.
    MainExecutor::shared().pumpFor(kBurst.latency + kBurst.debounceInterval + 0.3);

    // The 30 new files lie in sub and the three writes to a.txt in the root, so 33 writes come
    // down to two directories in a single set.
    ASSERT_EQ(watcher->rounds.size(), 1u);
    EXPECT_EQ(watcher->rounds[0], (Directories{root, at("sub")}));
}

// Each case acts in a folder of its own, so a change that gets through by mistake shows which rule
// let it pass.
TEST_F(FileSystemWatcherTest, ChangesThatCannotMatterToAScanAreIgnored)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& in)> act;
    };
    const std::vector<Case> cases{
        {"temporary file", [](const auto& in) { writeFile(in / "x.tmp", "1"); std::filesystem::remove(in / "x.tmp"); }},
        {"lock file", [](const auto& in) { writeFile(in / "x.lock", "1"); std::filesystem::remove(in / "x.lock"); }},
        {"tilde", [](const auto& in) { writeFile(in / "x~", "1"); writeFile(in / "a~b.txt", "1"); }},
        {"hidden file", [](const auto& in) { writeFile(in / ".hidden", "1"); }},
        {"housekeeping", [](const auto& in) { writeFile(in / ".DS_Store", "1"); writeFile(in / "Thumbs.db", "1"); }},
        {"recovery folder", [](const auto& in) {
             writeFile(in / "Geminor-Trash/deep/x.jpg", "1");
             std::filesystem::remove_all(in / "Geminor-Trash");
         }},
        {"user trash", [](const auto& in) { writeFile(in / ".Trash/x.jpg", "1"); }},
        {"volume trash", [](const auto& in) { writeFile(in / ".Trashes/501/x.jpg", "1"); }},
        {"mode change", [](const auto& in) { ::chmod((in / "existing").c_str(), 0600); }},
        {"extended attribute", [](const auto& in) { ::setxattr((in / "existing").c_str(), "user.tag", "1", 1, 0); }},
        {"times touched", [](const auto& in) { ::utimensat(AT_FDCWD, (in / "existing").c_str(), nullptr, 0); }},
    };
    // The last three cases change this file's metadata, so it has to exist before the watch starts
    // or its creation would count. writeFile also makes the case folder.
    for (std::size_t i = 0; i < cases.size(); ++i)
        writeFile(at("case" + std::to_string(i) + "/existing"), "x");
    watchRoot();

    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i].act(at("case" + std::to_string(i)));
    // Without it there would be no flush to wait for, and a watcher that reported nothing at all
    // would pass.
    writeFile(at("control/new.jpg"), "x");  // the one change that counts
    ASSERT_TRUE(pumpUntilRounds(1));
    // Gives a change that was wrongly accepted time to arrive in a later flush.
    settle();

    Directories flushed;
    for (const auto& round : watcher->rounds)
        flushed.insert(round.begin(), round.end());
    // Checked one by one first, so that a failure names its case; the comparison after the loop
    // then rules out other folders, such as those inside the trash.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(flushed.contains(at("case" + std::to_string(i))));
    }
    // A new folder is reported as itself and not through the folder that gained it, so the root is
    // not in the set although control was made there.
    EXPECT_EQ(flushed, Directories{at("control")});
}

// The lost+found at the top of a file system is fsck's, and its changes are
// dropped when it turns up inside a watched folder. A user who chose it, or a
// folder in it, as the folder to watch has their changes reported like any.
TEST_F(FileSystemWatcherTest, ALostAndFoundIsWatchedWhenChosenAndPassedOverInsideAWatchedFolder)
{
    geminor::testing::LoopMount ext4(geminor::testing::LoopMount::ext4(), 16 << 20);
    // Mounting may not be possible on this machine, which says nothing about the watcher, so the
    // test is skipped and not failed.
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    const std::string top = ext4.path();
    const std::string lostAndFound = ext4 / "lost+found";
    ASSERT_TRUE(std::filesystem::is_directory(lostAndFound)) << "mkfs.ext4 makes it";
    // fsck names what it recovers after the inode number, as in #12, so this stands for a folder
    // it has put back.
    std::filesystem::create_directories(lostAndFound + "/#12");
    std::filesystem::create_directories(ext4 / "Photos");

    // What is expected depends on the watched folder, not on the change: the first and third cases
    // write the same file in lost+found, and it is reported only where lost+found itself was
    // chosen.
    struct Case {
        const char* name;
        std::string watched;
        std::string changedFolder;
        Directories flushed;
    };
    const Case cases[]{
        {"the lost+found chosen", lostAndFound, lostAndFound, {lostAndFound}},
        {"a folder in it chosen", lostAndFound + "/#12", lostAndFound + "/#12", {lostAndFound + "/#12"}},
        {"the lost+found inside the chosen top folder", top, lostAndFound, {top + "/Photos"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watcher = TestWatcher::watch({c.watched}, kShort);
        watcher->start();
        writeFile(c.changedFolder + "/found.jpg", "1");
        writeFile(top + "/Photos/control.jpg", "1");  // seen only where the top folder is watched
        // In the third case the control file is what brings the flush, as found.jpg is dropped; in
        // the other two it is found.jpg.
        EXPECT_TRUE(pumpUntilRounds(1));
        settle();
        Directories flushed;
        for (const auto& round : watcher->rounds)
            flushed.insert(round.begin(), round.end());
        EXPECT_EQ(flushed, c.flushed);
        // The watcher goes before the files do, so that the cleanup is not seen as a change. The
        // files must go because the next case writes them anew.
        watcher.reset();
        std::filesystem::remove(c.changedFolder + "/found.jpg");
        std::filesystem::remove(top + "/Photos/control.jpg");
    }
}

// A watched folder is a path: when the folder there is removed, moved away or
// its volume unmounted, and a folder is there again, the new one is watched
// and handed over whole for a scan. The old folder, wherever it went, is no
// longer watched, and nothing outside the watched path is reported.
TEST_F(FileSystemWatcherTest, AFolderThatComesBackAtTheWatchedPathIsWatchedAgain)
{
    using geminor::testing::LoopMount;
    LoopMount volume(LoopMount::ext4(), 16 << 20);
    // Mounted inside the temporary folder, so that the folder above the mount point, holder, can
    // be watched while the volume comes and goes.
    LoopMount volumeBelow(LoopMount::ext4(), 16 << 20, {}, folder / "holder/usb");
    // Makes the replace step for a volume. It keeps a reference to the mount, which is declared
    // before the cases and so outlives them.
    const auto remount = [](LoopMount& mount) {
        return [&mount](const std::string&) {
            // A failed ASSERT leaves just this lambda; the case goes on and its later checks fail
            // too.
            ASSERT_TRUE(mount.unmount());
            ASSERT_TRUE(mount.mountAgain());
        };
    };
    // One way for a folder to go and come back, with what must be reported afterwards. onVolume is
    // null for a case that needs no mount, and such cases run on every machine.
    struct Case {
        const char* name;
        std::string watched;
        const LoopMount* onVolume;
        std::function<void(const std::string& watched)> replace;
        std::string comesBack;     // the folder that goes and comes back, relative to the path; empty for itself
        std::string writtenAfter;  // a file written then, relative to the path
        std::string notFlushed;    // relative to the path; empty for none
    };
    const std::vector<Case> cases{
        {"removed and made again", folder / "removed", nullptr,
            [](const std::string& watched) {
                // The new folder already has a subfolder when it is found again, and the later
                // write goes into that one, so the whole tree has to be watched and not just its
                // top.
                std::filesystem::remove_all(watched);
                std::filesystem::create_directories(watched + "/a");
            },
            "", "a/new.jpg", ""},
        {"the folder above it removed and made again", folder / "above/inner", nullptr,
            [&](const std::string& watched) {
                // Takes the parent away as well, so for a moment there is no folder left in which
                // the watched name could reappear.
                std::filesystem::remove_all(folder / "above");
                std::filesystem::create_directories(watched);
            },
            "", "new.jpg", ""},
        {"moved away and made again", folder / "moved", nullptr,
            [](const std::string& watched) {
                // An inotify watch follows the folder and not its path. One left on the old sub
                // would report late.jpg under the former name, moved/sub, which is what notFlushed
                // rules out; the new folder has no sub.
                std::filesystem::rename(watched, watched + ".old");
                writeFile(watched + ".old/sub/late.jpg", "1");  // in the old folder, no longer at the path
                std::filesystem::create_directory(watched);
            },
            "", "new.jpg", "sub"},
        {"its volume unmounted and mounted again", volume.path(), &volume, remount(volume), "", "new.jpg", ""},
        {"the volume above it unmounted and mounted again", volume / "Photos", &volume, remount(volume), "",
            "new.jpg", ""},
        {"a volume below it unmounted and mounted again", folder / "holder", &volumeBelow, remount(volumeBelow),
            "usb", "usb/new.jpg", ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this case alone, so that those on plain folders still run; the skip is
        // reported after the loop.
        if (c.onVolume && !c.onVolume->mounted())
            continue;
        // Written before the watch starts, so that the old folder has content and a subfolder with
        // a watch of its own.
        writeFile(c.watched + "/sub/kept.jpg", "1");
        watcher = TestWatcher::watch({c.watched}, kShort);
        watcher->start();
        const auto flushed = [&] {
            Directories all;
            for (const auto& round : watcher->rounds)
                all.insert(round.begin(), round.end());
            return all;
        };
        // Whether a flush from round `from` on has held `directory`.
        const auto waitForFlushOf = [&](const std::string& directory, std::size_t from) {
            return MainExecutor::shared().pumpUntil([&] {
                for (auto round = from; round < watcher->rounds.size(); ++round)
                    if (watcher->rounds[round].contains(directory))
                        return true;
                return false;
            }, geminor::testing::kPatience);
        };
        // Begins after start(), so it holds the lines of the replacement and not those of starting
        // up.
        LogCapture log;

        c.replace(c.watched);
        // For the volume below, holder stays where it is and holder/usb is what comes back; in the
        // other cases it is the watched folder itself.
        const std::string comesBack = c.comesBack.empty() ? c.watched : c.watched + "/" + c.comesBack;
        EXPECT_TRUE(waitForFlushOf(comesBack, 0)) << "the folder now at the path is handed over whole";
        settle();
        // Counted after the handover has settled, so the next wait can only be met by the new
        // write and not by a late flush of the handover.
        const auto seen = watcher->rounds.size();
        const std::string written = c.watched + "/" + c.writtenAfter;
        writeFile(written, "1");
        EXPECT_TRUE(waitForFlushOf(std::filesystem::path(written).parent_path(), seen)) << "and watched";

        for (const auto& directory : flushed()) {
            const auto path = directory.string();
            // The slash matters: moved.old begins with moved, but not with moved/, so a report
            // from the folder that was moved away is caught.
            EXPECT_TRUE(path == c.watched || path.starts_with(c.watched + "/"))
                << path << " lies outside the watched path";
        }
        if (!c.notFlushed.empty()) {
            EXPECT_FALSE(flushed().contains(c.watched + "/" + c.notFlushed)) << "the old folder is not at the path";
        }
        // The two lines tell of the watched folder itself. When only a volume below it went, the
        // folder never left, and neither line may appear.
        const bool logged = c.comesBack.empty();
        EXPECT_EQ(log.has("WARNING", "FSEvents watched folder went away: " + c.watched +
                                         " \u2014 waiting for a folder at its path"), logged) << dump(log);
        EXPECT_EQ(log.has("INFO", "FSEvents watched folder is back: " + c.watched +
                                      " \u2014 handing it over for a scan"), logged) << dump(log);
        // Clears this watcher and its queued work, so that nothing of it runs while the next case
        // pumps.
        watcher.reset();
        MainExecutor::shared().discardAll();
    }
    // Comes last, because the cases on plain folders have run by now and their failures still
    // count.
    if (!volume.mounted() || !volumeBelow.mounted())
        GTEST_SKIP() << "the cases on a volume: " << volume.reason() << volumeBelow.reason();
}

TEST(FileSystemWatcherRules, ShouldIgnore)
{
    struct Case {
        const char* path;
        std::uint32_t flags;
        bool ignored;
    };
    const std::uint32_t created = flag::itemCreated;
    // The rules are looked up in the path and the flags alone, so none of these files need exist.
    // A trash folder counts anywhere in the path, an ending such as .tmp only at its end, and a
    // tilde anywhere in the name. Flags that tell of metadata alone are ignored, but one flag for
    // a created, removed, modified or renamed item beside them makes the event count.
    const Case cases[]{
        {"/w/photo.jpg", created, false},
        {"/w/.DS_Store", created, true},
        {"/w/Thumbs.db", created, true},
        {"/w/thumbs.db", created, false},  // exact, case-sensitive names
        {"/w/.Spotlight-V100", created, true},
        {"/w/Geminor-Trash", created, true},
        {"/w/Geminor-Trash/a/b.jpg", created, true},
        {"/w/geminor-trash/b.jpg", created, false},
        {"/w/My Geminor-Trash/b.jpg", created, false},  // a folder whose name only ends like it
        {"/w/.Trashes/501/b.jpg", created, true},
        {"/w/.Trash/b.jpg", created, true},
        {"/w/Trash/b.jpg", created, false},
        {"/w/.config", created, true},
        {"/w/x.tmp", created, true},
        {"/w/x.tmp.jpg", created, false},
        {"/w/x.lock", created, true},
        {"/w/back~up.jpg", created, true},
        {"/w/a.jpg", flag::itemInodeMetaMod, true},
        {"/w/a.jpg", flag::itemXattrMod, true},
        {"/w/a.jpg", flag::itemFinderInfoMod, true},
        {"/w/a.jpg", flag::itemInodeMetaMod | flag::itemCreated, false},
        {"/w/a.jpg", flag::itemInodeMetaMod | flag::itemRemoved, false},
        {"/w/a.jpg", flag::itemInodeMetaMod | flag::itemModified, false},
        {"/w/a.jpg", flag::itemInodeMetaMod | flag::itemRenamed, false},
        {"/w/a.jpg", flag::itemModified, false},
        {"/w", flag::rootChanged, true},
        {"/w", flag::rootReturned | flag::mustScanSubDirs | flag::itemIsDir, false},  // a folder at the path again
        {"/w", flag::mustScanSubDirs, false},  // lost events: the whole root is rescanned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(FileSystemWatcher::shouldIgnore(c.flags, c.path), c.ignored);
    }
}

// A move to the trash from a watched folder must not queue the trash itself.
TEST(FileSystemWatcherRules, TrashFoldersOfThisPlatformAreIgnored)
{
    struct Case {
        const char* path;
        const char* dataHome;  // XDG_DATA_HOME, or nullptr for unset
        bool ignored;
    };
    // The home trash is Trash under XDG_DATA_HOME or, with that unset, under .local/share in HOME.
    // On a volume it is .Trash, or .Trash- and a user number: .Trash-1000 matches, while
    // .Trash-backup and .Trash- do not. Names are compared whole, so TrashCan and x.Trash-1000 are
    // ordinary folders.
    const Case cases[]{
        {"/home/u/.local/share/Trash/files/photo.jpg", nullptr, true},
        {"/home/u/.local/share/Trash/info/photo.jpg.trashinfo", nullptr, true},
        {"/home/u/.local/share/Trash", nullptr, true},
        {"/data/u/Trash/files/photo.jpg", "/data/u", true},
        {"/home/u/.local/share/Trash/files/photo.jpg", "/data/u", false},  // not this user's trash then
        {"/mnt/usb/.Trash-1000/files/photo.jpg", nullptr, true},
        {"/mnt/usb/.Trash-0/info/photo.jpg.trashinfo", nullptr, true},
        {"/mnt/usb/.Trash/1000/files/photo.jpg", nullptr, true},
        {"/home/u/Documents/Trash/photo.jpg", nullptr, false},
        {"/home/u/.local/share/Trash-old/photo.jpg", nullptr, false},
        {"/home/u/.local/share/TrashCan/photo.jpg", nullptr, false},
        {"/mnt/usb/.Trash-backup/photo.jpg", nullptr, false},
        {"/mnt/usb/.Trash-/photo.jpg", nullptr, false},
        {"/mnt/usb/x.Trash-1000/photo.jpg", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with XDG_DATA_HOME " + (c.dataHome ? c.dataHome : "unset"));
        // Made anew for each case, so one case's variables do not carry over to the next. The
        // cases differ in XDG_DATA_HOME, so shouldIgnore must not keep the value from an earlier
        // call.
        geminor::testing::ScopedEnvironment environment;
        environment.set("HOME", "/home/u");
        environment.set("XDG_DATA_HOME", c.dataHome ? std::optional<std::string>(c.dataHome) : std::nullopt);
        EXPECT_EQ(FileSystemWatcher::shouldIgnore(flag::itemCreated, c.path), c.ignored);
    }
}

TEST_F(FileSystemWatcherTest, ASteadyTrickleIsFlushedAtTheMaximumWait)
{
    // The pause between writes, 0.15 s, is a quarter of the 0.6 s debounce interval. With a
    // maximum wait of 1.2 s, two flushes take about 2.4 s, or some 16 writes.
    constexpr FileSystemWatcher::Timing kTrickle{0.05, 0.6, 1.2};
    watchRoot(kTrickle);

    // A change every 0.15 s never leaves the debounce interval quiet, so only
    // the maximum wait flushes while the trickle lasts; it lasts until two have.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(int(geminor::testing::kPatience));
    writeFile(at("trickle.jpg"), "0");
    // The time limit ends the loop if no flush ever comes; the check for two rounds then fails
    // instead of the test hanging. Pumping before writing makes a write the last thing done.
    for (int i = 1; watcher->rounds.size() < 2 && std::chrono::steady_clock::now() < giveUp; ++i) {
        MainExecutor::shared().pumpFor(0.15);
        writeFile(at("trickle.jpg"), std::to_string(i));
    }
    // Nothing has pumped since the last change, so no flush so far can hold it.
    auto duringTrickle = watcher->rounds.size();
    settle(kTrickle);

    EXPECT_GE(duringTrickle, 2u) << "flushed every maximum wait, not only once the changes stop";
    EXPECT_GT(watcher->rounds.size(), duringTrickle) << "and once more after the last change";
    // The same file in the root changes each time, so every flush holds the root and nothing else.
    for (const auto& round : watcher->rounds)
        EXPECT_EQ(round, Directories{root});
}

TEST_F(FileSystemWatcherTest, StopDiscardsPendingDirectoriesAndARestartBeginsEmpty)
{
    std::filesystem::create_directories(at("before"));
    std::filesystem::create_directories(at("after"));
    watchRoot();
    writeFile(at("before/x.jpg"), "1");
    // Waits until the change is pending but not yet flushed, which is the state stop() has to
    // clear.
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return watcher->pendingDirectoryCount() > 0; },
                                                  geminor::testing::kPatience));

    LogCapture log;
    watcher->stop();
    EXPECT_TRUE(log.has("INFO", "FSEvents monitoring stopped for 1 path(s)")) << dump(log);
    writeFile(at("before/y.jpg"), "1");  // not watched any more
    // Outlasts the debounce interval and the maximum wait, so a timer that stop() had left running
    // would show up as a round.
    settle();
    EXPECT_TRUE(watcher->rounds.empty());

    watcher->start();
    EXPECT_EQ(watcher->pendingDirectoryCount(), 0u);
    writeFile(at("after/x.jpg"), "1");
    ASSERT_TRUE(pumpUntilRounds(1));
    // An exact match: neither x.jpg, pending at the stop, nor y.jpg, written in between, may bring
    // the before folder into the first round.
    EXPECT_EQ(watcher->rounds[0], Directories{at("after")});
}

TEST_F(FileSystemWatcherTest, NewSubfoldersAreWatched)
{
    watchRoot();
    // inotify does not watch subfolders by itself, and the photo may be there before a watch on
    // the new folder is. The watcher has to look into new folders for what they already hold.
    std::filesystem::create_directories(at("a/b/c"));
    writeFile(at("a/b/c/photo.jpg"), "1");
    ASSERT_TRUE(pumpUntilRounds(1));
    settle();
    // The folders on the way down may be reported too, and in more than one round, so the test
    // asks only that the deepest one is among them.
    Directories flushed;
    for (const auto& round : watcher->rounds)
        flushed.insert(round.begin(), round.end());
    EXPECT_TRUE(flushed.contains(at("a/b/c"))) << "a file made at once in a new folder is not missed";

    // The second write has to be seen by a watch on the folder itself, as nothing new is made this
    // time; hence the exact match below.
    auto seen = watcher->rounds.size();
    writeFile(at("a/b/c/photo.jpg"), "2");
    ASSERT_TRUE(pumpUntilRounds(seen + 1));
    EXPECT_EQ(watcher->rounds.back(), Directories{at("a/b/c")});
}

TEST_F(FileSystemWatcherTest, RemovedItemsGiveTheFolderThatHeldThem)
{
    struct Case {
        const char* name;
        std::function<void()> prepare, act;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases{
        {"folder removed", [&] { std::filesystem::create_directories(at("p/gone")); },
            [&] { std::filesystem::remove(at("p/gone")); }, at("p")},
        {"file removed", [&] { writeFile(at("q/x.jpg"), "1"); }, [&] { std::filesystem::remove(at("q/x.jpg")); }, at("q")},
        {"file renamed", [&] { writeFile(at("r/x.jpg"), "1"); },
            [&] { std::filesystem::rename(at("r/x.jpg"), at("r/y.jpg")); }, at("r")},
    };
    // Everything is made before the watch starts, so that each act is the only change of its
    // round.
    for (const auto& c : cases)
        c.prepare();
    watchRoot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = watcher->rounds.size();
        c.act();
        ASSERT_TRUE(pumpUntilRounds(seen + 1));
        // The item is gone from its old path, so the folder that held it is the one to scan. A
        // rename inside a folder touches two names but gives that folder once.
        EXPECT_EQ(watcher->rounds.back(), Directories{c.expected});
    }
}

TEST_F(FileSystemWatcherTest, StartAndStopLogOnlyWhenTheyChangeTheState)
{
    const std::string other = folder / "other";
    std::filesystem::create_directories(other);
    LogCapture created;
    // Made by the factory functions and not as a TestWatcher, because their own log lines are part
    // of the test.
    auto real = FileSystemWatcher::initWithFolders({root, other});
    auto single = FileSystemWatcher::initWithFolder(root);
    EXPECT_EQ(created.messages("INFO"), (std::vector<std::string>{
                                            "FileSystemWatcher initialized for 2 paths: " + root + ", " + other,
                                            "FileSystemWatcher initialized for: " + root}));
    EXPECT_FALSE(real->isActive());

    LogCapture started;
    real->start();
    EXPECT_TRUE(real->isActive());
    EXPECT_EQ(started.messages("INFO"), std::vector<std::string>{"FSEvents monitoring started for 2 path(s)"});

    LogCapture again;
    // Four calls give one line: the second start finds the watcher active, the first stop ends it,
    // the second stop finds it inactive, and the single watcher was never started.
    real->start();
    real->stop();
    real->stop();
    single->stop();
    EXPECT_EQ(again.lines(), (std::vector<LogLine>{{"INFO", "FSEvents monitoring stopped for 2 path(s)"}}))
        << "starting an active watcher and stopping an inactive one log nothing";
    EXPECT_FALSE(real->isActive());
}

TEST_F(FileSystemWatcherTest, AWatcherWithoutAStreamStaysActiveUntilStopped)
{
    // Never created. The quotes in the name show how the path is escaped in the log.
    const std::string missing = folder / "missing \"x\"";
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        LogLine line;
    };
    // The second case has one good path and one missing one, and the stream fails as a whole. A
    // folder that is missing at the start is thus an error, unlike one that goes away later. In
    // the expected line each quote of the name has two backslashes before it: JSON adds one and
    // the log doubles it.
    const std::vector<Case> cases{
        {"no paths", {}, {"WARNING", "No paths to watch — skipping FSEvents stream setup"}},
        {"a path that cannot be watched", {root, missing},
            // The list names each path as a JSON string, and the log writes
            // a backslash of it as two.
            {"ERROR", "Failed to create FSEvents stream for: [\"" + root + "\", \"" + folder.path().string() +
                          "/missing \\\\\"x\\\\\"\"]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto streamless = FileSystemWatcher::initWithFolders(c.paths, kShort);
        LogCapture log;
        streamless->start();
        EXPECT_TRUE(log.has(c.line.level, c.line.message)) << dump(log);
        // Active means started and not yet stopped, whether or not there is a stream. Without
        // that, stop() would find nothing to end and log no line.
        EXPECT_TRUE(streamless->isActive());
        streamless->stop();
        EXPECT_FALSE(streamless->isActive());
        // The count is of the paths given, not of those being watched: 0 in the first case and 2
        // in the second.
        EXPECT_TRUE(log.has("INFO", "FSEvents monitoring stopped for " + std::to_string(c.paths.size()) + " path(s)"))
            << dump(log);
    }
}

TEST_F(FileSystemWatcherTest, AFlushWithoutDelegateDropsItsDirectories)
{
    watchRoot();
    writeFile(at("x.jpg"), "1");
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return watcher->pendingDirectoryCount() > 0; },
                                                  geminor::testing::kPatience));
    // Drops the only strong reference, while the directory is already pending and its flush still
    // to come.
    watcher->delegate.reset();
    LogCapture log;
    // flush() opens its set even with no delegate to fill it, so the round can be waited for as
    // usual.
    ASSERT_TRUE(pumpUntilRounds(1));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {"INFO", "FSEvents flushing 1 debounced directory scan(s) (delegate: nil, thread: main)"},
                               {"INFO", "  FSEvent dispatching: " + root},
                               {"WARNING", "  FSEvent delegate is nil — cannot dispatch!"}}));
    // The directory is gone and not kept for a delegate that might be set later.
    EXPECT_EQ(watcher->pendingDirectoryCount(), 0u);
}

TEST_F(FileSystemWatcherTest, DestroyingAWatcherWithWorkUnderwayIsSafe)
{
    watchRoot();
    writeFile(at("x.jpg"), "1");
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return watcher->pendingDirectoryCount() > 0; },
                                                  geminor::testing::kPatience));
    for (int i = 0; i < 20; ++i)
        writeFile(at("y" + std::to_string(i) + ".jpg"), "1");  // more batches on their way
    watcher.reset();
    // 1.3 seconds, longer than the debounce interval and the maximum wait. Nothing is compared
    // afterwards: the test passes if this pump runs to its end without a crash.
    MainExecutor::shared().pumpFor(kShort.maxWaitInterval + 0.3);  // timers and posts find it gone
}

TEST_F(FileSystemWatcherTest, RealIntervalsFlushFiveSecondsAfterTheLastChange)
{
    // The default timing, the one place where a flush is awaited with it; the other tests shorten
    // it.
    watchRoot(FileSystemWatcher::Timing{});
    // Taken before the write, so the measured time can be longer than the real wait but never
    // shorter, and a slow machine cannot fail the check for 5 seconds.
    auto changed = std::chrono::steady_clock::now();
    writeFile(at("x.jpg"), "1");
    ASSERT_TRUE(pumpUntilRounds(1));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    EXPECT_GE(waited, 5.0);
    EXPECT_EQ(watcher->rounds[0], Directories{root});
}

// Runs in a child process of its own (see below): a fresh user namespace lets
// it lower the inotify watch limit without touching the rest of the machine.
TEST(FileSystemWatcherLimit, DISABLED_ChildRunsOnWithoutWatching)
{
    // The parent sets this variable. Without it, a run that includes disabled tests would move the
    // whole test process into a new namespace.
    if (!std::getenv("GEMINOR_WATCH_LIMIT_CHILD"))
        GTEST_SKIP() << "run by WatchLimitReachedLogsAndRunsOn";
    // Linux refuses a new user namespace to a process with several threads, so this comes before
    // any watcher is made. 77 tells the parent to skip, and _Exit leaves at once without a test
    // result.
    if (::unshare(CLONE_NEWUSER) != 0)
        std::_Exit(77);
    // Holds for the new namespace only. Opening or writing may be refused there as well, which
    // again means a skip and not a failure.
    int limit = ::open("/proc/sys/user/max_inotify_watches", O_WRONLY);
    if (limit < 0 || ::write(limit, "3", 1) != 1)
        std::_Exit(77);
    ::close(limit);

    TempFolder tree{"geminor-limit"};
    // With the top folder this makes six folders, each needing a watch of its own, against a limit
    // of three.
    for (int i = 0; i < 5; ++i)
        std::filesystem::create_directories(tree / ("d" + std::to_string(i)));
    MainExecutor::shared().bindToCurrentThread();
    auto watcher = FileSystemWatcher::initWithFolder(tree.path(), kShort);
    LogCapture log;
    watcher->start();
    EXPECT_TRUE(watcher->isActive());
    EXPECT_TRUE(log.has("ERROR", "Failed to create FSEvents stream for: [\"" + tree.path().string() + "\"]"))
        << dump(log);
    // A change in the tree after the stream failed must do no harm; the watcher is then stopped
    // like any other.
    writeFile(tree / "d0/x.jpg", "1");
    MainExecutor::shared().pumpFor(0.3);
    watcher->stop();
    EXPECT_TRUE(log.has("INFO", "FSEvents monitoring stopped for 1 path(s)")) << dump(log);
}

TEST(FileSystemWatcherLimit, WatchLimitReachedLogsAndRunsOn)
{
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    // The filter has to follow the child test's name if that is changed. The second flag is needed
    // because the DISABLED_ prefix keeps it out of normal runs.
    std::vector<std::string> arguments{exe, "--gtest_filter=FileSystemWatcherLimit.DISABLED_ChildRunsOnWithoutWatching",
        "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    // posix_spawn finds the end of both lists by a null pointer.
    argv.push_back(nullptr);
    std::vector<std::string> environment{"GEMINOR_WATCH_LIMIT_CHILD=1"};
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // The pointers are taken once the environment list is complete, since adding to it could move
    // the strings they point into.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    // posix_spawn returns the error number itself and 0 for success; it does not return -1 and set
    // errno.
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed or hung up";
    // Checked before the comparison with 0, which would otherwise report a machine without user
    // namespaces as a failure.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "user namespaces are not available here, so the watch limit cannot be lowered safely";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}

TEST(FileEventHandler, PassesDirectoriesToTheModelWhileItExists)
{
    struct Model : geminor::FSEventDirectoryReceiver {
        void handleFSEventDirectories(const std::filesystem::path& directory) override { received.push_back(directory); }
        std::vector<std::filesystem::path> received;
    };
    auto model = std::make_shared<Model>();
    geminor::FileEventHandler handler(model);

    // Called directly, with no watcher or executor between, so the model has the directory as soon
    // as the call returns.
    handler.directoryDidChange("/w/a");
    EXPECT_EQ(model->received, std::vector<std::filesystem::path>{"/w/a"});

    // The handler does not keep the model alive: after this the next directory is dropped with a
    // warning.
    model.reset();
    LogCapture log;
    handler.directoryDidChange("/w/b");
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"WARNING", "FSEvent received but model is nil: /w/b"}}));
}

}  // namespace
