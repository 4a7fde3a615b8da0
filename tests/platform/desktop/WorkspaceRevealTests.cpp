/*
 * Checks that files and folders are shown through the desktop's file manager with their names
 * intact, and that their folders are opened when no file manager answers. A fake desktop records
 * the URIs it receives, while a recording opener stands in for the fallback, so each test can tell
 * which of the two routes was taken. URIs are decoded back to paths before they are compared.
 */
#include <gtest/gtest.h>

#include "platform/Workspace.h"
#include "support/FakeDesktop.h"
#include "support/TestEnvironment.h"

namespace geminor::platform {

namespace {

using testing::FakeDesktop;

// The path a file:// URI names, its escapes decoded; empty when the URI is
// not a plain ASCII file URI (a raw space, newline or high byte would be).
std::string pathOfURI(const std::string& uri)
{
    const std::string scheme = "file://";
    if (uri.rfind(scheme, 0) != 0)
        return {};
    std::string path;
    for (std::size_t i = scheme.size(); i < uri.size(); ++i) {
        const auto byte = static_cast<unsigned char>(uri[i]);
        if (byte <= 0x20 || byte >= 0x7f)
            return {};
        // Turns "two%20words" into "two words". Decoding happens once, so a name that contains a
        // literal "%41" has to arrive as "%2541" to come out unchanged.
        if (uri[i] == '%' && i + 2 < uri.size()) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own increment passes the percent sign.
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

// Names a file manager must receive unchanged, whatever a shell would make
// of them.
const std::vector<std::string> awkwardNames = {
    "plain.jpg",
    "two words.jpg",
    "it's \"quoted\".jpg",
    "$(touch pwned).jpg",
    "line\nbreak.jpg",
    "caf\xe9 latin-1.jpg",
    "`back` ;ticks| & %41.jpg",
};

// The list is shared with the openers it hands out, so an opener stays valid after the recorder is
// gone, and the recorder sees each URI that they add.
struct RecordingOpener {
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
    Workspace::FolderOpener opener() const
    {
        return [list = opened](const std::string& uri) {
            list->push_back(uri);
            // Reports success, so the caller takes the folder as opened.
            return true;
        };
    }
};

std::vector<std::string> pathsOf(const std::vector<std::string>& uris)
{
    std::vector<std::string> paths;
    for (const auto& uri : uris)
        paths.push_back(pathOfURI(uri));
    return paths;
}

class DesktopBusReveal : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing::onPrivateBus())
            GTEST_SKIP() << "needs a session bus of its own (ctest runs it under dbus-run-session)";
    }
    testing::TempFolder folder{"geminor-reveal"};
};

}  // namespace

TEST_F(DesktopBusReveal, TheFileManagerReceivesEveryNameAsAFileURI)
{
    FakeDesktop desktop({"--file-manager"});
    ASSERT_TRUE(desktop.ready());
    RecordingOpener fallback;
    for (const auto& name : awkwardNames) {
        SCOPED_TRACE(name);
        const auto path = folder.writeFile(name, 1);
        // One fake desktop serves all the names and its record keeps growing, so each round looks
        // for exactly one event more than before.
        const auto before = desktop.eventsNamed("ShowItems").size();
        EXPECT_EQ(Workspace::revealItemsNow({path}, fallback.opener()), Workspace::ShowOutcome::fileManager);
        const auto shown = desktop.eventsNamed("ShowItems");
        ASSERT_EQ(shown.size(), before + 1);
        const auto uris = shown.back()["uris"].get<std::vector<std::string>>();
        EXPECT_EQ(pathsOf(uris), std::vector<std::string>{path});
        EXPECT_EQ(shown.back()["startup_id"], "");
    }
    // A file of this name would mean that a shell had run the "$(touch pwned)" name as a command.
    EXPECT_FALSE(testing::pathExists(folder / "pwned"));
    // The fallback must stay unused as long as the file manager answers.
    EXPECT_TRUE(fallback.opened->empty());

    const auto inner = folder / "inner folder $(x)";
    std::filesystem::create_directories(inner);
    EXPECT_EQ(Workspace::showFoldersNow({inner.string()}, fallback.opener()), Workspace::ShowOutcome::fileManager);
    const auto folders = desktop.eventsNamed("ShowFolders");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(pathsOf(folders[0]["uris"].get<std::vector<std::string>>()), std::vector<std::string>{inner.string()});
    EXPECT_TRUE(fallback.opened->empty());
}

TEST_F(DesktopBusReveal, WithoutAFileManagerTheFoldersAreOpened)
{
    // A bus with no FileManager1 on it, and no bus at all.
    for (const bool busAvailable : {true, false}) {
        SCOPED_TRACE(busAvailable ? "bus without a file manager" : "no session bus");
        testing::ScopedEnvironment environment;
        if (!busAvailable)
            environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
        // `first` and `second` share a folder, so the three files must lead to two opened folders,
        // in the order in which they first occur.
        const auto first = folder.writeFile("sub dir/line\nbreak.jpg", 1);
        const auto second = folder.writeFile("sub dir/caf\xe9.jpg", 1);
        const auto other = folder.writeFile("other $(x)/a'b.jpg", 1);

        RecordingOpener items;
        EXPECT_EQ(Workspace::revealItemsNow({first, second, other}, items.opener()),
                  Workspace::ShowOutcome::foldersOpened);
        EXPECT_EQ(pathsOf(*items.opened),
                  (std::vector<std::string>{folder / "sub dir", folder / "other $(x)"}));

        RecordingOpener folders;
        EXPECT_EQ(Workspace::showFoldersNow({(folder / "sub dir").string()}, folders.opener()),
                  Workspace::ShowOutcome::foldersOpened);
        EXPECT_EQ(pathsOf(*folders.opened), std::vector<std::string>{folder / "sub dir"});
    }
    // With nothing to show, the outcome is a failure rather than an empty success.
    EXPECT_EQ(Workspace::revealItemsNow({}, RecordingOpener{}.opener()), Workspace::ShowOutcome::failed);
}

}  // namespace geminor::platform
