#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/QuitCoordinator.h"
#include "app/Views/MainToolbar.h"
#include "app/UpdateManager.h"
#include "platform/UserDefaults.h"
#include "OfferingFeed.h"
#include "support/SeededBytes.h"
#include "support/TestFiles.h"
#include "update/Updater.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace geminor::test {

using Screenshots = WindowFixture;

namespace {

// The README's picture is made by this test, in a process whose /home is a
// temporary folder holding the home folder it pictures.
constexpr const char* kReadmePictureTest = "FirstSession.DISABLED_TheReadmePictureInItsHomeFolder";
// The user whose home folder the picture shows.
constexpr const char* kPictureUser = "robin";

// A holiday photo as a camera writes it: sky, sea and sand, with a grain that
// keeps it over the smallest size a scan takes. The same seed, the same bytes.
void writePhoto(const std::filesystem::path& path, unsigned seed)
{
    QImage photo(1600, 1067, QImage::Format_RGB32);
    std::mt19937 grain(seed);
    std::uniform_int_distribution<int> noise(-14, 14);
    const int horizon = photo.height() * (40 + int(seed % 3) * 5) / 100;
    const int shore = photo.height() * 72 / 100;
    for (int y = 0; y < photo.height(); ++y) {
        const QColor band = y < horizon ? QColor(110 + y * 80 / horizon, 170 + y * 50 / horizon, 235)
                            : y < shore ? QColor(20, 105 + (y - horizon) / 8, 150 + (y - horizon) / 10)
                                        : QColor(222, 196, 146);
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            const int shift = noise(grain);
            line[x] = qRgb(std::clamp(band.red() + shift, 0, 255), std::clamp(band.green() + shift, 0, 255),
                           std::clamp(band.blue() + shift, 0, 255));
        }
    }
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(photo.save(QString::fromStdString(path.string()), "JPG", 90)) << path;
}

void copyInto(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to);
}

// An ordinary home folder: photos, documents and music, some of them also in
// the backup folder or downloaded again, and files that have no copy.
void makeHomeFolder(const std::filesystem::path& home)
{
    using geminor::testing::seededBytes;
    const auto holiday = home / "Pictures/Holiday 2024";
    writePhoto(holiday / "beach.jpg", 1);
    writePhoto(holiday / "harbour.jpg", 2);
    writePhoto(holiday / "sunset.jpg", 3);
    copyInto(holiday / "beach.jpg", home / "Backup/Pictures/Holiday 2024/beach.jpg");
    copyInto(holiday / "beach.jpg", home / "Downloads/IMG_2041.jpg");
    copyInto(holiday / "harbour.jpg", home / "Backup/Pictures/Holiday 2024/harbour.jpg");
    writeFile(home / "Documents/Tax return 2023.pdf", seededBytes(420 * 1024, 4));
    copyInto(home / "Documents/Tax return 2023.pdf", home / "Backup/Documents/Tax return 2023.pdf");
    copyInto(home / "Documents/Tax return 2023.pdf", home / "Downloads/Tax return 2023 (1).pdf");
    writeFile(home / "Music/Night Drive/01 Intro.mp3", seededBytes(3100 * 1024, 5));
    copyInto(home / "Music/Night Drive/01 Intro.mp3", home / "Backup/Music/Night Drive/01 Intro.mp3");
    writeFile(home / "Documents/Letter to the landlord.odt", seededBytes(150 * 1024, 6));
}

// The picture's process, for a user other than root, when the system gives
// no user namespace (some turn them off for ordinary users).
constexpr int kNoUserNamespaceStatus = 125;
constexpr const char* kNoUserNamespace =
    "the picture's process mounts its own /home, which takes root or a user namespace, and this system gives "
    "this user none\n";

