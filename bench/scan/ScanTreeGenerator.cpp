// Writes a benchmark tree for the scan: the same seed always gives the same
// folders, names, sizes and bytes.
//
//   scan_tree_generator --root DIR --manifest FILE [--files N] [--seed N]
//                       [--duplicates FRACTION] [--samples N] [--groups N]
//                       [--threads N]
//
// The tree holds about N files (default 100,000) of 1 KiB to 64 MiB, most of
// them small (so 100,000 files take about 5 GiB), about FRACTION (default
// 0.3) of them copies of other files, a third of those in the same folder
// under another name and the rest in other folders. Besides the plain files
// it holds crafted groups of same-size files, in both size classes the scan
// tells apart (hashed whole below 2 MiB, in stages above): each group has a
// base file, a copy of it in another folder and a variant that differs from
// the base in 16 bytes lying
//   head       in the first 64 KiB only,
//   tail       in the last 64 KiB only,
//   middle     inside one of the middle samples of a sampled hash with
//              --samples points (default 3) only,
//   unsampled  outside the head, the tail and every middle sample;
// and groups of same-size files whose bytes differ throughout ("samesize").
//
// The manifest is a tab-separated table, one line per file:
//   path (relative to the root)  size  content  role  group
// Files with the same content number hold the same bytes. The role is
// original, copy, samesize, or for the crafted groups base, basecopy and
// head/tail/middle/unsampled (the variant); the group names a crafted or
// same-size group ("-" for none).
//
// An existing root folder is refused, so a tree is never written over files
// it did not make.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kWindow = 64 * KiB;  // head and tail window, largest sample
constexpr std::uint64_t kSmallFileLimit = 2 * MiB;
constexpr std::uint64_t kChangeLength = 16;

std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return splitmix(state_); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

private:
    std::uint64_t state_;
};

struct Change {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct FileSpec {
    std::string path;  // relative to the root
    std::uint64_t size = 0;
    std::uint64_t content = 0;  // equal numbers, equal bytes
    std::uint64_t stream = 0;   // the byte stream the content is cut from
    Change change{};            // bytes flipped in the stream (variants)
    std::string role;
    std::string group = "-";
};

// Byte i of a stream is byte (i % 8) of word i / 8 of a splitmix sequence.
void fillStream(std::uint64_t stream, std::uint64_t offset, std::uint8_t* out, std::size_t length)
{
    // Offsets are multiples of the buffer size, itself a multiple of 8.
    std::uint64_t state = stream * 0xD1B54A32D192ED03ull + offset / 8 * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint64_t word = splitmix(state);
        std::memcpy(out + i, &word, 8);
    }
    if (i < length) {
        const std::uint64_t word = splitmix(state);
        std::memcpy(out + i, &word, length - i);
    }
}

bool writeFile(const std::filesystem::path& path, const FileSpec& spec, std::uint8_t* buffer, std::size_t bufferSize)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (std::uint64_t offset = 0; offset < spec.size && ok; offset += bufferSize) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, spec.size - offset));
        fillStream(spec.stream, offset, buffer, length);
        const std::uint64_t from = std::max(offset, spec.change.offset);
        const std::uint64_t to = std::min(offset + length, spec.change.offset + spec.change.length);
        for (std::uint64_t at = from; at < to; ++at)
            buffer[at - offset] ^= 0x5A;
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd, buffer + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Sizes: 88 % log-uniform from 1 KiB to 100 KiB, the rest from 100 KiB to
// 64 MiB with a density falling exponentially in log2(size).
std::uint64_t drawSize(Random& random)
{
    const double split = std::log2(100.0);
    double exponent;
    if (random.unit() < 0.88) {
        exponent = random.unit() * split;
    } else {
        const double span = 16.0 - split;
        const double rate = 1.0;
        exponent = split - std::log(1.0 - random.unit() * (1.0 - std::exp(-rate * span))) / rate;
    }
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(1024.0 * std::exp2(exponent)), KiB, 64 * MiB);
}

