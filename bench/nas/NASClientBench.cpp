// The NAS agent client's own costs, against the test agent on loopback.
//
//   nas_client_bench --agent PATH-TO-geminor-test-agent FOLDER [reader|hash|check|sparse]...
//
// reader: 1,000,000 listing lines fed to the reply reader and the listing
//   handler in seeded random pieces; lines/s and the resident size as it goes
//   (the handler's records are dropped between pieces, so what grows is the
//   reader's own).
// hash: 100,000 small files (written into FOLDER/hash once) hashed through
//   the agent in batches of 2,000, with 1, 4 and 16 agent workers; files/s,
//   then how long a cancelled request takes to return.
// check: the connection check with the agent on the saved port, on another
//   port of the range, and with no agent at all.
// sparse: md5 and sha256 of a 6 GiB sparse file (FOLDER/sparse.bin, data at
//   the sample offsets) through the agent and with the application's own
//   hashing, seconds and GiB/s of each.
// Without a mode all four run.

#include "BenchAgent.h"
#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"
#include "nas/NASHelperConnection.h"
#include "nas/NDJSONStreamReader.h"
#include "platform/Date.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace geminor;
using bench::BenchAgent;
using bench::kBenchCode;
using bench::kBenchDeployment;

namespace {

// Takes the figure from the VmRSS line of procfs, which counts in kB. The six characters skipped
// are the label, and atol passes over the blanks after it. The result is -1 where no such line can
// be read.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Generates the listing text itself and feeds it straight to the parser, so neither an agent nor a
// socket takes part in the figure. The time does include formatting the lines.
void reader()
{
    constexpr long lines = 1'000'000;
    DiscoverReplyState state;
    // Both callbacks work on the one state, so it is declared before the stream and outlives it.
    NDJSONStreamReader stream(parseDiscoverLine(state, nullptr), takePlainFileLine(state));
    // There is no HTTP reply here to bring a status, so a 200 is handed in before the first piece.
    stream.onStatus(200);
    // The fixed seed gives the same sequence of pieces in each run with the same standard library,
    // which keeps runs comparable.
    std::mt19937 random(102);
    std::string pending;
    long made = 0;
    long handled = 0;
    const long startKiB = residentKiB();
    long highestKiB = startKiB;
    const double start = platform::monotonicSeconds();
    // Making lines and feeding them end at different times: once the last line is made, the loop
    // goes on until the text left in pending has been fed too.
    while (made < lines || !pending.empty()) {
        // Pieces of 1 byte to 64 KiB, as a network delivers them.
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 65'536)(random);
        while (pending.size() < piece && made < lines) {
            char line[256];
            const int length = std::snprintf(
                line, sizeof line,
                "{\"t\":\"f\",\"p\":\"d%ld/sub%ld/file-%ld.jpg\",\"s\":%ld,\"m\":1700000000.%06ld,\"d\":2049,\"i\":%ld}\n",
                made / 10'000, made / 100 % 100, made, 1000 + made % 5000, made % 1'000'000, 1'000'000 + made);
            pending.append(line, static_cast<std::size_t>(length));
            ++made;
        }
        // The last piece may be drawn larger than the text that is left. A cut can fall anywhere
        // in a line, so the reader has to carry the unfinished part over to the next call.
        const std::size_t size = std::min(piece, pending.size());
        if (!stream.feed(pending.data(), size)) {
            std::printf("reader: stopped: %s\n", stream.problem()->errorDescription().c_str());
            return;
        }
        pending.erase(0, size);
        // Records are counted before they are dropped; the printed rate rests on this count and
        // not on the number of lines made.
        handled += static_cast<long>(state.files.size());
        state.files.clear();
        if (made % 100'000 == 0)
            highestKiB = std::max(highestKiB, residentKiB());
    }
    const double seconds = platform::monotonicSeconds() - start;
    stream.complete(std::nullopt);
    std::printf("reader: %ld lines in %.3f s = %.0f lines/s; resident %ld KiB at start, at most %ld KiB\n", handled,
                seconds, static_cast<double>(handled) / seconds, startKiB, highestKiB);
}

// Measures throughput first and cancellation second, with one agent and one client for both. The
// files lie 1,000 to a folder, so file 12,345 is d12/f12345.
void hash(const std::string& agentPath, const std::string& folder)
{
    constexpr int files = 100'000;
    const std::string root = folder + "/hash";
    // Only the folder's existence is tested. A change to the number, names or sizes of the files
    // takes effect only after the folder has been removed.
    if (!std::filesystem::exists(root)) {
        for (int i = 0; i < files; ++i) {
            const auto dir = root + "/d" + std::to_string(i / 1000);
            if (i % 1000 == 0)
                std::filesystem::create_directories(dir);
            // Sizes run from 1,024 to 4,095 bytes, each file filled with a single letter. File
            // 5,000 gets 1024 + 1928 = 2,952 bytes of 'i'.
            std::ofstream(dir + "/f" + std::to_string(i)) << std::string(1024 + i % 3072, static_cast<char>('a' + i % 26));
        }
    }
    std::vector<NASHelperClient::HashItem> items;
    // The paths are relative to root, the folder the agent is started over below.
    for (int i = 0; i < files; ++i)
        items.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i), std::nullopt, std::nullopt});
    BenchAgent agent(agentPath, root, "127.0.0.9", 8788, 8797);
    if (!agent.running()) {
        std::printf("hash: the agent did not start\n");
        return;
    }
    NASHelperClient client(agent.baseURL(), kBenchCode);
    // Sends the batches one after another and returns the number of files that got a hash with the
    // seconds taken. Files answered without a hash are left out, so they lower the rate instead of
    // raising it.
    auto run = [&](std::int64_t workers) {
        std::size_t answered = 0;
        const double start = platform::monotonicSeconds();
        for (std::size_t begin = 0; begin < items.size(); begin += 2000) {
            std::vector<NASHelperClient::HashItem> batch(items.begin() + static_cast<long>(begin),
                                                         items.begin() + static_cast<long>(std::min(begin + 2000, items.size())));
            client.requestHashes(HashKind::sha256, 3, workers, batch,
                                 [&](std::size_t, auto hash, auto) { answered += hash ? 1 : 0; });
        }
        return std::pair(answered, platform::monotonicSeconds() - start);
    };
    run(4);  // warms the page cache
    for (std::int64_t workers : {1, 4, 16}) {
        auto [answered, seconds] = run(workers);
        std::printf("hash: sha256 of %zu files, %ld workers: %.3f s = %.0f files/s\n", answered,
                    static_cast<long>(workers), seconds, static_cast<double>(answered) / seconds);
    }
    // Cancel latency: a request of 20,000 files, cancelled once results flow.
    std::vector<NASHelperClient::HashItem> many;
    // The same 2,000 files are listed ten times, which makes a long request without needing more
    // files on disk.
    for (int round = 0; round < 10; ++round)
        many.insert(many.end(), items.begin(), items.begin() + 2000);
    double worst = 0;
    double total = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::atomic<bool> cancel{false};
        std::atomic<double> cancelledAt{0};
        std::thread canceller([&] {
            // The delays are 150, 187, 224, 261 and 298 ms, so the five cancellations meet the
            // request at different points of its work.
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * attempt));
            // The time is stored before the flag is set: whoever sees the flag as true also finds
            // the time in place, and the latency includes the wait until the client next asks.
            cancelledAt = platform::monotonicSeconds();
            cancel = true;
        });
        try {
            client.requestHashes(HashKind::sha256, 3, 1, many, [&] { return cancel.load(); },
                                 [](std::size_t, auto, auto) {});
        } catch (const NASHelperException&) {
        }
        // Taken right after the request ends, whether it returned or threw, and before the join,
        // so that the thread's own ending is not counted.
        const double latency = platform::monotonicSeconds() - cancelledAt.load();
        // The thread refers to this attempt's cancel and cancelledAt, so it must have ended before
        // they go out of scope.
        canceller.join();
        worst = std::max(worst, latency);
        total += latency;
    }
    std::printf("hash: cancel latency over 5 requests: mean %.0f ms, worst %.0f ms\n", total / 5 * 1000,
                worst * 1000);
}

