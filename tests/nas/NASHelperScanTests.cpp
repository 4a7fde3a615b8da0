/*
 * Runs discoverThroughHelper against a test agent serving a temporary folder, and checks the three
 * parts of its result: the files found, the message for the user and the folders whose existing
 * results are kept. The root, share and exclusions go out as a request, and the reply comes back
 * as a stream of records that are matched to paths on this computer. In the failing and cancelled
 * scans here the file list is empty and the whole root is kept, so a partial listing is not taken
 * for the full one. Other tests replace the mapping's file system or shorten the time limits to
 * reach cases that a normal folder doesn't produce.
 */
#include "nas/NASHelperScan.h"

#include "foundation/LogManager.h"
#include "nas/TestAgent.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

using geminor::NASHelperClient;
using geminor::testing::kAgentCode;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
using geminor::testing::TestAgent;

namespace {

// Sorts the paths so that a comparison doesn't depend on the order in which the agent walks the
// folders.
std::vector<std::string> sortedPaths(const geminor::NASDiscovery& discovery)
{
    std::vector<std::string> paths;
    for (const auto& file : discovery.files)
        paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Runs a scan that is not cancelled, with default limits and the real file system. Tests that need
// to change one of these call discoverThroughHelper themselves.
geminor::NASDiscovery discover(const TestAgent& agent, const std::string& root, const std::string& share,
                               const std::vector<std::string>& excluded = {})
{
    NASHelperClient client(agent.baseURL(), kAgentCode);
    return geminor::discoverThroughHelper(root, client, share, excluded, 0, 4, nullptr, [] { return false; });
}

TEST(NASDiscovery, ListsARootThroughTheAgent)
{
    TempFolder folder;
    const auto share = folder.path().string();
    folder.writeFile("top.txt", 3);
    folder.writeFile("photos/a.jpg", 4);
    folder.writeFile("photos/skip/b.jpg", 5);
    folder.writeFile("photos/keep/c.jpg", 6);
    TestAgent agent(share);

    // The root ends in a slash here and the share does not; the scan of "photos" below has it the
    // other way round. The resulting paths must come out with single slashes in both cases.
    auto whole = discover(agent, share + "/", share);
    EXPECT_FALSE(whole.message);
    EXPECT_EQ(sortedPaths(whole), (std::vector<std::string>{share + "/photos/a.jpg", share + "/photos/keep/c.jpg",
                                                            share + "/photos/skip/b.jpg", share + "/top.txt"}));
    EXPECT_TRUE(whole.keptFolders.empty());
    // The remote path is relative to the share, while the path field is the full one on this
    // computer.
    auto top = std::find_if(whole.files.begin(), whole.files.end(),
                            [](const auto& file) { return file.remotePath == "top.txt"; });
    // Stops the test if nothing was found, since the next line would then dereference the end
    // iterator.
    ASSERT_NE(top, whole.files.end());
    EXPECT_EQ(top->fileSize, 3u);

    // Three exclusions with different effects: "skip" lies below the root and removes b.jpg, the
    // root itself must not empty its own scan, and a path outside the share changes nothing.
    auto below = discover(agent, share + "/photos", share + "/", {share + "/photos/skip", share + "/photos", "/elsewhere"});
    EXPECT_FALSE(below.message);
    EXPECT_EQ(sortedPaths(below), (std::vector<std::string>{share + "/photos/a.jpg", share + "/photos/keep/c.jpg"}));
    const auto requests = agent.requests();
    EXPECT_EQ(requests.back(), "POST /v1/discover items=0 auth=ok");

    // A root outside the share gets a message of its own, and the root is kept exactly as it was
    // given.
    auto outside = discover(agent, "/", share);
    EXPECT_EQ(outside.message, "/ is not on the share served by the NAS helper (" + share + ").");
    EXPECT_EQ(outside.keptFolders, std::vector<std::string>{"/"});
}

TEST(NASDiscovery, FaultsOfTheReplyKeepTheWholeRoot)
{
    TempFolder folder;
    const auto share = folder.path().string();
    folder.writeFile("a.txt", 3);
    folder.writeFile("sub/b.txt", 3);
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::string root;
        std::optional<std::string> message;
    };
    const std::string unexpected = "The NAS helper sent an unexpected response: ";
    const std::string diskAccess = " on the server. If the NAS is a Mac, give the helper "
                                   "(/usr/local/lib/geminor-helper/1.3.3/geminor-helper) Full Disk Access in System "
                                   "Settings \u25B8 Privacy & Security, then restart it. Existing results are kept.";
    // The share holds two files, a.txt and sub/b.txt, so a delta of -1 makes the agent claim 1
    // against 2 received. In the stopped case the count is off as well, yet the message expected
    // is the one about the stop. An empty folder name stands for the top of the share, and "sub"
    // fails when it is itself the root.
    const std::vector<Case> cases{
        {"no end record", {"--no-end"}, share, unexpected + "the file list ended early (2 files received)"},
        {"the walk stopped", {"--cancelled", "--files-delta", "1"}, share, unexpected + "the helper stopped the walk"},
        {"a wrong count", {"--files-delta", "-1"}, share, unexpected + "received 2 files but the helper sent 1"},
        {"a malformed line", {"--malformed-after", "1"}, share, unexpected + "unreadable line"},
        {"401", {"--status", "discover=401"}, share, "The NAS helper refused the access code."},
        {"the top folder can't be read", {"--fail-folder", ""}, share,
         "The NAS helper can't read the share's top folder" + diskAccess},
        {"the root can't be read", {"--fail-folder", "sub"}, share + "/sub",
         "The NAS helper can't read sub on the share" + diskAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        auto discovery = discover(agent, c.root, share);
        EXPECT_EQ(discovery.message, c.message);
        // Records that arrived before the fault are dropped too: the reply without an end record
        // brought two files, and none is reported.
        EXPECT_TRUE(discovery.files.empty());
        EXPECT_EQ(discovery.keptFolders, std::vector<std::string>{c.root});
    }
    // Sends one record and then pauses for 20 seconds, so the scan is still waiting when the
    // cancellation comes.
    TestAgent slow(share, {"--pause-ms", "20000", "--pause-after", "1"});
    NASHelperClient client(slow.baseURL(), kAgentCode);
    std::atomic<int> asked{0};
    // The first two questions are answered with no and the third with yes, so the scan gets under
    // way before it is cancelled. The counter is atomic, so it doesn't matter which thread asks.
    auto stopped = geminor::discoverThroughHelper(share, client, share, {}, 0, 4, nullptr,
                                                  [&] { return ++asked > 2; });
    // A cancellation gives no message but keeps the root, as a fault does.
    EXPECT_FALSE(stopped.message);
    EXPECT_TRUE(stopped.files.empty());
    EXPECT_EQ(stopped.keptFolders, std::vector<std::string>{share});
}

// The agent's requests are JSON, which holds UTF-8 text only. A root whose
// name is not UTF-8 is refused with a clear message before anything is
// sent; an exclusion that cannot be sent is left out of the request, and
// the rest of the scan goes on.
TEST(NASDiscovery, NamesThatARequestCannotCarryAreRefusedOrKeptHere)
{
    TempFolder folder;
    const auto share = folder.path().string();
    folder.writeFile("photos/a.jpg", 4);
    // The slash ends the hex escape; a letter from a to f directly after E9 would be read as part
    // of it.
    folder.writeFile("Caf\xE9/b.jpg", 5);
    TestAgent agent(share);

    const std::string latin1 = share + "/Caf\xE9";
    auto refused = discover(agent, latin1, share);
    // The message shows the byte as the four characters \xE9, so the text itself stays valid
    // UTF-8, while keptFolders holds the raw name for matching.
    EXPECT_EQ(refused.message, "The NAS helper can't scan " + share + "/Caf\\xE9: its name is not UTF-8 text, which "
                               "the helper's requests can't carry. Existing results are kept.");
    EXPECT_TRUE(refused.files.empty());
    EXPECT_EQ(refused.keptFolders, std::vector<std::string>{latin1});
    // Other requests may have been made, so the check is that the last one is not a discover
    // request. The test for an empty list comes first because back() needs at least one element.
    EXPECT_TRUE(agent.requests().empty() || agent.requests().back().rfind("POST /v1/discover", 0) != 0);

    // The excluded name can't be sent, but it lies below a root that can, so a.jpg is still found
    // and no message appears.
    auto scanned = discover(agent, share + "/photos", share, {share + "/photos/gone \xE9"});
    EXPECT_FALSE(scanned.message) << *scanned.message;
    EXPECT_EQ(sortedPaths(scanned), std::vector<std::string>{share + "/photos/a.jpg"});
    // Guards the call to back() on the next line.
    ASSERT_FALSE(agent.requests().empty());
    EXPECT_EQ(agent.requests().back(), "POST /v1/discover items=0 auth=ok");
}

TEST(NASDiscovery, NamesThatCannotBeMatchedKeepTheirFolders)
{
    TempFolder folder;
    const auto share = folder.path().string();
    folder.writeFile("fine.txt", 1);
    // Six files the agent reports under names this computer doesn't show.
    for (const char* path : {"one/x?1", "one/x?2", "two/x?3", "two/x?4", "three/x?5", "three/x?6"})
        folder.writeFile(path, 1);
    // An empty folder inside "two". It holds no unmatched file, so it must not appear among the
    // kept folders.
    std::filesystem::create_directories(folder.path() / "two/inner");
    TestAgent agent(share);
    // Every name with "?" is hidden from the mapping's listing and file numbers.
    auto fileSystem = geminor::NASMappingFileSystem::real();
    // Copied before the member is replaced; a lambda that called fileSystem.list would end up
    // calling itself.
    auto realList = fileSystem.list;
    fileSystem.list = [realList](const std::string& path) {
        auto listing = realList(path);
        std::erase_if(listing.names, [](const std::string& name) { return name.find('?') != std::string::npos; });
        return listing;
    };
    // No path gets a status, not even fine.txt, so being in the listing has to be enough for that
    // file to match.
    fileSystem.status = [](const std::string&) { return std::nullopt; };
    NASHelperClient client(agent.baseURL(), kAgentCode);
    LogCapture log;
    // The log manager is shared by the whole process, so events left by earlier tests would spoil
    // the comparison at the end.
    geminor::LogManager::shared().clearActivity();
    auto discovery =
        geminor::discoverThroughHelper(share, client, share, {}, 0, 4, nullptr, [] { return false; }, fileSystem);
    EXPECT_FALSE(discovery.message);
    EXPECT_EQ(sortedPaths(discovery), std::vector<std::string>{share + "/fine.txt"});
    // The six unmatched files lie in three folders, and each folder is named once. The list is
    // compared unsorted, so its alphabetical order is part of what is checked, although "two" was
    // created before "three".
    EXPECT_EQ(discovery.keptFolders,
              (std::vector<std::string>{share + "/one", share + "/three", share + "/two"}));
    const auto warnings = log.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("NAS helper: 6 files in 3 folder(s) couldn't be matched to paths on this computer, e.g. ", 0), 0u)
        << warnings[0];
    // Each of the six file names holds one question mark, so five of them in the warning mean that
    // five files are quoted as examples and the sixth is just counted.
    EXPECT_EQ(std::count(warnings[0].begin(), warnings[0].end(), '?'), 5);
    // Events may reach the log after the scan has returned, so the test waits for three. If they
    // don't come in time, the comparison below fails and shows what did arrive.
    geminor::testing::waitUntil([] { return geminor::LogManager::shared().activityEvents().size() >= 3; }, geminor::testing::kPatience);
    std::vector<std::string> events;
    for (const auto& event : geminor::LogManager::shared().activityEvents())
        events.push_back(event.filePath + " " + event.displayText());
    // The order of arrival is not part of the check. What matters is one event for each folder,
    // three in all, and not one for each of the six files.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{share + "/one Access denied: one",
                                                share + "/three Access denied: three",
                                                share + "/two Access denied: two"}));
}

}  // namespace