// The windows a sampled hash with `samples` points reads, as [start, end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> sampleWindows(std::uint64_t size, std::int64_t samples)
{
    const std::uint64_t length = size < 20 ? 1 : std::min(size / 20, kWindow);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    for (std::int64_t i = 0; i < samples; ++i) {
        double t = static_cast<double>(i) + 0.5;
        t = t * 0.8;
        t = t / static_cast<double>(samples);
        t = t + 0.1;
        t = t * static_cast<double>(size);
        const auto offset = static_cast<std::uint64_t>(t);
        windows.emplace_back(offset, std::min(size, offset + length));
    }
    return windows;
}

bool overlaps(std::uint64_t start, std::uint64_t end, std::uint64_t otherStart, std::uint64_t otherEnd)
{
    return start < otherEnd && otherStart < end;
}

bool readBySample(std::uint64_t start, std::uint64_t end, std::uint64_t size, std::int64_t samples)
{
    for (const auto& [from, to] : sampleWindows(size, samples))
        if (overlaps(start, end, from, to))
            return true;
    return false;
}

bool readByHeadOrTail(std::uint64_t start, std::uint64_t end, std::uint64_t size)
{
    return overlaps(start, end, 0, std::min(size, kWindow)) || overlaps(start, end, size - std::min(size, kWindow), size);
}

// Where the variant of `kind` differs, or none when the size leaves no room.
std::optional<Change> changeFor(const std::string& kind, std::uint64_t size, std::int64_t samples)
{
    std::optional<Change> change;
    if (kind == "head") {
        change = Change{100, kChangeLength};
    } else if (kind == "tail") {
        change = Change{size - 100, kChangeLength};
    } else if (kind == "middle") {
        const auto windows = sampleWindows(size, samples);
        change = Change{windows[windows.size() / 2].first + 10, kChangeLength};
    } else {
        // The middle of the widest stretch between the windows.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> read = sampleWindows(size, samples);
        read.emplace_back(0, std::min(size, kWindow));
        read.emplace_back(size - std::min(size, kWindow), size);
        std::sort(read.begin(), read.end());
        std::uint64_t best = 0;
        std::uint64_t reached = 0;
        for (const auto& [from, to] : read) {
            if (from > reached && from - reached > best) {
                best = from - reached;
                change = Change{reached + (from - reached) / 2, kChangeLength};
            }
            reached = std::max(reached, to);
        }
        if (best < 4 * kChangeLength)
            return std::nullopt;
    }
    // Each variant must differ where its kind says and nowhere else.
    const std::uint64_t start = change->offset;
    const std::uint64_t end = start + change->length;
    const bool headOrTail = readByHeadOrTail(start, end, size);
    const bool sampled = readBySample(start, end, size, samples);
    const bool head = overlaps(start, end, 0, std::min(size, kWindow));
    const bool tail = overlaps(start, end, size - std::min(size, kWindow), size);
    const bool fits = kind == "head"     ? head && !tail && !sampled
                      : kind == "tail"   ? tail && !head && !sampled
                      : kind == "middle" ? sampled && !headOrTail
                                         : !sampled && !headOrTail;
    if (!fits || end > size)
        return std::nullopt;
    return change;
}

struct Options {
    std::filesystem::path root;
    std::filesystem::path manifest;
    long files = 100'000;
    std::uint64_t seed = 1;
    double duplicates = 0.3;
    std::int64_t samples = 3;
    int groups = 8;  // crafted groups per kind and size class
    int threads = 4;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: scan_tree_generator --root DIR --manifest FILE [--files N] [--seed N]\n"
                 "                           [--duplicates FRACTION] [--samples N] [--groups N] [--threads N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (flag == "--root")
            options.root = value;
        else if (flag == "--manifest")
            options.manifest = value;
        else if (flag == "--files")
            options.files = std::atol(value);
        else if (flag == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        else if (flag == "--duplicates")
            options.duplicates = std::atof(value);
        else if (flag == "--samples")
            options.samples = std::atol(value);
        else if (flag == "--groups")
            options.groups = std::atoi(value);
        else if (flag == "--threads")
            options.threads = std::max(1, std::atoi(value));
        else
            usage();
    }
    if (options.root.empty() || options.manifest.empty() || options.files < 100 || options.samples < 1 ||
        options.duplicates < 0 || options.duplicates > 0.9 || options.groups < 0)
        usage();
    return options;
}

