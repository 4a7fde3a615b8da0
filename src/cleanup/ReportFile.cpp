#include "cleanup/ReportFile.h"

#include "platform/FileManager.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace geminor {

ReportFile::ReportFile(std::filesystem::path destination, Placement placement) : destination_(std::move(destination))
{
    if (placement == Placement::inPlace) {
        fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            fail(errno);
        return;
    }
    // The name starts with a dot so that a file manager showing the folder
    // meanwhile does not offer the half-written file.
    std::string pattern = (destination_.parent_path() / ("." + destination_.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
        fail(errno);
    temporary_ = pattern;
    // A replaced file keeps its permissions; a new one gets the usual ones
    // rather than mkstemp's owner-only mode.
    struct stat existing {};
    const mode_t mode = ::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? existing.st_mode & 07777
                            : 0644;
    if (::fchmod(fd_, mode) != 0)
        fail(errno);
}

ReportFile::~ReportFile()
{
    closeQuietly();
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

void ReportFile::write(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void ReportFile::commit()
{
    if (temporary_.empty()) {
        // Closing ignores its own error, as an in-place write promises no more
        // than what the writes reported.
        closeQuietly();
        return;
    }
    if (::fsync(fd_) != 0)
        fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        fail(errno);
    if (const auto renamed = platform::FileManager::renameItem(temporary_, destination_); !renamed)
        fail(renamed.code);
    temporary_.clear();
}

void ReportFile::fail(int code)
{
    closeQuietly();
    throw std::system_error(code, std::generic_category(), destination_.string());
}

void ReportFile::closeQuietly()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void writeFileReplacing(const std::filesystem::path& destination, std::string_view bytes)
{
    ReportFile file(destination, ReportFile::Placement::replaceOnCommit);
    file.write(bytes);
    file.commit();
}

}  // namespace geminor
