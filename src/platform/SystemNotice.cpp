/*
 * Posts a notice by renaming a fresh empty file over the notice's name, and observes by waiting
 * for such renames with inotify. Each Observation runs one thread that polls the inotify
 * descriptor and an eventfd: the first brings notices, the second tells it to stop. The
 * constructor prepares both descriptors and tries the watch before starting the thread, and the
 * destructor wakes and joins the thread before closing them.
 */
#include "platform/SystemNotice.h"

#include "platform/Random.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace geminor::platform::SystemNotice {

namespace {

// The 16 bytes held back leave room for what post() adds to the name for its temporary file; with
// NAME_MAX at 255, the longest name is 239 bytes.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= NAME_MAX - 16;
}

bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

}  // namespace

std::filesystem::path defaultFolder()
{
    return "/run/app.norvale.geminor";
}

bool post(const std::string& name, const std::filesystem::path& folder, std::string* error)
{
    if (!isPlainName(name))
        return fail(error, "not a notice name: " + name);
    std::error_code created;
    // True only when a folder was made here, so an existing folder keeps its mode; the chmod sets
    // 0755 whatever the umask.
    if (std::filesystem::create_directories(folder, created))
        ::chmod(folder.c_str(), 0755);
    if (created)
        return fail(error, folder.native() + ": " + created.message());

    // A fresh random name, created exclusively and never through a link, so a
    // stray entry in the folder cannot redirect the write.
    std::filesystem::path temporary = folder / ("." + name + "." + randomHexText(6));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(error, temporary.native() + ": " + std::strerror(errno));
    ::close(fd);
    // This rename is what observers see, as IN_MOVED_TO; creating the temporary file raises no
    // event they asked for.
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
        int renameError = errno;
        ::unlink(temporary.c_str());
        return fail(error, (folder / name).native() + ": " + std::strerror(renameError));
    }
    return true;
}

Observation::Observation(std::filesystem::path folder, std::vector<std::string> names, Handler handler,
                         double retrySeconds)
    : folder_(std::move(folder)), names_(std::move(names)), handler_(std::move(handler)),
      retrySeconds_(retrySeconds)
{
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd_ < 0 || wakeFd_ < 0) {
        int error = errno;
        if (inotifyFd_ >= 0)
            ::close(inotifyFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        throw std::system_error(error, std::generic_category(), "notice observation");
    }
    // Try once here so a caller that posts right after construction is seen.
    if (::inotify_add_watch(inotifyFd_, folder_.c_str(), IN_MOVED_TO | IN_ONLYDIR) >= 0)
        watching_ = true;
    thread_ = std::thread([this] { run(); });
}

Observation::~Observation()
{
    std::uint64_t one = 1;
    // run() never reads the eventfd, so it stays readable and stops the thread even when written
    // before the next poll.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(inotifyFd_);
    ::close(wakeFd_);
}

void Observation::run()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        if (!watching_ && ::inotify_add_watch(inotifyFd_, folder_.c_str(), IN_MOVED_TO | IN_ONLYDIR) >= 0)
            watching_ = true;
        // Without a watch the poll ends after the retry time, 1000 ms for 1.0, to try the folder
        // again; the lower bound of 1 keeps a zero from spinning the loop.
        int timeout = watching_ ? -1 : std::max(1, static_cast<int>(retrySeconds_ * 1000));
        pollfd items[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(items, 2, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        if (items[1].revents)
            return;
        if (ready <= 0 || !(items[0].revents & POLLIN))
            continue;
        ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
        for (ssize_t offset = 0; got > 0 && offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_IGNORED) {
                watching_ = false;  // the folder went away; look for it again
                continue;
            }
            if (event->len == 0)
                continue;
            // The kernel pads the name with null bytes up to `len`; the string ends at the first.
            std::string name(event->name);
            if (std::find(names_.begin(), names_.end(), name) != names_.end())
                handler_(name);
        }
    }
}

}  // namespace geminor::platform::SystemNotice
