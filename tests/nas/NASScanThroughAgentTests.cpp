/*
 * Runs whole scans through a real agent process and looks at what they leave behind: duplicate
 * sets, errors, log lines, the agent's requests and files on disk. A local scan and a scan through
 * an agent take the same path apart from a remote source on the root, the matching remoteRoots and
 * the helper installed into the services before the scan starts. The scan runs on a thread of its
 * own while the test's thread plays the main one, and results pass from one scan to the next
 * through the database file. Agents that refuse, die, fall silent or send nothing useful cover the
 * failures, and the last test goes from download to uninstall.
 */
#include "foundation/LogManager.h"
#include "nas/HelperBuildTable.h"
#include "nas/MemorySecretStore.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperConnection.h"
#include "nas/NASHelperDeploy.h"
#include "nas/NASHelperInstall.h"
#include "nas/TestAgent.h"
#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/SystemLocations.h"
#include "platform/UserDefaults.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/HashingEngine.h"
#include "scan/engine/SourceManager.h"
#include "support/HTTPSServer.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/UpdateFeedServer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace geminor;
using geminor::testing::kAgentCode;
using geminor::testing::TempFolder;
using geminor::testing::TestAgent;

namespace {

using Sets = std::vector<std::vector<std::string>>;

// The sets of a database's duplicate rows, each sorted, in order.
Sets setsIn(ProcessedFilesDatabase& database)
{
    Sets sets;
    for (const auto& row : database.duplicateRows()) {
        std::vector<std::string> paths;
        for (const auto& path : row.paths)
            paths.push_back(path.path);
        // Sorting the paths within a set, and the sets below, lets two databases be compared with
        // == whatever order their rows were written in.
        std::sort(paths.begin(), paths.end());
        sets.push_back(std::move(paths));
    }
    std::sort(sets.begin(), sets.end());
    return sets;
}

// Scans `tree` into the database at `databasePath`, through `remote` when given.
SourceManager::ScanResults scan(const std::string& databasePath, const std::string& tree,
                                std::optional<RemoteScanSource> remote)
{
    // Opened here and closed on return, so a caller that wants the rows opens the same path again.
    ProcessedFilesDatabase database(databasePath);
    ScanCache cache;
    // Fills the cache from what earlier scans left in this database. A second scan at the same
    // path therefore need not hash unchanged files again.
    cache.load(database.loadFullCache(), cache.epoch(), false);
    SourceManager::ScanRequest request;
    // The URL is the local path of the tree in both cases; the remote source only adds the way
    // through the agent.
    request.roots = {ScanRoot{.url = tree, .remote = remote}};
    SourceManager::ScanServices services{database, cache};
    if (remote) {
        request.remoteRoots = HashingEngine::remoteRoots({*remote});
        installNASHelper(services);
    }
    // Must come before the thread starts, so that work the scan queues for the main executor
    // belongs to this thread.
    platform::MainExecutor::shared().bindToCurrentThread();
    SourceManager::ScanResults results;
    std::thread thread([&] { results = SourceManager::runScan(request, services); });
    // Results may be read only after the join. This thread runs no queued work while it waits, so
    // the scan must not wait for any.
    thread.join();
    // Runs what the scan queued for the main thread. Left queued, it could run during a later
    // scan, after the locals it may refer to are gone.
    platform::MainExecutor::shared().runPending();
    return results;
}

// Scans `tree` into a new database, through `remote` when given; the sets found.
Sets scanSets(const std::string& databasePath, const std::string& tree, std::optional<RemoteScanSource> remote)
{
    scan(databasePath, tree, std::move(remote));
    // Opening the file anew means the sets come from what the scan saved and not from its memory.
    ProcessedFilesDatabase database(databasePath);
    return setsIn(database);
}

// Sixty files of fifteen contents in four folders, seeded.
void writeTree(const std::string& tree, unsigned seed = 27, const std::string& prefix = "f")
{
    // The standard fixes the sequence of mt19937 for a seed, so a seed gives the same tree on
    // every run. The values are used directly, because the standard's distributions may differ
    // between libraries.
    std::mt19937 random(seed);
    std::vector<std::string> contents;
    for (std::size_t size : {std::size_t{10}, std::size_t{5000}, std::size_t{70'000}, std::size_t{300'000},
                             std::size_t{2'000'000}}) {
        // Three contents of each size, so that files of equal size are not always duplicates and
        // size alone can't give the right sets.
        for (int variant = 0; variant < 3; ++variant) {
            std::string bytes(size, '\0');
            for (auto& byte : bytes)
                byte = static_cast<char>(random());
            contents.push_back(std::move(bytes));
        }
    }
    // Sixty files drawn from fifteen contents must contain duplicates. The folder goes by i % 4,
    // so file 6 lies in "b/", while the content is drawn at random, which spreads sets over
    // several folders.
    for (int i = 0; i < 60; ++i) {
        const char* folders[] = {"", "a/", "b/", "b/c/"};
        geminor::testing::writeFile(tree + "/" + folders[i % 4] + prefix + std::to_string(i) + ".bin",
                                    contents[random() % contents.size()]);
    }
}

TEST(NASScanThroughAgent, GivesTheSameSetsAsALocalScan)
{
    TempFolder folder;
    const std::string tree = (folder / "share").string();
    writeTree(tree);
    const auto local = scanSets((folder / "local.db").string(), tree, std::nullopt);

    TestAgent agent(tree);
    ASSERT_TRUE(agent.running());
    RemoteScanSource remote{std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode), tree};
    const auto throughAgent = scanSets((folder / "agent.db").string(), tree, remote);
    // Without this, two scans that both found nothing would pass as equal.
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(throughAgent, local);
    const auto requests = agent.requests();
    // Shows that the scan went through the agent: one listing and at least one hash request. Equal
    // sets alone would also come from a scan that read the files locally.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /v1/discover items=0 auth=ok"), 1);
    EXPECT_GE(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& line) { return line.rfind("POST /v1/hash ", 0) == 0; }),
              1);
}

