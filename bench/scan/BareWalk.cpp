// The floor of a rescan's listing: a bare parallel walk of a tree, each
// folder read with getdents64 and each entry looked at with one fstatat,
// nothing recorded, compared or stored.
//
//   bare_walk [--workers N] FOLDER
//
// N workers (default 2, the scan's default number of listing workers) take
// folders from one shared queue. Prints the number of folders and entries
// seen, and the sum of the regular files' sizes, so that the work cannot be
// skipped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Has to match the record layout the kernel writes for getdents64, since the buffer is read
// through it directly. The name is zero-terminated and of varying size, so the next record is
// found by length and not by sizeof.
struct LinuxDirent64 {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// Any number of threads may run work() on one object. The queue and the busy count belong together
// and are touched only under lock_; the totals are atomics outside it.
class Walk {
public:
    // The root is queued before any worker can start; a worker that found the queue empty and
    // nobody busy would leave at once.
    explicit Walk(std::string root) { pending_.push_back(std::move(root)); }

    void work()
    {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            std::string folder;
            {
                std::unique_lock lock(lock_);
                // An empty queue is not yet the end, because a busy worker may still add
                // subfolders. With two workers, one takes the root and leaves the queue empty with
                // busy_ at 1, so the other waits until children arrive or the count falls to 0.
                changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty())
                    return;
                folder = std::move(pending_.front());
                pending_.pop_front();
                // Raised under the same lock as the removal, so no other worker can see the folder
                // gone from the queue while nobody counts as busy.
                ++busy_;
            }
            list(folder, buffer);
            {
                std::lock_guard lock(lock_);
                --busy_;
            }
            // list() has queued the children by now. This wakes the waiting workers so that they
            // can notice the end after the last folder.
            changed_.notify_all();
        }
    }

    std::atomic<std::uint64_t> folders{0};
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> bytes{0};

private:
    void list(const std::string& folder, std::vector<char>& buffer)
    {
        // A folder that cannot be opened is passed over and not counted. O_NOFOLLOW also refuses
        // one that has been replaced by a link since it was listed.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return;
        ++folders;
        std::vector<std::string> children;
        std::uint64_t seen = 0;
        std::uint64_t size = 0;
        for (;;) {
            // Returns the bytes filled, 0 at the end of the folder and -1 on an error; the last
            // two both end the listing.
            const long count = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (count <= 0)
                break;
            for (long at = 0; at < count;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + at);
                // Moves on before the checks below, so that their continue cannot read the same
                // record again.
                at += entry->length;
                if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0)
                    continue;
                struct stat status {};
                // Links are looked at themselves: they count as entries but are neither entered
                // nor added to the size, which also keeps the walk out of link loops.
                if (::fstatat(fd, entry->name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                ++seen;
                if (S_ISDIR(status.st_mode))
                    children.push_back(folder + "/" + entry->name);
                else if (S_ISREG(status.st_mode))
                    size += static_cast<std::uint64_t>(status.st_size);
            }
        }
        ::close(fd);
        // Added once per folder, so the workers do not contend for the atomics at each entry.
        entries += seen;
        bytes += size;
        if (children.empty())
            return;
        {
            std::lock_guard lock(lock_);
            for (auto& child : children)
                pending_.push_back(std::move(child));
        }
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;
    int busy_ = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: bare_walk [--workers N] FOLDER\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    int workers = 2;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A --workers without a value after it falls through to the next branch and ends in the
        // usage message. A value that is not a number becomes 0 in atoi and ends there too.
        if (argument == "--workers" && i + 1 < argc) {
            workers = std::atoi(argv[++i]);
            if (workers < 1)
                usage();
        } else if (argument.rfind("--", 0) == 0 || !root.empty()) {
            usage();
        } else {
            root = argument;
        }
    }
    if (root.empty())
        usage();
    Walk walk(root);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&] { walk.work(); });
    // The totals are final only after all workers have returned.
    for (auto& thread : threads)
        thread.join();
    std::printf("%llu folders, %llu entries, %llu bytes in regular files\n",
                static_cast<unsigned long long>(walk.folders.load()),
                static_cast<unsigned long long>(walk.entries.load()),
                static_cast<unsigned long long>(walk.bytes.load()));
    return 0;
}
