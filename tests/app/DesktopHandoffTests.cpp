// Commands that hand a file, a folder or an address to the desktop (File ▸
// Show Cleanup Reports in Files, Help ▸ Geminor Help, Edit ▸ Show in Files,
// a copy's Open with Default App) tell the user when nothing there takes it,
// naming the file, folder or address, and stay quiet when something does. Each desktop runs in a process of its
// own: GIO reads the desktop's application folders once per process.

#include "AppTestSupport.h"
#include "platform/ControlCharacters.h"

#include "app/Views/DetailPane.h"
#include "cleanup/CleanupReport.h"
#include "platform/Workspace.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace geminor::test {

namespace {

constexpr const char* kChildTest = "DesktopHandoff.DISABLED_CommandsInTheDesktopMadeForThem";

// The Latin-1 copy is for the desktop to open by its bytes.
class DesktopHandoff : public WindowWithALatin1Copy {
protected:
    DesktopHandoff() { desktopHandoff = true; }
};

// The argument lists the recording application was started with, in order,
// each argument byte for byte.
std::vector<std::vector<std::string>> launches(const std::string& record)
{
    std::vector<std::vector<std::string>> found;
    if (!geminor::testing::pathExists(record))
        return found;
    for (const auto& line : geminor::testing::splitLines(geminor::testing::readFile(record))) {
        if (line.empty())
            continue;
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || event.value("event", "") != "launched")
            continue;
        std::vector<std::string> arguments;
        for (const auto& hex : event["argumentBytes"])
            arguments.push_back(QByteArray::fromHex(QByteArray::fromStdString(hex.get<std::string>())).toStdString());
        found.push_back(std::move(arguments));
    }
    return found;
}

// The local path a launch argument names, byte for byte, whether the
// desktop passed it as a file URI or as a path.
std::string localPathOf(const std::string& argument)
{
    if (argument.rfind("file:", 0) != 0)
        return argument;
    gchar* path = g_filename_from_uri(argument.c_str(), nullptr, nullptr);
    if (path == nullptr)
        return {};
    std::string bytes(path);
    g_free(path);
    return bytes;
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A desktop in `folder` whose only application takes folders, text files
// and web addresses by starting the fake desktop's recorder, which notes what
// it was given in `record`.
void makeRecordingHandler(const std::filesystem::path& data, const std::filesystem::path& config,
                          const std::string& record)
{
    std::filesystem::create_directories(data / "applications");
    std::ofstream(data / "applications/geminor-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << GEMINOR_FAKE_DESKTOP << " " << record
        << " --launched %u\nMimeType=inode/directory;text/plain;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                                "inode/directory=geminor-test-recorder.desktop\n"
                                                "text/plain=geminor-test-recorder.desktop\n"
                                                "x-scheme-handler/https=geminor-test-recorder.desktop\n";
}

// Runs kChildTest in a process of its own with `overrides` over this
// process's environment: its exit status (-1 when it did not exit) and what
// it wrote to its standard output.
std::pair<int, std::string> runChild(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> arguments{self, std::string("--gtest_filter=") + kChildTest,
                                       "--gtest_also_run_disabled_tests"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const auto name = variable.substr(0, variable.find('='));
        // A desktop named here would bring its own default applications.
        if (name == "XDG_CURRENT_DESKTOP")
            continue;
        if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; }))
            environment.push_back(variable);
    }
    for (const auto& [name, value] : overrides)
        environment.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (auto& text : strings)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {-1, "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    const std::string text = geminor::testing::readToEnd(output[0]);
    ::close(output[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return {-1, text};
    return {WEXITSTATUS(status), text};
}

}  // namespace

TEST(DesktopHandoffEnvironments, CommandsTellWhenNothingOnTheDesktopTakesThemAndOnlyThen)
{
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "a desktop with an application for folders, text files and web pages"
                                 : "a desktop without file manager, browser or session bus");
        geminor::testing::TempFolder desktop("geminor-handoff-desktop");
        const auto data = desktop.path() / "data";
        const auto config = desktop.path() / "config";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(config);
        const std::string record = (desktop.path() / "launched.jsonl").string();
        if (withHandler)
            makeRecordingHandler(data, config, record);
        const auto [status, output] = runChild({{"XDG_DATA_DIRS", data.string()},
                                     {"XDG_CONFIG_DIRS", config.string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop.path() / "no-bus").string()},
                                     {"QT_QPA_PLATFORM", "offscreen"},
                                     {"GEMINOR_HANDOFF_RECORD", withHandler ? record : std::string()}});
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    }
}