void check(const std::string& agentPath, const std::string& folder)
{
    const std::string host = "127.0.0.10";
    // The saved port stays 8788 in all three cases; only the place where the agent listens
    // changes.
    NASHelperConfig settings{host + "/media", host, 8788, kBenchDeployment, true};
    auto time = [&](const char* name) {
        // Starts far above any real time so that the first round replaces it. The time kept is the
        // fastest of the five, while the outcome printed is that of the last round.
        double best = 1e9;
        std::string outcome;
        for (int round = 0; round < 5; ++round) {
            const double start = platform::monotonicSeconds();
            auto result = NASHelperCheck::connectToHelper(settings, kBenchCode, "1.3.3", 5.0);
            best = std::min(best, platform::monotonicSeconds() - start);
            outcome = std::holds_alternative<NASHelperConnection>(result)
                          ? "port " + std::to_string(std::get<NASHelperConnection>(result).port)
                          : std::get<NASHelperConnectError>(result).message.substr(0, 40) + "…";
        }
        std::printf("check: %s: best of 5 %.1f ms (%s)\n", name, best * 1000, outcome.c_str());
    };
    {
        // A range of a single port leaves the agent no choice of where to listen. The block ends
        // the agent before the next case, which would otherwise still find it on the saved port.
        BenchAgent agent(agentPath, folder, host, 8788, 8788);
        time("agent on the saved port");
    }
    {
        BenchAgent agent(agentPath, folder, host, 8793, 8793);
        time("agent on another port");
    }
    time("no agent");
}

