#include "foundation/LogManager.h"
#include "nas/MemorySecretStore.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperConnection.h"
#include "nas/NASHelperInstall.h"
#include "nas/TestAgent.h"
#include "platform/MainExecutor.h"
#include "platform/SystemLocations.h"
#include "platform/UserDefaults.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/HashingEngine.h"
#include "scan/engine/SourceManager.h"
#include "support/TestFiles.h"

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

// Scans `tree` into a new database, through `remote` when given; the sets found.
Sets scanSets(const std::string& databasePath, const std::string& tree, std::optional<RemoteScanSource> remote)
{
    ProcessedFilesDatabase database(databasePath);
    ScanCache cache;
    cache.load(database.loadFullCache(), cache.epoch(), false);
    SourceManager::ScanRequest request;
    request.roots = {ScanRoot{.url = tree, .remote = remote}};
    SourceManager::ScanServices services{database, cache};
    if (remote) {
        request.remoteRoots = HashingEngine::remoteRoots({*remote});
        installNASHelper(services);
    }
    platform::MainExecutor::shared().bindToCurrentThread();
    std::thread scan([&] { SourceManager::runScan(request, services); });
    scan.join();
    platform::MainExecutor::shared().runPending();
    Sets sets;
    for (const auto& row : database.duplicateRows()) {
        std::vector<std::string> paths;
        for (const auto& path : row.paths)
            paths.push_back(path.path);
        std::sort(paths.begin(), paths.end());
        sets.push_back(std::move(paths));
    }
    std::sort(sets.begin(), sets.end());
    return sets;
}

TEST(NASScanThroughAgent, GivesTheSameSetsAsALocalScan)
{
    TempFolder folder;
    const std::string tree = (folder / "share").string();
    std::mt19937 random(27);
    std::vector<std::string> contents;
    for (std::size_t size : {std::size_t{10}, std::size_t{5000}, std::size_t{70'000}, std::size_t{300'000},
                             std::size_t{2'000'000}}) {
        for (int variant = 0; variant < 3; ++variant) {
            std::string bytes(size, '\0');
            for (auto& byte : bytes)
                byte = static_cast<char>(random());
            contents.push_back(std::move(bytes));
        }
    }
    for (int i = 0; i < 60; ++i) {
        const char* folders[] = {"", "a/", "b/", "b/c/"};
        geminor::testing::writeFile(tree + "/" + folders[i % 4] + "f" + std::to_string(i) + ".bin",
                                    contents[random() % contents.size()]);
    }
    const auto local = scanSets((folder / "local.db").string(), tree, std::nullopt);

    TestAgent agent(tree);
    ASSERT_TRUE(agent.running());
    RemoteScanSource remote{std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode), tree};
    const auto throughAgent = scanSets((folder / "agent.db").string(), tree, remote);
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(throughAgent, local);
    const auto requests = agent.requests();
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
    for (int i = 0; i < 6; ++i)
        geminor::testing::writeFile(tree + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin",
                                    std::string(4096 + 1000 * static_cast<std::size_t>(i % 3), 'x'));
    const auto host = geminor::testing::ownLoopbackAddress();
    const SMBShare share{host, "media", tree, ""};
    geminor::testing::MemorySecretStore store;
    NASHelperKeychain::storeAccessCode(code, share.shareKey(), NASHelperKeychain::service, store);
    const NASHelperConfig settings{share.shareKey(), host, 8788, deployment, true};
    NASHelperConfig::saveHelperConfigs({{share.shareKey(), settings}}, platform::UserDefaults::standard());

    auto agent = std::make_unique<TestAgent>(tree, std::vector<std::string>{}, host, 8788, 8788, code, deployment);
    // Every other port of the range refuses the code.
    TestAgent refusing(tree, {"--status", "hello=401", "--status", "discover=401", "--status", "hash=401"}, host,
                       8789, 8797, "ffffffffffffffffffffffffffffffff", deployment);
    ASSERT_EQ(agent->port(), 8788);
    ASSERT_TRUE(refusing.running());

    auto connected = openNASHelperConnection(share, settings, "1.3.3", store);
    ASSERT_TRUE(std::holds_alternative<NASHelperConnection>(connected))
        << std::get<NASHelperConnectError>(connected).message;
    auto client = std::get<NASHelperConnection>(connected).client;
    EXPECT_FALSE(scanSets((folder / "agent.db").string(), tree, RemoteScanSource{client, tree}).empty());
    auto log = agent->requests();
    agent.reset();

    // The agent has gone: the check meets only the refusing one, and a scan
    // through the refusing one fails.
    auto refused = openNASHelperConnection(share, settings, "1.3.3", store);
    ASSERT_TRUE(std::holds_alternative<NASHelperConnectError>(refused));
    const auto refusedClient = std::make_shared<NASHelperClient>(
        "http://" + host + ":" + std::to_string(refusing.port()), code);
    scanSets((folder / "refused.db").string(), tree, RemoteScanSource{refusedClient, tree});
    // And an agent that fails while hashing.
    TestAgent failing(tree, {"--fail-request", "1"}, host, 8788, 8788, code, deployment);
    ASSERT_TRUE(failing.running());
    scanSets((folder / "failed.db").string(), tree,
             RemoteScanSource{std::make_shared<NASHelperClient>(failing.baseURL(), code), tree});

    LogManager::shared().flush();
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::SystemLocations::logsFolder()))
        if (entry.is_regular_file())
            written.push_back(entry.path());
    ASSERT_FALSE(written.empty());
    written.push_back(platform::SystemLocations::userDefaultsFile());
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.is_regular_file())
            written.push_back(entry.path());
    std::string everything;
    for (const auto& path : written) {
        SCOPED_TRACE(path.string());
        const auto text = geminor::testing::readFile(path.string());
        EXPECT_EQ(text.find(code), std::string::npos);
        everything += text;
    }
    // What was searched holds what the check and the scans did.
    EXPECT_NE(everything.find("nasHelperConnections"), std::string::npos);
    EXPECT_NE(everything.find("-hashed "), std::string::npos);
    EXPECT_NE(everything.find(" hashing failed after "), std::string::npos);
    for (const auto& agentLog : {log, refusing.requests(), failing.requests()})
        for (const auto& line : agentLog)
            EXPECT_EQ(line.find(code), std::string::npos) << line;
}

}  // namespace
