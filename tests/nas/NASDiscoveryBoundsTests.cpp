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
// The listing bound the probes are given: a listing up to it streams in a
// moment, and the memory it holds still stands well above the probe's noise.
constexpr std::size_t kListingBytes = std::size_t{32} << 20;
constexpr long kListingKiB = static_cast<long>(kListingBytes / 1024);
// What a probe may hold above its own and its listing's bound: the transfer's
// buffers, the line being read, the heap's spare room.
constexpr long kSlackKiB = 32 * kMiB;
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
const std::string kTooLarge = kUnexpected + "the file list is larger than 32 MiB";
// The probe's options that set its client's listing bound.
const std::vector<std::string> kSmallBound{"--listing-bytes", std::to_string(kListingBytes)};
const std::string kPathTooLong = kUnexpected + "the file list names a path longer than 4096 bytes";

struct ProbeRun {
    bool reachedCap = false;  // killed for passing its memory cap
    int status = -1;          // exit status, or -1 when it did not exit normally
    json outcome;             // what it printed
    long peakKiB = 0;         // its peak resident memory
};

// Runs nas_discovery_probe `mode` ("discover" or "scan") with `options` on
// the share `share` served by `agent` (a scan also of the local `folders`),
// killing it once its resident memory passes `capKiB`.
ProbeRun runProbe(const std::string& mode, const TestAgent& agent, const std::string& share, long capKiB,
                  const std::vector<std::string>& folders = {}, const std::vector<std::string>& options = {})
{
    TempFolder folder{"geminor-probe"};
    std::vector<std::string> arguments{GEMINOR_NAS_DISCOVERY_PROBE};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {mode, agent.baseURL(), share, (folder.path() / "probe.db").string()});
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    ProbeRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return run;
    ::setenv("GEMINOR_CODE", kAgentCode, 1);
    const pid_t child = geminor::testing::detail::spawn(arguments, fds[1], false);
    ::unsetenv("GEMINOR_CODE");
    ::close(fds[1]);
    // Read as it comes, so that a long outcome never holds the probe up.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string output;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        output += geminor::testing::readToEnd(fds[0]);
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
    output += geminor::testing::readToEnd(fds[0]);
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
        {"endless records", {"--endless-files"}, kTooLarge, allowance(kListingKiB) + kSlackKiB},
        {"endless 500 KB paths", {"--endless-files", "--path-bytes", "512000"}, kPathTooLong, allowance(64 * kMiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        ASSERT_TRUE(agent.running());
        const auto run = runProbe("scan", agent, share, ownKiB + c.capKiB, {}, kSmallBound);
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
    const std::size_t roomForFiles = kListingBytes / fileBytes;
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
        const long capKiB = own.peakKiB + allowance(kListingKiB) + kSlackKiB;
        const auto run = runProbe("discover", agent, share, capKiB, {}, kSmallBound);
        ASSERT_FALSE(run.reachedCap) << "the listing held more than " << (capKiB - own.peakKiB) / kMiB << " MiB";
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome.value("error", std::string()), c.error.value_or(""));
        EXPECT_EQ(run.outcome.value("files", std::size_t{0}), c.files);
        EXPECT_LE(run.peakKiB, capKiB);
        if (c.error && !kSanitized) {
            EXPECT_LT(run.outcome.value("residentKiB", 0L), own.outcome.value("residentKiB", 0L) + kListingKiB / 4)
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
    const std::size_t halfTheFiles = kListingBytes / (DiscoverReplyState::bytesPerFile + 2 * 4096) / 2;
    const long whole = allowance(kListingKiB) + kSlackKiB;
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::optional<std::string> error;
        long capKiB;  // above the probe's own memory
        std::vector<std::string> options;
    };
    // The hundred files are listed under the default bound, which their
    // folders, 40 MB counted 2,000 deep, would pass if it were the small one.
    const std::vector<Case> cases{
        {"100 files 2,000 folders deep", deep({"--made-up-files", "100"}), std::nullopt, allowance(64 * kMiB), {}},
        {"100 files in folders of their own", ownFolders({"--made-up-files", "100"}), std::nullopt,
         allowance(64 * kMiB), {}},
        {"folders 2,000 deep without end", deep({"--endless-files"}), kTooLarge, whole, kSmallBound},
        {"folders of their own without end", ownFolders({"--endless-files"}), kTooLarge, whole, kSmallBound},
        {"folders of their own, names mapped at the end",
         ownFolders({"--made-up-files", std::to_string(halfTheFiles), "--late-after", "0"}), kTooLarge, whole,
         kSmallBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        ASSERT_TRUE(agent.running());
        const long capKiB = own.peakKiB + c.capKiB;
        const auto run = c.error ? runProbe("scan", agent, share, capKiB, {local.path().string()}, c.options)
                                 : runProbe("discover", agent, share, capKiB, {}, c.options);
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

// A whole scan of a share whose listing comes close to its bound: what the
// later stages hold of its files (the size groups, the files to hash, an
// agent's hash requests, the records of files alone in their size) is the
// listing's own or takes its place, so the scan's peak stays within the bound,
// the database's page cache and a fixed allowance whatever the files' sizes,
// where it was three times the bound for long paths in one folder and twice
// for short ones, and still more than three times for files of sizes of their
// own, whose records were made beside the listing. After the scan the memory
// is back, but for the records it keeps.
TEST(NASDiscoveryBounds, AScanOfAListingNearItsBoundHoldsNoMoreThanTheBound)
{
    TempFolder folder;
    const auto share = folder.path().string();
    const auto own = baseline(share);
    const auto filesOf = [](std::size_t pathBytes) {
        return kListingBytes / (DiscoverReplyState::bytesPerFile + 2 * pathBytes);
    };
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::size_t files;  // found
    };
    // Files of one size are all hashed through the agent; a file alone in
    // its size is recorded at once, unread.
    const std::size_t longPaths = filesOf(4096) - 3;
    const std::size_t shortPaths = filesOf(16) * 95 / 100;
    const auto made = [](std::size_t files, std::vector<std::string> knobs) {
        knobs.insert(knobs.begin(), {"--made-up-files", std::to_string(files)});
        return knobs;
    };
    const std::vector<Case> cases{
        {"paths of 4,096 bytes in one folder, one size", made(longPaths, {"--path-bytes", "4096"}), longPaths},
        {"paths of 4,096 bytes in one folder, sizes of their own",
         made(longPaths, {"--path-bytes", "4096", "--sizes", "unique"}), longPaths},
        {"paths of a few bytes, one size", made(shortPaths, {}), shortPaths},
        {"paths of a few bytes, sizes of their own", made(shortPaths, {"--sizes", "unique"}), shortPaths},
        {"paths of a few bytes, every other size its own", made(shortPaths, {"--sizes", "mixed"}), shortPaths},
        {"each file in an unmatched folder of its own",
         made(kListingBytes / 2048, {"--folder-per-file", "--late-after", "0"}), 0},
    };
    // The line being read, the transfer's and the hashing workers' buffers;
    // under the sanitizers also the redzones of the scan's many small blocks
    // (a few for each file), which the listing's allowance does not count,
    // and the records given up as the scan goes, which their quarantine
    // keeps from reuse.
    constexpr long slackKiB = (kSanitized ? 192 : 16) * kMiB;
    // The database's page cache while a scan runs, whatever it scans.
    constexpr long pageCacheKiB = 256 * kMiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, c.knobs);
        ASSERT_TRUE(agent.running());
        const long capKiB = own.peakKiB + allowance(kListingKiB) + slackKiB;
        const auto run = runProbe("scan", agent, share, capKiB + pageCacheKiB, {}, kSmallBound);
        ASSERT_FALSE(run.reachedCap) << "the scan held more than " << (capKiB - own.peakKiB) / kMiB << " MiB";
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome["helperErrors"], json::array());
        EXPECT_EQ(run.outcome.value("files", std::size_t{0}), c.files);
        const long pagesKiB = run.outcome.value("sqlitePeakKiB", 0L);
        EXPECT_LE(pagesKiB, pageCacheKiB + 16 * kMiB);
        EXPECT_LE(run.peakKiB - pagesKiB, capKiB)
            << "peak " << (run.peakKiB - pagesKiB - own.peakKiB) / kMiB << " MiB above the probe's own and the "
            << pagesKiB / kMiB << " MiB of the database's pages";
        if (!kSanitized) {
            EXPECT_LT(run.outcome.value("residentWithoutRecordsKiB", 0L), own.outcome.value("residentKiB", 0L) + 16 * kMiB)
                << "the scan's memory was kept";
        }
    }
}