// The access code travels only in the Authorization header: connection
// checks and scans that succeed or fail leave it in no log, no setting, no
// database and no request log.
TEST(NASScanThroughAgent, TheAccessCodeIsNeverWrittenDown)
{
    const std::string code = "c0de5ec7c0de5ec7c0de5ec7c0de5ec7";
    const std::string deployment = "0a1b2c3d-0000-4000-8000-000000000027";
    TempFolder folder;
    const std::string tree = (folder / "share").string();
    // Makes three pairs that have to be hashed: sizes go by i % 3 and folders by i % 2, so f0 in
    // d0 and f3 in d1 both hold 4096 bytes of x, and likewise f1 with f4 and f2 with f5.
    for (int i = 0; i < 6; ++i)
        geminor::testing::writeFile(tree + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin",
                                    std::string(4096 + 1000 * static_cast<std::size_t>(i % 3), 'x'));
    const auto host = geminor::testing::ownLoopbackAddress();
    const SMBShare share{host, "media", tree, ""};
    geminor::testing::MemorySecretStore store;
    NASHelperKeychain::storeAccessCode(code, share.shareKey(), NASHelperKeychain::service, store);
    const NASHelperConfig settings{share.shareKey(), host, 8788, deployment, true};
    // Written to the standard defaults because that file is among those searched at the end.
    NASHelperConfig::saveHelperConfigs({{share.shareKey(), settings}}, platform::UserDefaults::standard());

    // A port range of 8788 to 8788 pins this agent to the port in the settings and leaves 8789 to
    // 8797 to the refusing one.
    auto agent = std::make_unique<TestAgent>(tree, std::vector<std::string>{}, host, 8788, 8788, code, deployment);
    // Every other port of the range refuses the code.
    TestAgent refusing(tree, {"--status", "hello=401", "--status", "discover=401", "--status", "hash=401"}, host,
                       8789, 8797, "ffffffffffffffffffffffffffffffff", deployment);
    ASSERT_EQ(agent->port(), 8788);
    ASSERT_TRUE(refusing.running());

    auto connected = openNASHelperConnection(share, settings, "1.3.3", store);
    // The message is built only if the assertion fails, so taking the error out of the variant
    // doesn't throw after a successful connection.
    ASSERT_TRUE(std::holds_alternative<NASHelperConnection>(connected))
        << std::get<NASHelperConnectError>(connected).message;
    auto client = std::get<NASHelperConnection>(connected).client;
    EXPECT_FALSE(scanSets((folder / "agent.db").string(), tree, RemoteScanSource{client, tree}).empty());
    // Copied now because the agent object, and its request log with it, goes away on the next
    // line.
    auto log = agent->requests();
    agent.reset();

    // The agent has gone: the check meets only the refusing one, and a scan
    // through the refusing one fails.
    auto refused = openNASHelperConnection(share, settings, "1.3.3", store);
    ASSERT_TRUE(std::holds_alternative<NASHelperConnectError>(refused));
    // Built by hand with the real code, since the failed check returned no client. The point is to
    // send the code to an agent that refuses it and see what gets logged.
    const auto refusedClient = std::make_shared<NASHelperClient>(
        "http://" + host + ":" + std::to_string(refusing.port()), code);
    scanSets((folder / "refused.db").string(), tree, RemoteScanSource{refusedClient, tree});
    // And an agent that fails while hashing.
    TestAgent failing(tree, {"--fail-request", "1"}, host, 8788, 8788, code, deployment);
    // Port 8788 can be taken again because the first agent was destroyed above.
    ASSERT_TRUE(failing.running());
    scanSets((folder / "failed.db").string(), tree,
             RemoteScanSource{std::make_shared<NASHelperClient>(failing.baseURL(), code), tree});

    // Log lines may still be waiting to be written; without the flush the search could read files
    // that lack the latest ones.
    LogManager::shared().flush();
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::SystemLocations::logsFolder()))
        if (entry.is_regular_file())
            written.push_back(entry.path());
    ASSERT_FALSE(written.empty());
    written.push_back(platform::SystemLocations::userDefaultsFile());
    // Not recursive: this takes the databases and any files kept beside them, and leaves out the
    // scanned share.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.is_regular_file())
            written.push_back(entry.path());
    std::string everything;
    for (const auto& path : written) {
        SCOPED_TRACE(path.string());
        const auto text = geminor::testing::readFile(path.string());
        // Each file is checked by itself, so a failure names the file through the trace above.
        EXPECT_EQ(text.find(code), std::string::npos);
        everything += text;
    }
    // What was searched holds what the check and the scans did.
    EXPECT_NE(everything.find("nasHelperConnections"), std::string::npos);
    EXPECT_NE(everything.find("-hashed "), std::string::npos);
    EXPECT_NE(everything.find(" hashing failed after "), std::string::npos);
    // The agents' request logs are checked separately, through copies taken from the agent
    // objects.
    for (const auto& agentLog : {log, refusing.requests(), failing.requests()})
        for (const auto& line : agentLog)
            EXPECT_EQ(line.find(code), std::string::npos) << line;
}

