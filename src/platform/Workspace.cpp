/*
 * Watches the kernel's mount table on a thread of its own and posts each newly seen mount point to
 * the main executor. The constructor records the mounts already present before it starts the
 * thread, so those are not reported. The thread then sleeps in poll until the table changes or the
 * destructor writes to an eventfd. After the start only that thread touches the recorded set, so
 * it needs no lock.
 */
#include "platform/Workspace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <thread>

#include "platform/MainExecutor.h"

namespace geminor::platform {

namespace {

// The mount points of the table (field 5 of each mountinfo line; octal
// escapes such as \040 stand for spaces).
std::set<std::string> readMountPoints(int fd)
{
    std::string text;
    char buffer[8192];
    (void)::lseek(fd, 0, SEEK_SET);
    // The table is read from its start to the end before parsing, since a line may straddle two
    // buffers.
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    std::set<std::string> points;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        // Leaves the fifth field in `field`: "/mnt/my\040disk" for the line "36 35 8:1 /
        // /mnt/my\040disk rw".
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        std::string point;
        for (std::size_t i = 0; i < field.size(); ++i) {
            // A backslash needs three more characters to count as an escape. \040 is octal for 32,
            // a space, and the index then skips its digits.
            if (field[i] == '\\' && i + 3 < field.size()) {
                point += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += field[i];
            }
        }
        points.insert(point);
    }
    return points;
}

class MountObservation final : public Workspace::Observation {
public:
    explicit MountObservation(std::function<void(const std::string&)> handler)
        : handler_(std::move(handler)), table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
          stop_(::eventfd(0, EFD_CLOEXEC))
    {
        // Without both descriptors no thread starts: the observation exists but reports nothing,
        // and the destructor closes whichever one did open.
        if (table_ < 0 || stop_ < 0)
            return;
        known_ = readMountPoints(table_);
        thread_ = std::thread([this] { run(); });
    }

    ~MountObservation() override
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(stop_, &one, sizeof one);
            // The join comes before the closes, as the thread polls and reads these descriptors
            // until it returns.
            thread_.join();
        }
        if (table_ >= 0)
            ::close(table_);
        if (stop_ >= 0)
            ::close(stop_);
    }

private:
    void run()
    {
        for (;;) {
            // The kernel flags a changed mount table with POLLPRI and POLLERR. Waiting for POLLIN
            // would not do, because the table is readable at any time.
            pollfd fds[2] = {{table_, POLLPRI | POLLERR, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & (POLLPRI | POLLERR)) == 0)
                continue;
            auto now = readMountPoints(table_);
            // Points are compared by path alone, so another mount over a known path goes
            // unreported. The posted call holds copies of the handler and the path, because it may
            // run after this object is gone.
            for (const auto& point : now) {
                if (!known_.count(point))
                    MainExecutor::shared().post([handler = handler_, point] { handler(point); });
            }
            // Replaced, not merged: a point seen to vanish is forgotten, so mounting there again
            // is reported again.
            known_ = std::move(now);
        }
    }

    std::function<void(const std::string&)> handler_;
    int table_;
    int stop_;
    std::set<std::string> known_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Workspace::Observation> Workspace::observeMounts(std::function<void(const std::string&)> handler)
{
    return std::make_unique<MountObservation>(std::move(handler));
}

}  // namespace geminor::platform