// The bound a listing is held to is its client's: 2 GiB unless set, and the
// one the scan of a share lists it with. A listing of 1.7 MB counted passes
// the default and is refused at 1 MiB.
TEST(NASDiscoveryBounds, TheClientsListingBoundIsTheScansOwn)
{
    EXPECT_EQ(geminor::NASHelperLimits{}.listingBytes, std::size_t{2} << 30);
    EXPECT_EQ(DiscoverReplyState::defaultMaximumBytes, std::size_t{2} << 30);
    TempFolder folder;
    const auto share = folder.path().string();
    const auto own = baseline(share);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> errors;
        int files;
    };
    const std::vector<Case> cases{
        {"the default", {}, {}, 200},
        {"1 MiB", {"--listing-bytes", "1048576"},
         {folder.path().filename().string() + ": " + kUnexpected + "the file list is larger than 1 MiB"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, {"--made-up-files", "200", "--path-bytes", "4096"});
        ASSERT_TRUE(agent.running());
        const auto run = runProbe("scan", agent, share, own.peakKiB + allowance(64 * kMiB), {}, c.options);
        ASSERT_FALSE(run.reachedCap);
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome["helperErrors"], json(c.errors));
        EXPECT_EQ(run.outcome.value("files", 0), c.files);
    }
}