// An agent lost in the middle of a scan, by a crash or by going silent: the
// scan still ends, names the share's root as lost with the transport's text,
// logs how far hashing got, and keeps the rows an earlier scan wrote.
TEST(NASScanThroughAgent, AnAgentLostMidScanKeepsTheEarlierRows)
{
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        NASHelperLimits limits;
        // Start of the expected error. The first case ends at the bracket because the transport's
        // wording after it can vary; the second gives the full text, with the 1 s taken from its
        // idle limit.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the agent dies", {"--lost-after", "0"}, {}, "The NAS helper can't be reached ("},
        {"the agent stops answering",
         {"--lost-after", "0", "--lost-how", "silent"},
         {.idleSeconds = 1, .connectSeconds = 5},
         "The NAS helper can't be reached (no data from the NAS helper for 1 s)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string tree = (folder / "share").string();
        writeTree(tree);
        const std::string databasePath = (folder / "agent.db").string();
        Sets before;
        {
            // The inner block ends this agent before the one that gets lost is started, while the
            // rows it helped to write stay in the database.
            TestAgent agent(tree);
            ASSERT_TRUE(agent.running());
            before = scanSets(databasePath, tree,
                              RemoteScanSource{std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode), tree});
        }
        ASSERT_FALSE(before.empty());
        // New copies of sizes already present: the next scan hashes them through the agent.
        writeTree(tree + "/new", 28, "g");

        TestAgent lost(tree, c.knobs);
        ASSERT_TRUE(lost.running());
        // Started after the first scan, so that only lines of the interrupted scan are counted.
        geminor::testing::LogCapture log;
        const double start = platform::monotonicSeconds();
        const auto results = scan(databasePath, tree,
                                  RemoteScanSource{std::make_shared<NASHelperClient>(lost.baseURL(), kAgentCode,
                                                                                     c.limits),
                                                   tree});
        // A generous bound: the longest wait set by the second case is 1 s of silence, so a scan
        // near 30 s is waiting for something else.
        EXPECT_LT(platform::monotonicSeconds() - start, 30.0);
        EXPECT_EQ(results.helperFailedShareRoots, std::vector<std::string>{tree});
        ASSERT_EQ(results.helperErrors.size(), 1u);
        // rfind with position 0 looks only at the start of the text, so this asks whether the
        // error begins with the given words. "share" is the last part of the tree's path.
        EXPECT_EQ(results.helperErrors[0].rfind("share (hashing): " + c.reason, 0), 0u) << results.helperErrors[0];
        const auto failures = log.linesContaining("ERROR", " hashing failed after ");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].rfind("NAS helper " + geminor::testing::ownLoopbackAddress() + ": ", 0), 0u)
            << failures[0];
        EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
        const auto requests = lost.requests();
        // The 60 items are the new files under "new"; the 60 earlier ones are answered from the
        // cache. A single hash request also shows that the scan doesn't try again with the lost
        // agent.
        EXPECT_EQ(requests, (std::vector<std::string>{"POST /v1/discover items=0 auth=ok",
                                                      "POST /v1/hash items=60 auth=ok"}))
            << "the listing answered, then the agent was lost";

        ProcessedFilesDatabase database(databasePath);
        const auto after = setsIn(database);
        // Every earlier set must still be there with exactly its old paths. Additional sets are
        // allowed, so this is not a comparison of the whole lists.
        for (const auto& set : before)
            EXPECT_NE(std::find(after.begin(), after.end(), set), after.end()) << set.front();
    }
}