// Creates the file on first use, then hashes it with each kind twice, through the agent and
// locally, and compares the two results as hex text.
void sparse(const std::string& agentPath, const std::string& folder)
{
    // The ULL suffix matters: 6 << 30 does not fit in a 32-bit int. The value is 6,442,450,944.
    constexpr std::uint64_t size = 6ULL << 30;
    const std::string path = folder + "/sparse.bin";
    if (!std::filesystem::exists(path)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // ftruncate sets the length without writing anything, so on a file system with sparse
        // files the gaps take no space and read as zeros.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            std::printf("sparse: cannot create %s\n", path.c_str());
            return;
        }
        // Data at the start, the end and the middle samples of 1, 3 and 8.
        std::set<std::uint64_t> offsets = {0, size - 65'536};
        // Each sample starts at the middle of its equal share of the stretch from 10% to 90% of
        // the file. One sample falls at 50%, three at about 23%, 50% and 77%, and eight at 15%,
        // 25% and so on up to 85%.
        for (long samples : {1L, 3L, 8L})
            for (long i = 0; i < samples; ++i)
                offsets.insert(static_cast<std::uint64_t>(
                    ((static_cast<double>(i) + 0.5) * 0.8 / static_cast<double>(samples) + 0.1) *
                    static_cast<double>(size)));
        std::string data(65'536, '\0');
        std::mt19937 random(6);
        for (auto offset : offsets) {
            for (auto& byte : data)
                byte = static_cast<char>(random());
            if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) < 0)
                std::printf("sparse: write failed\n");
        }
        ::close(fd);
    }
    BenchAgent agent(agentPath, folder, "127.0.0.9", 8788, 8797);
    if (!agent.running()) {
        std::printf("sparse: the agent did not start\n");
        return;
    }
    // The agent sends nothing while it reads a whole 6 GiB file.
    NASHelperClient client(agent.baseURL(), kBenchCode, NASHelperLimits{3600, 60, 604'800});
    const double gib = static_cast<double>(size) / (1 << 30);
    for (HashKind kind : {HashKind::md5, HashKind::sha256}) {
        std::string remote;
        double start = platform::monotonicSeconds();
        try {
            // A file answered without a hash leaves "refused" here, which can equal no hex text
            // and so shows up as DIFFERENT in the result line.
            client.requestHashes(kind, 3, 1, {{"sparse.bin", std::nullopt, std::nullopt}},
                                 [&](std::size_t, auto hash, auto) { remote = hash ? hash->first.hex() : "refused"; });
        } catch (const NASHelperException& exception) {
            std::printf("sparse: %s through the agent failed: %s\n", std::string(hashKindName(kind)).c_str(),
                        exception.what());
            // A failure gives up this kind only; after a failed md5, sha256 is still measured.
            continue;
        }
        const double remoteSeconds = platform::monotonicSeconds() - start;
        start = platform::monotonicSeconds();
        const auto local = kind == HashKind::md5 ? FileServices::calculateFullMD5(path)
                                                 : FileServices::calculateFullSHA256(path);
        const double localSeconds = platform::monotonicSeconds() - start;
        std::printf("sparse: %s of 6 GiB: agent %.2f s (%.2f GiB/s), local %.2f s (%.2f GiB/s), %s\n",
                    std::string(hashKindName(kind)).c_str(), remoteSeconds, gib / remoteSeconds, localSeconds,
                    gib / localSeconds, local && local->hex() == remote ? "equal" : "DIFFERENT");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "--agent") {
        std::fprintf(stderr, "usage: nas_client_bench --agent AGENT FOLDER [reader|hash|check|sparse]...\n");
        return 2;
    }
    initialiseNASNetworking();
    const std::string agentPath = argv[2];
    const std::string folder = std::filesystem::absolute(argv[3]).string();
    std::filesystem::create_directories(folder);
    // With four arguments the range is empty and all modes are wanted. A repeated mode counts
    // once, an unknown one runs nothing, and the order is that of the calls below, not of the
    // command line.
    std::set<std::string> modes(argv + 4, argv + argc);
    auto wanted = [&](const char* mode) { return modes.empty() || modes.contains(mode); };
    if (wanted("reader"))
        reader();
    if (wanted("hash"))
        hash(agentPath, folder);
    if (wanted("check"))
        check(agentPath, folder);
    if (wanted("sparse"))
        sparse(agentPath, folder);
    return 0;
}
