// Throughput of HashingEngine::hashFiles hashing whole files with MD5 on this
// machine, over many small files and over a few large ones, with 1, 2, 4 and
// 8 workers. The baseline is `openssl speed -evp md5` at the same block size
// (the small file size, and the 1 MiB chunks of the full hash), times the
// number of workers: a ratio of 1.0 means the engine hashes as fast as that
// many cores of bare MD5 over data already in memory. A second baseline runs
// that many openssl processes at once (-multi), which is what a shared machine
// actually gives.
//
//   hashing_bench [folder] [--small-count N] [--small-kib N] [--large-count N] [--large-mib N]
//
// The files are made once in `folder` (default: a folder below $TMPDIR or
// /tmp, kept for later runs) and read once before timing so they are cached.

#include "foundation/FileServices.h"
#include "platform/Subprocess.h"
#include "scan/engine/HashingEngine.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using geminor::FileServices;
using geminor::HashKind;
using geminor::HashingEngine;
using geminor::VerifyFile;

namespace {

struct Options {
    std::filesystem::path folder;
    int smallCount = 10'000;
    std::size_t smallBytes = 4 * 1024;
    int largeCount = 50;
    std::size_t largeBytes = 32 * 1024 * 1024;
};

Options parse(int argc, char** argv)
{
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.folder = std::filesystem::path(tmp && tmp[0] == '/' ? tmp : "/tmp") / "geminor-hashing-bench";
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto number = [&] { return i + 1 < argc ? std::atoll(argv[++i]) : 0; };
        if (argument == "--small-count")
            options.smallCount = static_cast<int>(number());
        else if (argument == "--small-kib")
            options.smallBytes = static_cast<std::size_t>(number()) * 1024;
        else if (argument == "--large-count")
            options.largeCount = static_cast<int>(number());
        else if (argument == "--large-mib")
            options.largeBytes = static_cast<std::size_t>(number()) * 1024 * 1024;
        else
            options.folder = argument;
    }
    return options;
}

// Makes `count` files of `bytes` bytes each (distinct contents) unless they
// exist with that size, then reads each once so that it is cached.
std::vector<VerifyFile> makeFiles(const std::filesystem::path& folder, const std::string& prefix, int count,
    std::size_t bytes)
{
    std::filesystem::create_directories(folder);
    std::vector<VerifyFile> files;
    std::string block(1024 * 1024, '\0');
    for (int i = 0; i < count; ++i) {
        auto path = folder / (prefix + std::to_string(i));
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) != bytes || ec) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::size_t written = 0; written < bytes;) {
                for (std::size_t j = 0; j < block.size(); j += 64)
                    block[j] = static_cast<char>(i + j + written);
                auto chunk = std::min(block.size(), bytes - written);
                out.write(block.data(), static_cast<std::streamsize>(chunk));
                written += chunk;
            }
        }
        files.push_back(VerifyFile{path.string(), false, std::nullopt, std::nullopt});
    }
    for (const auto& file : files)
        (void)FileServices::calculateFullMD5(file.path);
    return files;
}

// Bytes per second of bare MD5 over `blockBytes` blocks, on one core or, with
// `processes` above 1, summed over that many openssl processes at once (which
// shows what the machine gives when other work shares it).
double opensslMD5(std::size_t blockBytes, int processes = 1)
{
    std::vector<std::string> argv{"/usr/bin/openssl", "speed", "-evp", "md5", "-seconds", "2", "-bytes",
        std::to_string(blockBytes), "-mr"};
    if (processes > 1)
        argv.insert(argv.end(), {"-multi", std::to_string(processes)});
    auto result = geminor::platform::runProcess(argv);
    if (!result.succeeded())
        return 0;
    // The machine-readable total is the line "+F:<n>:md5:<bytes per second>"
    // (with -multi, each process's own line is prefixed with "Got: ").
    double total = 0;
    for (std::size_t at = 0; (at = result.output.find("\n+F:", at)) != std::string::npos; ++at) {
        auto end = result.output.find('\n', at + 1);
        auto line = result.output.substr(at + 1, end - at - 1);
        total = std::atof(line.substr(line.rfind(':') + 1).c_str());
    }
    if (total == 0 && result.output.starts_with("+F:")) {
        auto line = result.output.substr(0, result.output.find('\n'));
        total = std::atof(line.substr(line.rfind(':') + 1).c_str());
    }
    return total;
}

void run(const char* title, const std::vector<VerifyFile>& files, std::size_t bytesEach)
{
    const std::size_t block = std::min<std::size_t>(bytesEach, 1024 * 1024);
    const double oneCore = opensslMD5(block);
    std::printf("\n%s: %zu files of %.0f KiB; openssl speed md5 at %zu-byte blocks: %.0f MB/s on one core\n", title,
        files.size(), static_cast<double>(bytesEach) / 1024.0, block, oneCore / 1e6);
    std::printf("%8s %10s %9s %14s %6s %14s %6s\n", "workers", "files/s", "MB/s", "1 core x n", "ratio",
        "-multi n", "ratio");
    for (int workers : {1, 2, 4, 8}) {
        std::atomic<std::size_t> hashed{0};
        auto start = std::chrono::steady_clock::now();
        HashingEngine().hashFiles<VerifyFile>(files, HashKind::md5, 3, workers, 16, {}, false,
            [] { return false; },
            [](const VerifyFile& file) { return FileServices::calculateFullMD5(file.path); },
            [&](const VerifyFile&, std::optional<geminor::platform::DigestValue> hash, std::optional<geminor::FileStamp>) {
                if (hash)
                    ++hashed;
            });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (hashed != files.size())
            std::printf("  (only %zu of %zu files hashed)\n", hashed.load(), files.size());
        double bytesPerSecond = static_cast<double>(bytesEach) * static_cast<double>(files.size()) / seconds;
        double scaled = oneCore * workers;
        double multi = workers == 1 ? oneCore : opensslMD5(block, workers);
        std::printf("%8d %10.0f %9.1f %14.1f %6.2f %14.1f %6.2f\n", workers, static_cast<double>(files.size()) / seconds,
            bytesPerSecond / 1e6, scaled / 1e6, scaled > 0 ? bytesPerSecond / scaled : 0.0, multi / 1e6,
            multi > 0 ? bytesPerSecond / multi : 0.0);
    }
}

// The engine's own cost per file: the same calls with a hash that does no I/O.
void runDispatchOnly(const std::vector<VerifyFile>& files)
{
    std::printf("\nEngine alone (no I/O, no hashing): %zu files\n%8s %14s\n", files.size(), "workers", "us per file");
    for (int workers : {1, 2, 4, 8}) {
        std::atomic<std::size_t> recorded{0};
        auto start = std::chrono::steady_clock::now();
        HashingEngine().hashFiles<VerifyFile>(files, HashKind::md5, 3, workers, 16, {}, false,
            [] { return false; },
            [](const VerifyFile&) { return geminor::platform::DigestValue::fromBytes(std::array<std::uint8_t, 16>{}); },
            [&](const VerifyFile&, std::optional<geminor::platform::DigestValue>, std::optional<geminor::FileStamp>) {
                ++recorded;
            });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%8d %14.2f\n", workers, seconds * 1e6 / static_cast<double>(files.size()));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    std::printf("Preparing files in %s ...\n", options.folder.c_str());
    auto small = makeFiles(options.folder / "small", "s", options.smallCount, options.smallBytes);
    auto large = makeFiles(options.folder / "large", "l", options.largeCount, options.largeBytes);

    run("Small files", small, options.smallBytes);
    run("Large files", large, options.largeBytes);
    runDispatchOnly(small);
    return 0;
}