// Runs kReadmePictureTest in a process of its own whose /home is `homes`:
// every folder of the real /home is bound into it (so a checkout or a
// temporary folder there is still found), and the picture's user folder
// beside them. Nothing of this is seen outside that process. Returns its exit
// status (-1 when it did not exit) and its output.
std::pair<int, std::string> runWithHomesAt(const std::filesystem::path& homes)
{
    std::vector<std::pair<std::string, std::string>> binds;
    for (const auto& entry : std::filesystem::directory_iterator("/home")) {
        const auto name = entry.path().filename();
        if (!entry.is_directory() || name == kPictureUser)
            continue;
        std::filesystem::create_directory(homes / name);
        binds.emplace_back(entry.path().string(), (homes / name).string());
    }
    std::vector<std::string> arguments{"app_tests", std::string("--gtest_filter=") + kReadmePictureTest,
                                       "--gtest_also_run_disabled_tests"};
    std::vector<std::string> environment{std::string("GEMINOR_README_HOME=/home/") + kPictureUser};
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (auto& text : strings)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    const std::string homesPath = homes.string();
    // An ordinary user gets a mount namespace of its own inside a user
    // namespace of its own, where it is itself, with the same user and group
    // ids, and may mount there. Nothing is mounted outside it, and the
    // picture's process has no rights beyond the user's own: the mounts come
    // before it is started, and starting a program as a user other than root
    // drops the namespace's capabilities.
    const bool asRoot = ::geteuid() == 0;
    const std::string userMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string groupMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {-1, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(output[1], STDOUT_FILENO);
        const auto fail = [](const char* step) {
            [[maybe_unused]] auto written = ::write(STDOUT_FILENO, step, std::strlen(step));
            ::_exit(126);
        };
        const auto writeTo = [](const char* file, std::string_view text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        if (!asRoot) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                [[maybe_unused]] auto written = ::write(STDOUT_FILENO, kNoUserNamespace, std::strlen(kNoUserNamespace));
                ::_exit(kNoUserNamespaceStatus);
            }
            if (!writeTo("/proc/self/setgroups", "deny") || !writeTo("/proc/self/uid_map", userMap) ||
                !writeTo("/proc/self/gid_map", groupMap))
                fail("the user namespace could not map the user\n");
        } else if (::unshare(CLONE_NEWNS) != 0) {
            fail("no mount namespace of its own\n");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("no mount namespace of its own\n");
        for (const auto& [from, to] : binds) {
            if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                fail("a folder of /home could not be bound\n");
        }
        if (::mount(homesPath.c_str(), "/home", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail("/home could not be mounted\n");
        ::execve("/proc/self/exe", argv.data(), envp.data());
        fail("the test program could not be started\n");
    }
    ::close(output[1]);
    if (child < 0) {
        ::close(output[0]);
        return {-1, "no process"};
    }
    const std::string text = geminor::testing::readToEnd(output[0]);
    ::close(output[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return {-1, text};
    return {WEXITSTATUS(status), text};
}

}  // namespace

// The README's picture: the window of a first session, once a home folder was
// added as a source folder and scanned from the toolbar's Scan, with a set
// selected. Made anew with the window it pictures, so it never goes stale, and
// over a home folder that reads as a user's own, at /home/robin, while its
// files lie in this test's temporary folder.
TEST(ReadmePicture, IsTheWindowAfterAScanOfAnOrdinaryHomeFolder)
{
    if (!std::filesystem::is_directory("/home"))
        GTEST_SKIP() << "no /home to show the home folder in";
    geminor::testing::TempFolder homes("geminor-readme-homes");
    const auto [status, output] = runWithHomesAt(homes.path());
    if (status == kNoUserNamespaceStatus)
        GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

class FirstSession : public WindowFixture {
protected:
    FirstSession() { prescan = false; }
};

// Run by the test above in the process it made: GEMINOR_README_HOME names the
// home folder to make, scan and picture.
TEST_F(FirstSession, DISABLED_TheReadmePictureInItsHomeFolder)
{
    const char* homeVariable = std::getenv("GEMINOR_README_HOME");
    if (homeVariable == nullptr)
        GTEST_SKIP() << "runs from ReadmePicture.IsTheWindowAfterAScanOfAnOrdinaryHomeFolder, with a /home of its own";
    const std::string home = homeVariable;
    ASSERT_NO_FATAL_FAILURE(makeHomeFolder(home));
    model().addSourceFolder(home);
    auto* scan = view().toolbar()->scanAction();
    ASSERT_TRUE(waitFor([&] { return scan->isEnabled(); }));
    scan->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 4; }, geminor::testing::kPatience));
    // The paths read as a user's own, in the home folder, not in a test's temporary folder.
    for (const auto& group : model().filteredGroups.value()) {
        for (const auto& copy : group->paths)
            EXPECT_TRUE(copy.path.starts_with(home + "/")) << copy.path;
    }
    select("beach.jpg");
    // As a user sees it a moment later, once the added folder's toast is gone.
    ASSERT_TRUE(waitFor([&] { return !model().toastMessage.value(); }, geminor::testing::kPatience));
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle(200);
    EXPECT_TRUE(scan->isEnabled()) << "ready for the next scan";
    const QImage picture = composed(window(), {});
    save(picture, "readme-main-window");
    QDir().mkpath(QFileInfo(QStringLiteral(GEMINOR_README_SCREENSHOT)).path());
    EXPECT_TRUE(picture.save(QStringLiteral(GEMINOR_README_SCREENSHOT)));
}

// Renders the main window, its menus and the quit questions into
// build/<preset>/screenshots for a person to look at.
TEST_F(Screenshots, MainWindowMenusAndQuitQuestions)
{
    select("beach.jpg");
    // The offscreen screen is smaller than the window: at the origin, menus
    // open under their titles instead of being pushed onto the screen.
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle(100);
    const QImage mainWindow = composed(window(), {});
    save(mainWindow, "main-window");

    for (const auto& [title, name] :
         std::vector<std::pair<QString, const char*>>{{"&File", "menu-file"}, {"&Edit", "menu-edit"}, {"&View", "menu-view"}}) {
        SCOPED_TRACE(name);
        QMenu* menu = nullptr;
        QAction* menuAction = nullptr;
        for (auto* action : window().menuBar()->actions()) {
            if (action->text() == title) {
                menu = action->menu();
                menuAction = action;
            }
        }
        ASSERT_NE(menu, nullptr);
        const auto at = window().menuBar()->mapToGlobal(window().menuBar()->actionGeometry(menuAction).bottomLeft());
        menu->popup(at);
        settle(100);
        save(composed(window(), {menu}), name);
        menu->hide();
        settle();
    }

    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    for (const auto& [kind, name] : std::vector<std::pair<GeminorModel::QuitInterruption, const char*>>{
             {GeminorModel::QuitInterruption::scan, "quit-scan"},
             {GeminorModel::QuitInterruption::cleanup, "quit-cleanup"}}) {
        SCOPED_TRACE(name);
        presenters.alerts->present(app::QuitCoordinator::questionFor(static_cast<int>(kind)), [](int) {});
        saveMessageBox(window(), name);
    }

    SCOPED_TRACE("update-available");
    using namespace geminor::testing;
    platform::UserDefaults::standard().set(update::Updater::automaticChecksKey, false);
    platform::UserDefaults::standard().set(update::Updater::automaticDownloadsKey, false);
    OfferingFeed feed("1.4.0", "geminor-screenshot-updates");
    auto& updates = app::UpdateManager::shared();
    updates.useUpdater(update::Updater::create(feed.configuration), presenters.alerts, nullptr);
    updates.checkForUpdates();
    saveMessageBox(window(), "update-available", kPatience);
    updates.useUpdater(nullptr, nullptr, nullptr);
}

}  // namespace geminor::test