// A listing must keep bringing new files: bytes that never end a record (one
// line growing forever), or lines that bring no file (progress, errors, ends
// or records of unknown kinds over and over), end it after the limit with its
// own error, where before only a line left unfinished did; a listing slow but
// bringing files within the limit is taken whole.
TEST(NASDiscovery, AListingThatBringsNoNewFileEndsAtTheLimit)
{
    // Pins the default of 300 seconds; the cases below run with 2 so that the test stays short.
    EXPECT_EQ(geminor::NASHelperLimits{}.recordSeconds, 300);
    TempFolder folder;
    const auto share = folder.path().string();
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::optional<std::string> message;
        std::size_t files;
    };
    // The 2 in the text is the recordSeconds given to the client below, so the two have to be
    // changed together.
    const std::string noFile = "The NAS helper sent an unexpected response: no new file record for 2 s";
    // Adds the knobs shared by the filler cases: of five made-up files the agent sends three and
    // then repeats the given line. New files thus arrive at first, and the limit has to run from
    // the last of them.
    const auto after = [](const char* filler, std::vector<std::string> knobs) {
        knobs.insert(knobs.end(),
                     {"--made-up-files", "5", "--filler-after", "3", "--filler", "discover=" + std::string(filler)});
        return knobs;
    };
    // In the failing cases bytes keep coming, so a limit on silence alone would not end them. Even
    // the end record with the right count of 3 doesn't complete the listing while more lines
    // follow. The last two cases take about 4 seconds in total, twice the limit, but pass because
    // their files come about 0.5 and 1 second apart.
    const std::vector<Case> cases{
        {"a line that never ends", {"--unending-line", "--slow-ms", "100"}, noFile, 0},
        {"an error over and over", after(R"({"t":"x","error":"disk failed"})", {"--line-ms", "100"}), noFile, 0},
        {"its end over and over", after(R"({"t":"e","files":3,"failed":[]})", {"--line-ms", "1"}), noFile, 0},
        {"a flood of progress", after(R"({"t":"p","files":3,"dirs":1,"queued":1})", {"--line-ms", "1"}), noFile, 0},
        {"records of an unknown kind", after(R"({"t":"q"})", {"--line-ms", "1"}), noFile, 0},
        // Records of about 50 bytes in pieces of 10, 100 ms apart: one each
        // half second, 4 s for the whole listing.
        {"slow records", {"--made-up-files", "8", "--chunk", "10", "--slow-ms", "100"}, std::nullopt, 8},
        {"a file each second", {"--made-up-files", "4", "--line-ms", "1000"}, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        // An agent that failed to start would also give an error, so this stops the test before
        // that is mistaken for the expected one.
        ASSERT_TRUE(agent.running());
        // The limit for the whole reply is far above the one for a record, so it is the missing
        // file record that ends the failing cases.
        NASHelperClient client(agent.baseURL(), kAgentCode, {.totalSeconds = 30, .recordSeconds = 2});
        // A steady clock is not moved by changes to the system time, which could otherwise distort
        // the measured seconds.
        const auto start = std::chrono::steady_clock::now();
        auto discovery =
            geminor::discoverThroughHelper(share, client, share, {}, 0, 4, nullptr, [] { return false; });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(discovery.message, c.message);
        // The filler cases expect 0 although three files had arrived, because a listing that ends
        // in an error gives none of its files.
        EXPECT_EQ(discovery.files.size(), c.files);
        // The limit and what the reader and the agent take, well before the
        // whole reply's limit of 30 s (a sanitized build on a busy machine
        // reads a flood slowly).
        EXPECT_LT(seconds, c.message ? 15.0 : 25.0);
        if (c.message) {
            EXPECT_EQ(discovery.keptFolders, std::vector<std::string>{share});
        }
    }
}