class Planner {
public:
    explicit Planner(const Options& options) : options_(options), random_(options.seed)
    {
        const int top = 40;
        const int perTop = static_cast<int>(std::max<long>(1, options.files / (top * 100)));
        for (int t = 0; t < top; ++t) {
            const std::string name = "set" + std::to_string(t);
            folders_.push_back(name);
            for (int s = 0; s < perTop; ++s)
                folders_.push_back(name + "/album " + std::to_string(s));
        }
    }

    std::vector<FileSpec> plan()
    {
        planCrafted();
        const long crafted = static_cast<long>(files_.size());
        const long remaining = std::max<long>(0, options_.files - crafted);
        const long copies = static_cast<long>(static_cast<double>(options_.files) * options_.duplicates) -
                            crafted / 3;  // the crafted groups bring one copy each
        const long originals = std::max<long>(1, remaining - std::max<long>(0, copies));

        // A pool of shared sizes for the same-size groups (about 10 % of the
        // originals fall on one, in groups of a few files).
        std::vector<std::uint64_t> sharedSizes;
        for (long i = 0; i < originals / 40 + 1; ++i)
            sharedSizes.push_back(drawSize(random_));

        std::vector<std::size_t> originalIndices;
        for (long i = 0; i < originals; ++i) {
            FileSpec spec;
            if (random_.unit() < 0.1) {
                const std::size_t pick = random_.below(sharedSizes.size());
                spec.size = sharedSizes[pick];
                spec.role = "samesize";
                spec.group = "samesize-" + std::to_string(pick);
            } else {
                spec.size = drawSize(random_);
                spec.role = "original";
            }
            spec.content = spec.stream = nextContent_++;
            spec.path = newPath(randomFolder());
            originalIndices.push_back(files_.size());
            files_.push_back(spec);
        }
        for (long i = 0; i < copies && !originalIndices.empty(); ++i) {
            const FileSpec& source = files_[originalIndices[random_.below(originalIndices.size())]];
            FileSpec copy = source;
            copy.role = "copy";
            copy.group = "-";
            copy.path = copyPath(source.path);
            files_.push_back(copy);
        }
        return files_;
    }

private:
    void planCrafted()
    {
        static const char* kinds[] = {"head", "tail", "middle", "unsampled"};
        for (const char* kind : kinds) {
            for (int g = 0; g < 2 * options_.groups; ++g) {
                const bool large = g >= options_.groups;
                const int index = large ? g - options_.groups : g;
                std::uint64_t size;
                if (!large) {
                    // 128 KiB .. 2 MiB, spread evenly in log2.
                    size = static_cast<std::uint64_t>(128.0 * KiB *
                                                      std::exp2(4.0 * (index + 0.5) / std::max(1, options_.groups)));
                    size = std::min(size, kSmallFileLimit - 8 * KiB);
                } else if (index == options_.groups - 1 && std::string(kind) == "unsampled") {
                    size = 64 * MiB;  // the largest size of the tree
                } else {
                    // 2 MiB .. 24 MiB, spread evenly in log2.
                    size = static_cast<std::uint64_t>(2.0 * MiB * std::exp2(3.585 * index / std::max(1, options_.groups)));
                    size = std::max(size, kSmallFileLimit + 4 * KiB);
                }
                if (size != 64 * MiB)
                    size += random_.below(4 * KiB);
                const auto change = changeFor(kind, size, options_.samples);
                if (!change)
                    continue;
                const std::string group = std::string(kind) + (large ? "-large-" : "-small-") + std::to_string(index);
                FileSpec base;
                base.size = size;
                base.content = base.stream = nextContent_++;
                base.role = "base";
                base.group = group;
                base.path = newPath(randomFolder());
                FileSpec copy = base;
                copy.role = "basecopy";
                copy.path = newPath(otherFolder(base.path));
                FileSpec variant = base;
                variant.content = nextContent_++;
                variant.change = *change;
                variant.role = kind;
                variant.path = newPath(randomFolder());
                files_.push_back(base);
                files_.push_back(copy);
                files_.push_back(variant);
            }
        }
    }