// An agent that puts each file in a folder of its own under a name this
// computer can't match: the folders are kept and told of in one activity
// that counts them and names the first five, not one activity each, and the
// listing, up to its bound, costs no more than the bound and a fixed
// allowance, and hands its memory back.
TEST(NASDiscoveryBounds, UnmatchedFoldersOfAListingAreCountedInOneActivity)
{
    TempFolder folder;
    const auto share = folder.path().string();
    const auto own = baseline(share);
    struct Case {
        const char* name;
        long files;
        std::optional<std::string> error;
    };
    // Each file is counted with its folder, its folder's failed listing and
    // the folders it keeps: about a kilobyte.
    const std::vector<Case> cases{
        {"a few folders", 3, std::nullopt},
        {"more folders than are named apart", 11, std::nullopt},
        {"16,384 folders, half the bound", static_cast<long>(kListingBytes / 2048), std::nullopt},
        {"folders past the bound", static_cast<long>(kListingBytes / 256), kTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(share, {"--made-up-files", std::to_string(c.files), "--folder-per-file", "--late-after", "0"});
        ASSERT_TRUE(agent.running());
        const long capKiB = own.peakKiB + allowance(kListingKiB) + kSlackKiB;
        const auto run = runProbe("discover", agent, share, capKiB, {}, kSmallBound);
        ASSERT_FALSE(run.reachedCap) << "the listing held more than " << (capKiB - own.peakKiB) / kMiB << " MiB";
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.outcome.value("error", std::string()), c.error.value_or(""));
        EXPECT_EQ(run.outcome.value("files", 0), 0);
        EXPECT_LE(run.peakKiB, capKiB);
        if (!kSanitized) {
            EXPECT_LT(run.outcome.value("residentKiB", 0L), own.outcome.value("residentKiB", 0L) + kListingKiB / 4)
                << "the listing's memory was kept";
        }
        const auto& activities = run.outcome["activities"];
        if (c.error) {
            EXPECT_TRUE(activities.empty());
            continue;
        }
        if (c.files <= 10) {
            ASSERT_EQ(activities.size(), static_cast<std::size_t>(c.files));
            for (const auto& activity : activities)
                EXPECT_EQ(activity["text"], "Access denied: " + activity["details"]["directory"].get<std::string>());
            continue;
        }
        ASSERT_EQ(activities.size(), 1u);
        const auto& activity = activities[0];
        EXPECT_EQ(activity["path"], share);
        EXPECT_EQ(activity["details"]["folders"], std::to_string(c.files));
        const auto detail = activity["details"]["error"].get<std::string>();
        EXPECT_EQ(detail.rfind("Some names in " + std::to_string(c.files) + " folders here couldn't be matched to "
                               "what this computer sees over SMB, e.g. " + share + "/1, " + share + "/10, ",
                               0),
                  0u)
            << detail;
        // One comma before "e.g.", four between the five names.
        EXPECT_EQ(std::count(detail.begin(), detail.end(), ','), 5) << detail;
    }
}

}  // namespace
