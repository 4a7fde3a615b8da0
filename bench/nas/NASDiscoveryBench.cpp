// Discovery through a NAS agent against the scan's own listing of the same
// folder, both warm, measured in one run.
//
//   nas_discovery_bench --agent PATH-TO-geminor-test-agent FOLDER [FILES]
//
// Writes FILES (default 100,000) small files into FOLDER when it holds none,
// starts the test agent on 127.0.0.9 over FOLDER, then times three
// alternating rounds of the local listing (FileServices::enumerateFiles) and
// of discoverThroughHelper, and prints the best of each and their ratio.

#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperScan.h"
#include "platform/Date.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace geminor;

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
    const char* code = "0123456789abcdef0123456789abcdef";
    int fds[2];
    if (::pipe(fds) != 0)
        return 1;
    const pid_t agent = ::fork();
    if (agent == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], 1);
        ::setenv("GEMINOR_CODE", code, 1);
        ::execl(agentPath.c_str(), agentPath.c_str(), "--root", folder.c_str(), "--host", "127.0.0.9", "--ports",
                "8788-8797", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (line.rfind("port ", 0) != 0) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    NASHelperClient client("http://127.0.0.9:" + line.substr(5), code);

    double local = 1e9;
    double remote = 1e9;
    std::size_t localCount = 0;
    std::size_t remoteCount = 0;
    for (int round = 0; round < 4; ++round) {  // round 0 warms both
        double start = platform::monotonicSeconds();
        auto listed = FileServices::enumerateFiles(folder, {}, 4, [] { return false; });
        const double localSeconds = platform::monotonicSeconds() - start;
        start = platform::monotonicSeconds();
        auto discovered = discoverThroughHelper(folder, client, folder, {}, 0, 4, nullptr, [] { return false; });
        const double remoteSeconds = platform::monotonicSeconds() - start;
        if (discovered.message) {
            std::fprintf(stderr, "discovery failed: %s\n", discovered.message->c_str());
            return 1;
        }
        if (round == 0)
            continue;
        local = std::min(local, localSeconds);
        remote = std::min(remote, remoteSeconds);
        localCount = listed.files.size();
        remoteCount = discovered.files.size();
    }
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    std::printf("local listing: %zu files in %.3f s\n", localCount, local);
    std::printf("through the agent: %zu files in %.3f s\n", remoteCount, remote);
    std::printf("discovery ratio (agent / local): %.2f\n", remote / local);
    return 0;
}