    std::string randomFolder() { return folders_[random_.below(folders_.size())]; }

    std::string otherFolder(const std::string& path)
    {
        const std::string own = path.substr(0, path.rfind('/'));
        for (;;) {
            std::string folder = randomFolder();
            if (folder != own)
                return folder;
        }
    }

    std::string newPath(const std::string& folder)
    {
        static const char* stems[] = {"IMG_", "DSC", "scan ", "report-", "track", "clip_"};
        static const char* extensions[] = {".jpg", ".jpg", ".png", ".pdf", ".mp3", ".mov", ".bin"};
        const std::uint64_t number = nameCounter_++;
        return folder + "/" + stems[number % 6] + std::to_string(100000 + number) +
               extensions[random_.below(std::size(extensions))];
    }

    // A third of the copies stay in their folder under another name, the rest
    // go to another folder.
    std::string copyPath(const std::string& sourcePath)
    {
        const std::string name = sourcePath.substr(sourcePath.rfind('/') + 1);
        if (random_.unit() < 1.0 / 3.0) {
            const std::string folder = sourcePath.substr(0, sourcePath.rfind('/'));
            const auto dot = name.rfind('.');
            return folder + "/" + name.substr(0, dot) + " copy " + std::to_string(nameCounter_++) + name.substr(dot);
        }
        return otherFolder(sourcePath) + "/" + std::to_string(nameCounter_++) + "-" + name;
    }

    const Options& options_;
    Random random_;
    std::vector<std::string> folders_;
    std::vector<FileSpec> files_;
    std::uint64_t nextContent_ = 1;
    std::uint64_t nameCounter_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    std::error_code error;
    if (std::filesystem::exists(options.root, error)) {
        std::fprintf(stderr, "%s exists; give a new folder\n", options.root.c_str());
        return 1;
    }
    const std::vector<FileSpec> files = Planner(options).plan();

    std::vector<std::filesystem::path> folders;
    for (const auto& spec : files)
        folders.push_back(options.root / std::filesystem::path(spec.path).parent_path());
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& folder : folders) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
            return 1;
        }
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < options.threads; ++t) {
        workers.emplace_back([&] {
            constexpr std::size_t bufferSize = 1 << 20;
            std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferSize]);
            for (std::size_t i = next++; i < files.size() && !failed; i = next++)
                if (!writeFile(options.root / files[i].path, files[i], buffer.get(), bufferSize))
                    failed = true;
        });
    }
    for (auto& worker : workers)
        worker.join();
    if (failed)
        return 1;

    std::ofstream manifest(options.manifest);
    manifest << "path\tsize\tcontent\trole\tgroup\n";
    std::uint64_t bytes = 0;
    long copies = 0;
    for (const auto& spec : files) {
        manifest << spec.path << '\t' << spec.size << '\t' << spec.content << '\t' << spec.role << '\t' << spec.group
                 << '\n';
        bytes += spec.size;
        copies += spec.role == "copy" || spec.role == "basecopy";
    }
    manifest.close();
    if (!manifest) {
        std::fprintf(stderr, "cannot write %s\n", options.manifest.c_str());
        return 1;
    }
    std::printf("%zu files (%ld copies) in %zu folders, %.2f GiB\n", files.size(), copies, folders.size(),
                static_cast<double>(bytes) / static_cast<double>(1ull << 30));
    return 0;
}
