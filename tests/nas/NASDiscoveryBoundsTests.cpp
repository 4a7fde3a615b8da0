// What a NAS agent can make this computer hold: a listing's paths and its
// bytes are bounded, and an agent past either bound ends the listing of its
// share with the error, holding nothing of the reply. The listings run in a
// probe process held to a memory cap, so that a fault shows as the cap
// reached rather than as this machine's memory filled.

#include "nas/NASHelperScan.h"
#include "nas/NDJSONStreamReader.h"

#include "nas/TestAgent.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using geminor::DiscoverReplyState;
using geminor::NASHelperClient;
using geminor::testing::kAgentCode;
using geminor::testing::TempFolder;
using geminor::testing::TestAgent;
using nlohmann::json;

namespace {

constexpr long kMiB = 1024;  // in KiB
constexpr long kMaximumKiB = static_cast<long>(DiscoverReplyState::defaultMaximumBytes / 1024);
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator puts a block in a class up to a quarter larger
// and gives it a shadow of an eighth, holds up to 256 MiB of freed blocks
// back from reuse, and keeps the rest for itself rather than for the system.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The memory a probe may take above its own for a listing that holds `kib`.
long allowance(long kib) { return kSanitized ? kib * 3 / 2 + 256 * kMiB : kib; }

const std::string kUnexpected = "The NAS helper sent an unexpected response: ";
const std::string kTooLarge = kUnexpected + "the file list is larger than 2048 MiB";
const std::string kPathTooLong = kUnexpected + "the file list names a path longer than 4096 bytes";

struct ProbeRun {
    bool reachedCap = false;  // killed for passing its memory cap
    int status = -1;          // exit status, or -1 when it did not exit normally
    json outcome;             // what it printed
    long peakKiB = 0;         // its peak resident memory
};

// Runs nas_discovery_probe `mode` ("discover" or "scan") on the share `share`
// served by `agent` (a scan also of the local `folders`), killing it once its
// resident memory passes `capKiB`.
ProbeRun runProbe(const std::string& mode, const TestAgent& agent, const std::string& share, long capKiB,
                  const std::vector<std::string>& folders = {})
{
    TempFolder folder{"geminor-probe"};
    std::vector<std::string> arguments{GEMINOR_NAS_DISCOVERY_PROBE, mode, agent.baseURL(), share,
                                       (folder.path() / "probe.db").string()};
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    ProbeRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return run;
    ::setenv("GEMINOR_CODE", kAgentCode, 1);
    const pid_t child = geminor::testing::detail::spawn(arguments, fds[1], false);
    ::unsetenv("GEMINOR_CODE");
    ::close(fds[1]);
    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t ended = ::wait4(child, &status, WNOHANG, &usage);
        if (ended == child || (ended < 0 && errno != EINTR))
            break;
        if (geminor::testing::processKiB(child, "VmRSS") > capKiB) {
            run.reachedCap = true;
            ::kill(child, SIGKILL);
            while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string output = geminor::testing::readToEnd(fds[0]);
    ::close(fds[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.outcome = json::parse(output, nullptr, false);
    run.peakKiB = usage.ru_maxrss;
    return run;
}

// The probe's own memory: a listing of one file.
ProbeRun baseline(const std::string& share)
{
    TestAgent agent(share, {"--made-up-files", "1"});
    auto run = runProbe("discover", agent, share, 1024 * kMiB);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outcome.value("files", 0), 1);
    return run;
}

// Agents that send records without end, short ones or of 500 KB paths: the
// scan of their share ends with the error, its peak memory within the
// listing's bound, where before it grew until the memory ran out.
TEST(NASDiscoveryBounds, EndlessRecordsEndTheScanOfTheirShare)
{
    TempFolder folder;
    const auto share = folder.path().string();
    const long ownKiB = baseline(share).peakKiB;
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::string error;
        long capKiB;  // above the probe's own memory
    };
    const std::vector<Case> cases{
        {"endless records", {"--endless-files"}, kTooLarge, allowance(kMaximumKiB + kMaximumKiB / 4)},
        {"endless 500 KB paths", {"--endless-files", "--path-bytes", "512000"}, kPathTooLong, allowance(64 * kMiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        ASSERT_TRUE(agent.running());
        const auto run = runProbe("scan", agent, share, ownKiB + c.capKiB);
        EXPECT_FALSE(run.reachedCap) << "the listing held more than " << c.capKiB / kMiB << " MiB";
        if (run.reachedCap)
            continue;
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome["helperErrors"], json::array({folder.path().filename().string() + ": " + c.error}))
            << "peak " << (run.peakKiB - ownKiB) / kMiB << " MiB above the probe's own";
        EXPECT_EQ(run.outcome["helperFailedShareRoots"], json::array({share}));
        EXPECT_LE(run.peakKiB, ownKiB + c.capKiB);
    }
}

// Paths up to the system's limit are taken, longer ones end the listing,
// whether the client reads a record in its plain form or decodes it in full.
TEST(NASDiscoveryBounds, PathsUpToTheSystemsLimitAreListed)
{
    EXPECT_EQ(geminor::kMaximumAgentPathBytes, 4096u);
    TempFolder folder;
    const auto share = folder.path().string();
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"4096 bytes", {"--path-bytes", "4096"}, std::nullopt},
        {"4097 bytes", {"--path-bytes", "4097"}, kPathTooLong},
        {"4096 bytes, decoded", {"--path-bytes", "4096", "--late-after", "0"}, std::nullopt},
        {"4097 bytes, decoded", {"--path-bytes", "4097", "--late-after", "0"}, kPathTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto knobs = c.knobs;
        knobs.insert(knobs.end(), {"--made-up-files", "3"});
        TestAgent agent(share, knobs);
        NASHelperClient client(agent.baseURL(), kAgentCode);
        const auto discovery =
            geminor::discoverThroughHelper(share, client, share, {}, 0, 4, nullptr, [] { return false; });
        EXPECT_EQ(discovery.message, c.error);
        if (c.error) {
            EXPECT_TRUE(discovery.files.empty());
            EXPECT_EQ(discovery.keptFolders, std::vector<std::string>{share});
            continue;
        }
        // Names ending in ":" can't be matched to this share's folders: their
        // folder is kept, and not one of them is a file.
        const bool late = c.knobs.size() > 2;
        EXPECT_EQ(discovery.files.size(), late ? 0u : 3u);
        EXPECT_EQ(discovery.keptFolders.size(), late ? 1u : 0u);
        for (const auto& file : discovery.files) {
            ASSERT_TRUE(file.remotePath);
            EXPECT_EQ(file.remotePath->size(), 4096u);
            EXPECT_EQ(file.path, share + "/" + *file.remotePath);
        }
    }
}

// A listing that holds just under its bound is taken whole, the last of its
// records decoded in full and mapped at the end; one file more ends it with
// the error and hands its memory back.
TEST(NASDiscoveryBounds, AListingUpToItsByteBoundIsTaken)
{
    TempFolder folder;
    const auto share = folder.path().string();
    const auto own = baseline(share);
    constexpr std::size_t pathBytes = 4096;
    const std::size_t fileBytes = DiscoverReplyState::bytesPerFile + 2 * pathBytes;
    const std::size_t roomForFiles = DiscoverReplyState::defaultMaximumBytes / fileBytes;
    // Besides its files the listing holds the folders their paths name (one
    // chain of 21) and, for the last file, its folder's listing and the
    // folders it keeps: together less than three files take.
    const std::size_t mostFiles = roomForFiles - 3;
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::size_t files;  // found
        std::optional<std::string> error;
    };
    // The last file's name ends in ":": it can't be matched to this share's
    // folders, so it is kept as unmatched rather than found.
    const std::vector<Case> cases{
        {"just under the bound",
         {"--made-up-files", std::to_string(mostFiles), "--late-after", std::to_string(mostFiles - 1)},
         mostFiles - 1,
         std::nullopt},
        {"one file more than the files alone fit in", {"--made-up-files", std::to_string(roomForFiles + 1)}, 0,
         kTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto knobs = c.knobs;
        knobs.insert(knobs.end(), {"--path-bytes", std::to_string(pathBytes)});
        TestAgent agent(share, knobs);
        const long capKiB = own.peakKiB + allowance(kMaximumKiB + kMaximumKiB / 4);
        const auto run = runProbe("discover", agent, share, capKiB);
        ASSERT_FALSE(run.reachedCap) << "the listing held more than " << (capKiB - own.peakKiB) / kMiB << " MiB";
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome.value("error", std::string()), c.error.value_or(""));
        EXPECT_EQ(run.outcome.value("files", std::size_t{0}), c.files);
        EXPECT_LE(run.peakKiB, capKiB);
        if (c.error && !kSanitized) {
            EXPECT_LT(run.outcome.value("residentKiB", 0L), own.outcome.value("residentKiB", 0L) + 64 * kMiB)
                << "the reply's memory was kept";
        }
    }
}

// Agents that name folders without end: 2,000 deep, or each file in folders
// of its own. Mapping their paths onto the mount holds a little for each
// folder named, counted with the listing against its bound, where before it
// held each folder's whole path and those of all its parents: a hundred such
// files are listed with a few megabytes, and a listing without end, or one
// whose names are mapped once it is over, ends the scan of that share with
// the bound's error while the scan of the local folder beside it goes on.
TEST(NASDiscoveryBounds, TheFoldersAListingNamesCountAgainstItsBound)
{
    TempFolder folder;
    const auto share = folder.path().string();
    TempFolder local{"geminor-local"};
    local.writeFile("a.bin", 4096);
    local.writeFile("b.bin", 8192);
    const auto own = baseline(share);
    // Paths of 4096 bytes, each file in folders of its own: folders of one
    // byte (2,000 deep) or of 200.
    auto deep = [](std::vector<std::string> knobs) {
        knobs.insert(knobs.end(), {"--path-bytes", "4096", "--folder-per-file", "--folder-bytes", "1"});
        return knobs;
    };
    auto ownFolders = [](std::vector<std::string> knobs) {
        knobs.insert(knobs.end(), {"--path-bytes", "4096", "--folder-per-file"});
        return knobs;
    };
    // Half the files the bound holds, each named only once the listing is
    // over ("f:" may be shown otherwise): the files fit, their folders don't.
    const std::size_t halfTheFiles = DiscoverReplyState::defaultMaximumBytes /
                                     (DiscoverReplyState::bytesPerFile + 2 * 4096) / 2;
    const long whole = allowance(kMaximumKiB + kMaximumKiB / 4);
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::optional<std::string> error;
        long capKiB;  // above the probe's own memory
    };
    const std::vector<Case> cases{
        {"100 files 2,000 folders deep", deep({"--made-up-files", "100"}), std::nullopt, allowance(64 * kMiB)},
        {"100 files in folders of their own", ownFolders({"--made-up-files", "100"}), std::nullopt,
         allowance(64 * kMiB)},
        {"folders 2,000 deep without end", deep({"--endless-files"}), kTooLarge, whole},
        {"folders of their own without end", ownFolders({"--endless-files"}), kTooLarge, whole},
        {"folders of their own, names mapped at the end",
         ownFolders({"--made-up-files", std::to_string(halfTheFiles), "--late-after", "0"}), kTooLarge, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        ASSERT_TRUE(agent.running());
        const long capKiB = own.peakKiB + c.capKiB;
        const auto run = c.error ? runProbe("scan", agent, share, capKiB, {local.path().string()})
                                 : runProbe("discover", agent, share, capKiB);
        EXPECT_FALSE(run.reachedCap) << "the listing held more than " << c.capKiB / kMiB << " MiB";
        if (run.reachedCap)
            continue;
        ASSERT_EQ(run.status, 0);
        if (c.error) {
            EXPECT_EQ(run.outcome["helperErrors"], json::array({folder.path().filename().string() + ": " + *c.error}))
                << "peak " << (run.peakKiB - own.peakKiB) / kMiB << " MiB above the probe's own";
            EXPECT_EQ(run.outcome["helperFailedShareRoots"], json::array({share}));
            EXPECT_EQ(run.outcome.value("files", 0), 2) << "the local folder's files";
        } else {
            EXPECT_EQ(run.outcome.value("error", std::string()), "");
            EXPECT_EQ(run.outcome.value("files", 0), 100);
        }
        EXPECT_LE(run.peakKiB, capKiB);
        if (!kSanitized) {
            EXPECT_LT(run.outcome.value("residentKiB", 0L), own.outcome.value("residentKiB", 0L) + 16 * kMiB)
                << "the listing's memory was kept";
        }
    }
}

}  // namespace
