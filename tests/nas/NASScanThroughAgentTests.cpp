#include "nas/NASHelperClient.h"
#include "nas/NASHelperInstall.h"
#include "nas/TestAgent.h"
#include "platform/MainExecutor.h"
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

}  // namespace
