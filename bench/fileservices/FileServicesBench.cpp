// Throughput of the file services against the system's own tools, as ratios
// from one run on one machine (never run as a test):
//
//   fileservices_bench hash <folder>   full MD5 and SHA-256 of a cached 1 GiB
//                                      file against `openssl speed -evp` on
//                                      1 MiB blocks (target: ratio >= 0.9)
//   fileservices_bench enum <folder>   enumeration of 200,000 files in 10,000
//                                      folders with 1, 2, 4 and 8 workers
//                                      against `find -printf '%s %T@ %i\n'`,
//                                      warm cache (target: 4 workers >= 2x find)
//
// <folder> receives the generated data (kept for later runs); use a local
// disk with a few GiB free.

#include "foundation/FileServices.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using geminor::FileServices;

namespace {

double seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds (user and system) this process spends in `work`: what
// `openssl speed` divides by, so a busy machine skews neither side.
double cpuSeconds(const std::function<void()>& work)
{
    auto now = [] {
        timespec time {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    };
    const double start = now();
    work();
    return now() - start;
}

// Runs a program (no shell) with its standard output sent to `output` (a
// file path, or /dev/null); returns its exit status. `cpu` receives the CPU
// seconds (user and system) the program used.
int run(const std::vector<std::string>& arguments, const std::string& output, double* cpu = nullptr)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    rusage usage {};
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &status, 0, &usage);
    if (cpu) {
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
               + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

// Bytes per second of `openssl speed -evp <digest>` on 1 MiB blocks.
double opensslRate(const std::string& digest, const std::string& scratch)
{
    const std::string output = scratch + "/openssl-speed.txt";
    run({"openssl", "speed", "-evp", digest, "-seconds", "3", "-bytes", "1048576", "-mr"}, output);
    // Machine-readable form: "+F:<n>:<name>:<bytes per second for each size>".
    FILE* file = std::fopen(output.c_str(), "r");
    if (!file)
        return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "+F:", 3) != 0)
            continue;
        const char* last = std::strrchr(line, ':');
        rate = std::atof(last + 1);
    }
    std::fclose(file);
    return rate;
}

void hashBenchmark(const std::string& folder)
{
    const std::string path = folder + "/hash-1GiB.bin";
    const std::size_t size = std::size_t(1) << 30;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || static_cast<std::size_t>(status.st_size) != size) {
        std::printf("writing %s\n", path.c_str());
        FILE* file = std::fopen(path.c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        std::uint32_t state = 1;
        for (std::size_t written = 0; written < size; written += block.size()) {
            for (auto& byte : block) {
                state = state * 1664525u + 1013904223u;
                byte = static_cast<unsigned char>(state >> 24);
            }
            std::fwrite(block.data(), 1, block.size(), file);
        }
        std::fclose(file);
    }
    FileServices::calculateFullMD5(path);  // into the page cache

    struct Row {
        const char* name;
        const char* opensslName;
        std::function<std::optional<geminor::platform::DigestValue>(const std::string&)> hash;
    };
    const Row rows[] = {
        {"MD5", "md5", [](const std::string& file) { return FileServices::calculateFullMD5(file); }},
        {"SHA-256", "sha256", [](const std::string& file) { return FileServices::calculateFullSHA256(file); }},
    };
    for (const auto& row : rows) {
        double wall = 1e300, cpu = 1e300;
        for (int i = 0; i < 3; ++i) {
            double thisCpu = 0;
            wall = std::min(wall, seconds([&] { thisCpu = cpuSeconds([&] { row.hash(path); }); }));
            cpu = std::min(cpu, thisCpu);
        }
        const double ours = static_cast<double>(size) / cpu;
        const double theirs = opensslRate(row.opensslName, folder);
        std::printf("%-8s ours %7.1f MB/s per CPU second (%7.1f MB/s wall)   openssl speed %7.1f MB/s   ratio %.2f\n",
                    row.name, ours / 1e6, static_cast<double>(size) / wall / 1e6, theirs / 1e6,
                    theirs > 0 ? ours / theirs : 0.0);
    }
}

void enumerationBenchmark(const std::string& folder)
{
    const std::string root = folder + "/enum-tree";
    const int topFolders = 100, subFolders = 100, filesPerFolder = 20;
    if (!std::filesystem::exists(root + "/done")) {
        std::printf("generating %d files in %d folders under %s\n", topFolders * subFolders * filesPerFolder,
                    topFolders * subFolders, root.c_str());
        for (int a = 0; a < topFolders; ++a) {
            for (int b = 0; b < subFolders; ++b) {
                const std::string dir = root + "/t" + std::to_string(a) + "/s" + std::to_string(b);
                std::filesystem::create_directories(dir);
                for (int f = 0; f < filesPerFolder; ++f) {
                    const std::string file = dir + "/file-" + std::to_string(f) + ".dat";
                    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                    if (fd >= 0) {
                        ::write(fd, file.data(), static_cast<std::size_t>(f));
                        ::close(fd);
                    }
                }
            }
        }
        FILE* done = std::fopen((root + "/done").c_str(), "w");
        std::fclose(done);
    }
    // Warm the caches with both walkers.
    run({"find", root, "-printf", "%s %T@ %i\n"}, "/dev/null");
    FileServices::enumerateFiles(root, {}, 4, nullptr);

    // Rounds alternate between the walkers, so a change in the machine's load
    // affects both sides alike; each side keeps its best round.
    const std::vector<int> widths = {1, 2, 4, 8};
    double find = 1e300, findCpu = 1e300;
    std::vector<double> ours(widths.size(), 1e300), oursCpu(widths.size(), 1e300);
    std::size_t count = 0;
    for (int round = 0; round < 5; ++round) {
        double cpu = 0;
        find = std::min(find, seconds([&] { run({"find", root, "-printf", "%s %T@ %i\n"}, "/dev/null", &cpu); }));
        findCpu = std::min(findCpu, cpu);
        for (std::size_t i = 0; i < widths.size(); ++i) {
            ours[i] = std::min(ours[i], seconds([&] {
                cpu = cpuSeconds([&] { count = FileServices::enumerateFiles(root, {}, widths[i], nullptr).files.size(); });
            }));
            oursCpu[i] = std::min(oursCpu[i], cpu);
        }
    }
    // CPU seconds show the work each side does whatever else runs on the
    // machine; the wall-clock speed-up is the figure that counts.
    std::printf("find -printf              %7.3f s  (CPU %.3f s)\n", find, findCpu);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        std::printf("enumerateFiles %d worker%s %7.3f s  (CPU %.3f s, %zu files)  speed-up over find %.2f\n",
                    widths[i], widths[i] == 1 ? " " : "s", ours[i], oursCpu[i], count, find / ours[i]);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "hash") != 0 && std::strcmp(argv[1], "enum") != 0)) {
        std::fprintf(stderr, "usage: %s hash|enum <folder for generated data>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    if (std::strcmp(argv[1], "hash") == 0)
        hashBenchmark(argv[2]);
    else
        enumerationBenchmark(argv[2]);
    return 0;
}