// An agent that keeps its listing or its hash reply going without bringing a
// file or a result (progress over and over) fails the scan of its share with
// the error once the limit passes, while the scan of the local folder beside
// it goes on and finds its duplicates.
TEST(NASScanThroughAgent, AnAgentThatBringsNothingNewFailsOnlyItsShare)
{
    struct Case {
        const char* name;
        // Names the reply to be filled and the line the agent repeats in it.
        std::string filler;
        std::string error;
    };
    const std::string unexpected = "The NAS helper sent an unexpected response: ";
    const std::vector<Case> cases = {
        {"the listing", R"(discover={"t":"p","files":0})", "share: " + unexpected + "no new file record for 2 s"},
        {"the hash reply", R"(hash={"t":"p","files":0})",
         "share (hashing): " + unexpected + "no new hash result for 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string share = (folder / "share").string();
        const std::string local = (folder / "local").string();
        for (const auto& tree : {share, local}) {
            geminor::testing::writeFile(tree + "/a.txt", "the same bytes");
            geminor::testing::writeFile(tree + "/b.txt", "the same bytes");
        }
        // A progress line every millisecond keeps data flowing, so a limit on silence can't end
        // the reply. Only the limit on new records can.
        TestAgent agent(share, {"--filler", c.filler, "--line-ms", "1"});
        ASSERT_TRUE(agent.running());
        // The 2 s without a new record must pass well before the 30 s for the whole reply, so that
        // the elapsed time shows which of the two limits ended the scan.
        const NASHelperLimits limits{.totalSeconds = 30, .recordSeconds = 2};
        RemoteScanSource remote{std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode, limits), share};
        ProcessedFilesDatabase database((folder / "scan.db").string());
        ScanCache cache;
        cache.load(database.loadFullCache(), cache.epoch(), false);
        SourceManager::ScanRequest request;
        // Two roots in one request, only the first with a remote source. The helper functions
        // above take a single root, which is why the scan is set up here by hand.
        request.roots = {ScanRoot{.url = share, .remote = remote}, ScanRoot{.url = local}};
        request.remoteRoots = HashingEngine::remoteRoots({remote});
        SourceManager::ScanServices services{database, cache};
        installNASHelper(services);
        platform::MainExecutor::shared().bindToCurrentThread();
        SourceManager::ScanResults results;
        const double start = platform::monotonicSeconds();
        std::thread thread([&] { results = SourceManager::runScan(request, services); });
        thread.join();
        platform::MainExecutor::shared().runPending();
        // The limit and what the scan takes, well before the whole reply's
        // limit of 30 s.
        EXPECT_LT(platform::monotonicSeconds() - start, 15.0);
        EXPECT_EQ(results.helperErrors, std::vector<std::string>{c.error});
        EXPECT_EQ(results.helperFailedShareRoots, std::vector<std::string>{share});
        // Exactly one set, with local paths only. The share's files hold the same bytes, so any
        // file of the failed share that slipped through would appear in this set.
        EXPECT_EQ(setsIn(database), (Sets{{local + "/a.txt", local + "/b.txt"}}));
    }
}

