#pragma once

// Small helpers for tests that work on real files: a temporary folder, file
// contents, and running a program without a shell.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace geminor::testing {

// A path in a TempFolder: a std::filesystem::path that also joins with text
// through +, so a test builds file paths and the messages that name them alike.
class TempPath : public std::filesystem::path {
public:
    explicit TempPath(std::filesystem::path value) : std::filesystem::path(std::move(value)) {}

    friend std::string operator+(const TempPath& at, const std::string& text) { return at.string() + text; }
    friend std::string operator+(const std::string& text, const TempPath& at) { return text + at.string(); }
};

// A fresh folder under the system's temporary folder, removed with all its
// contents on destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "geminor-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // Folders a test made unreadable must become readable to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    TempPath operator/(const std::string& name) const { return TempPath(path_ / name); }
    // Creates a file of `size` bytes (and its folders); returns its path.
    std::string writeFile(const std::string& relative, std::size_t size) const
    {
        auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
        return file.string();
    }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& contents)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Whether anything, a dangling link included, is at `path`.
inline bool pathExists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The names in a folder, hidden ones included.
inline std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// What a symbolic link names; empty when the path is not one.
inline std::string linkContent(const std::string& path)
{
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

// Makes a character device like /dev/null (1, 3) at `path`, so tests can show
// that nothing replaces or removes a device without risking the real one.
// False when this system lets nobody make device nodes (no CAP_MKNOD).
inline bool makeNullDevice(const std::string& path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

// Whether `path` is still the device that makeNullDevice made.
inline bool isNullDevice(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == ::makedev(1, 3);
}

// The lines of a text, without their "\n".
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` over the file from `offset` on, in place (same inode), and
// puts its modification time back to the nanosecond, as a program that
// restores times would: only the status-change time tells. It first waits
// for the kernel's clock tick to pass the file's last change, so that a file
// made a moment ago gets another status-change time. False on failure.
inline bool rewriteKeepingTime(const std::string& path, std::size_t offset, const std::string& bytes)
{
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0)
        return false;
    auto notAfter = [](const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
    };
    for (timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && notAfter(now, before.st_ctim);) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                         static_cast<ssize_t>(bytes.size());
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    return written && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

namespace detail {

// Starts `arguments` (looked up in PATH, no shell) with its standard output
// on `outputFd` and, when `quiet`, its standard error on /dev/null; returns the
// child's pid or -1. The child is killed when the thread that started it ends.
inline pid_t spawn(const std::vector<std::string>& arguments, int outputFd, bool quiet)
{
    // Everything the child needs is made before the fork: in a test with
    // threads, the child may only make plain system calls.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child != 0)
        return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(outputFd, 1);
    if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// The exit status of a child, or -1 when it did not exit normally.
inline int waitForExit(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// Runs a program (looked up in PATH) with the given arguments, no shell;
// returns its exit status, or -1 when it could not run. Output is discarded
// unless `quiet` is false.
inline int runProgram(const std::vector<std::string>& arguments, bool quiet = true)
{
    int output = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : ::dup(1);
    pid_t child = detail::spawn(arguments, output, quiet);
    ::close(output);
    return child < 0 ? -1 : detail::waitForExit(child);
}

// A size in KiB from /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when missing.
inline std::int64_t processKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

struct ProgramOutput {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // what it wrote to stdout
};

// Everything `fd` gives until its end (or an error other than EINTR).
inline std::string readToEnd(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    return text;
}

// Runs a program (looked up in PATH) without a shell and collects its
// standard output; its standard error goes to the test's.
inline ProgramOutput captureProgram(const std::vector<std::string>& arguments)
{
    ProgramOutput result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    pid_t child = detail::spawn(arguments, pipeFds[1], false);
    ::close(pipeFds[1]);
    if (child > 0)
        result.output = readToEnd(pipeFds[0]);
    ::close(pipeFds[0]);
    if (child > 0)
        result.status = detail::waitForExit(child);
    return result;
}

}  // namespace geminor::testing