// Run by the test above in the desktop it made: GEMINOR_HANDOFF_RECORD names
// the recording application's notes, empty when the desktop has none.
TEST_F(DesktopHandoff, DISABLED_CommandsInTheDesktopMadeForThem)
{
    const char* recordVariable = std::getenv("GEMINOR_HANDOFF_RECORD");
    if (recordVariable == nullptr)
        GTEST_SKIP() << "runs from DesktopHandoffEnvironments in a desktop made for it";
    const std::string record = recordVariable;
    const auto reports = CleanupReport::reportsFolder().string();
    const auto help = app::helpPageUrl(app::helpHost());
    ASSERT_TRUE(help);
    const auto copy = selectPlainCopy("beach.jpg");
    ASSERT_FALSE(copy.empty());
    auto* reveal = command("Show in Files");
    ASSERT_TRUE(waitFor([&] { return reveal->isEnabled(); }));
    const auto alertsBefore = alerts->shown.size();
    // What came of the requests so far: an alert for each that nothing on
    // the desktop took, a launch for each that an application did.
    const auto answered = [&] { return alerts->shown.size() - alertsBefore + launches(record).size(); };

    command("Show Cleanup Reports in Files")->trigger();
    command("Geminor Help")->trigger();
    reveal->trigger();
    // The recorder's processes note what they were given as they run: the
    // file is opened once the three have, to take its place after them.
    ASSERT_TRUE(waitFor([&] { return answered() == 3; }, geminor::testing::kPatience)) << answered();
    select("report.txt", "/Caf\xE9/");
    ASSERT_NE(view().selectedPath(), nullptr);
    ASSERT_EQ(view().selectedPath()->path, latin1);
    for (const auto& item : view().detailView()->rowMenuItems(*view().selectedPath())) {
        if (item.title == "Open with Default App")
            item.action();
    }

    if (record.empty()) {
        // The requests run in order on one queue, so their alerts come in order.
        ASSERT_TRUE(waitFor([&] { return alerts->shown.size() == alertsBefore + 4; }, geminor::testing::kPatience));
        const auto shown = std::vector<app::Alert>(alerts->shown.begin() + static_cast<std::ptrdiff_t>(alertsBefore),
                                                   alerts->shown.end());
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Couldn't Open \u201cCleanup Reports\u201d", "No application on this computer took it. It is at:\n" + reports},
            {"Couldn't Open the Web Page",
             "No web browser on this computer took it. Its address is:\n" + help->toString().toStdString()},
            {"Couldn't Show \u201c" + std::filesystem::path(copy).filename().string() + "\u201d in Files",
             "No file manager on this computer took it. It is in the folder:\n" + folderOf(copy)},
            {"Couldn't Open \u201creport.txt\u201d",
             "No application on this computer took it. It is at:\n" + platform::escapeControlCharacters(latin1)},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].first);
            EXPECT_EQ(shown[i].title.toStdString(), expected[i].first);
            EXPECT_EQ(shown[i].message.toStdString(), expected[i].second);
            ASSERT_EQ(shown[i].buttons.size(), 1u);
            EXPECT_EQ(shown[i].buttons[0].title, "OK");
        }
        return;
    }

    ASSERT_TRUE(waitFor([&] { return answered() == 4; }, geminor::testing::kPatience)) << answered();
    ASSERT_EQ(launches(record).size(), 4u)
        << (alerts->shown.size() > alertsBefore ? alerts->shown.back().message.toStdString() : std::string());
    const auto launched = launches(record);
    std::vector<std::string> opened;
    for (const auto& arguments : launched) {
        ASSERT_EQ(arguments.size(), 1u);
        opened.push_back(arguments[0]);
    }
    // The first three recorders run side by side: each notes its launch when
    // it gets to run, in any order. Without a file manager, the copy is shown
    // by opening the folder that holds it.
    std::vector<std::string> firstThree = {localPathOf(opened[0]), localPathOf(opened[1]), localPathOf(opened[2])};
    std::vector<std::string> asked = {reports, help->toString().toStdString(), folderOf(copy)};
    std::sort(firstThree.begin(), firstThree.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(firstThree, asked);
    EXPECT_EQ(localPathOf(opened[3]), latin1) << opened[3];
    // The desktop's requests run in order on one queue and answer in order:
    // once a request made after the four has answered, theirs have too.
    bool after = false;
    platform::Workspace::openURI("x-geminor-test:after", [&after](bool) { after = true; });
    ASSERT_TRUE(waitFor([&] { return after; }, geminor::testing::kPatience));
    EXPECT_EQ(alerts->shown.size(), alertsBefore);
}

}  // namespace geminor::test