// The whole way a user takes: the builds downloaded from the maker's server
// and written to the share, the start command run in the share's top (here
// with the install root moved), the check finding the agent it started, and a
// scan through it giving the sets of a local scan.
TEST(NASScanThroughAgent, ThroughAnAgentDeployedOntoTheShare)
{
    TempFolder folder;
    const std::string tree = (folder / "share").string();
    writeTree(tree);

    TempFolder work("geminor-builds");
    TempFolder caches("geminor-caches");
    geminor::testing::TestCertificate certificate{work};
    geminor::testing::HTTPSServer server{certificate};
    // The agent program is compressed to standard output and kept in memory as the build that the
    // server will hand out.
    const auto agentBuild = geminor::testing::captureProgram({"gzip", "-c", GEMINOR_TEST_AGENT}).output;
    ASSERT_FALSE(agentBuild.empty());
    NASHelperDeploy::Options options;
    // Only the build for Linux on x86_64 is the real program; the others are short texts that
    // differ by file name. The start command further down thus needs such a machine to bring up an
    // agent.
    const auto bodyOf = [&](const NASHelperArtifact& artifact) {
        return artifact.platform == "linux" && artifact.arch == "x86_64" ? agentBuild : "dummy build " + artifact.fileName;
    };
    // The table and the server both take their bytes from bodyOf, so a download agrees with what
    // the table says about it.
    options.table = geminor::testing::helperBuildTable(bodyOf);
    for (const auto& artifact : *options.table)
        server.serve("/downloads/nas-helper/" + artifact.fileName, {bodyOf(artifact)});
    options.server = server.origin();
    // The server's certificate was made for this test, so the download has to be told which
    // authority to accept.
    options.certificateAuthorityFile = certificate.certificateFile;
    options.cachesFolder = caches.path();

    const auto host = geminor::testing::ownLoopbackAddress();
    const SMBShare share{host, "media", tree, ""};
    const std::string deployment = "5e1f0c2a-7b3d-4c8e-9f10-2a3b4c5d6e7f";
    const NASHelperConfig settings{share.shareKey(), host, 8788, deployment, true};
    // The three steps depend on one another: the builds are fetched, then written to the share,
    // and the digest returned by that step goes into the start command.
    const auto builds = NASHelperDeploy::prepareArtifacts("1.3.3", [](const std::string&) {}, options);
    const auto installDigest = NASHelperDeploy::deployHelper(share, settings, builds, "1.3.3", options);
    const auto command = NASHelperDeploy::startCommand(settings, "1.3.3", installDigest, kAgentCode);
    ASSERT_TRUE(command);

    TempFolder prefix("geminor-prefix");
    // The control script carries the first eight characters of the deployment ID, here
    // "geminor-helper-5e1f0c2a.sh".
    const auto control = (prefix / ("geminor-helper-" + deployment.substr(0, 8) + ".sh")).string();
    // Whatever happens below, the agent does not outlive the test.
    std::shared_ptr<void> stopAgent(nullptr, [&](void*) {
        // A shared_ptr calls its deleter even for a null pointer, so this runs on every way out, a
        // failed ASSERT included. The script may not exist if the start command never got that
        // far. The guard is declared after the prefix folder and therefore runs before that folder
        // is removed.
        if (geminor::testing::pathExists(control))
            geminor::testing::runProgram({"/bin/sh", control, "", "uninstall"});
    });
    // env -C makes the share's top the working directory for the command, and the prefix variable
    // keeps the installation inside the temporary folder.
    const auto run = geminor::testing::captureProgram(
        {"env", "-C", tree, geminor::testing::ownAgentHostVariable(), "GEMINOR_HELPER_PREFIX=" + prefix.path().string(), "/bin/sh", "-c", *command});
    ASSERT_EQ(run.status, 0) << run.output;

    geminor::testing::MemorySecretStore store;
    NASHelperKeychain::storeAccessCode(kAgentCode, share.shareKey(), NASHelperKeychain::service, store);
    std::shared_ptr<NASHelperClient> client;
    // The agent may not be listening yet when the start command returns, so the check is repeated
    // until it yields a client.
    ASSERT_TRUE(geminor::testing::waitUntil([&] {
        auto connected = openNASHelperConnection(share, settings, "1.3.3", store);
        if (auto* connection = std::get_if<NASHelperConnection>(&connected))
            client = connection->client;
        return client != nullptr;
    }));

    // The deployment's own files lie in the tree too: both scans see them.
    const auto local = scanSets((folder / "local.db").string(), tree, std::nullopt);
    const auto throughAgent = scanSets((folder / "agent.db").string(), tree, RemoteScanSource{client, tree});
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(throughAgent, local);

    // Uninstalling is itself under test here, so its status counts, unlike in the guard above.
    EXPECT_EQ(geminor::testing::runProgram({"/bin/sh", control, "", "uninstall"}), 0);
    // Stopping may take a moment as well, so the check is repeated until it reports an error in
    // place of a connection.
    EXPECT_TRUE(geminor::testing::waitUntil([&] {
        return std::holds_alternative<NASHelperConnectError>(
            openNASHelperConnection(share, settings, "1.3.3", store));
    }));
}

}  // namespace
