// Discovery through a NAS agent against the scan's own listing of the same
// folder, both warm, measured in one run.
//
//   nas_discovery_bench --agent PATH-TO-geminor-test-agent FOLDER [FILES]
//
// Writes FILES (default 100,000) small files into FOLDER when it holds none,
// starts the test agent on 127.0.0.9 over FOLDER, then times three
// alternating rounds of the local listing (FileServices::enumerateFiles) and
// of discoverThroughHelper, and prints the best of each and their ratio.

#include "BenchAgent.h"
#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperScan.h"
#include "platform/Date.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace geminor;

namespace {

double threadCPUSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::string(argv[1]) != "--agent") {
        std::fprintf(stderr, "usage: nas_discovery_bench --agent AGENT FOLDER [FILES]\n");
        return 2;
    }
    const std::string agentPath = argv[2];
    const std::string folder = std::filesystem::absolute(argv[3]).string();
    const long files = argc > 4 ? std::atol(argv[4]) : 100'000;
    std::filesystem::create_directories(folder);
    if (std::filesystem::is_empty(folder)) {
        for (long i = 0; i < files; ++i) {
            const auto dir = folder + "/d" + std::to_string(i / 1000);
            if (i % 1000 == 0)
                std::filesystem::create_directories(dir);
            std::ofstream(dir + "/f" + std::to_string(i)) << i;
        }
    }
    bench::BenchAgent agent(agentPath, folder, "127.0.0.9", 8788, 8797);
    if (!agent.running()) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    NASHelperClient client(agent.baseURL(), bench::kBenchCode);

    double local = 1e9;
    double remote = 1e9;
    double clientCPU = 0;
    std::size_t localCount = 0;
    std::size_t remoteCount = 0;
    for (int round = 0; round < 4; ++round) {  // round 0 warms both
        double start = platform::monotonicSeconds();
        auto listed = FileServices::enumerateFiles(folder, {}, 4, [] { return false; });
        const double localSeconds = platform::monotonicSeconds() - start;
        start = platform::monotonicSeconds();
        const double cpuStart = threadCPUSeconds();
        auto discovered = discoverThroughHelper(folder, client, folder, {}, 0, 4, nullptr, [] { return false; });
        const double remoteSeconds = platform::monotonicSeconds() - start;
        const double remoteCPU = threadCPUSeconds() - cpuStart;
        if (discovered.message) {
            std::fprintf(stderr, "discovery failed: %s\n", discovered.message->c_str());
            return 1;
        }
        if (round == 0)
            continue;
        local = std::min(local, localSeconds);
        if (remoteSeconds < remote)
            clientCPU = remoteCPU;
        remote = std::min(remote, remoteSeconds);
        localCount = listed.files.size();
        remoteCount = discovered.files.size();
    }
    std::printf("local listing: %zu files in %.3f s\n", localCount, local);
    std::printf("through the agent: %zu files in %.3f s (the client's thread busy %.3f s of it)\n", remoteCount,
                remote, clientCPU);
    std::printf("discovery ratio (agent / local): %.2f\n", remote / local);
    return 0;
}
