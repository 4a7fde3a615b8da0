#include "cleanup/ReportFile.h"

#include "platform/FileManager.h"
#include "platform/Random.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace geminor {

namespace {

// A clash of four random bytes is rare; this many in a row means the folder
// refuses every name for another reason.
constexpr int maximumNameAttempts = 100;

}  // namespace

ReportFile::ReportFile(std::filesystem::path destination, Placement placement) : destination_(std::move(destination))
{
    if (placement == Placement::inPlace) {
        fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            fail(errno);
        return;
    }
    // A new file gets what any program's new file gets in that folder: 0666
    // less the umask (or the folder's default ACL). A replaced file keeps its
    // permissions; the temporary one starts with no more than those, so that
    // nobody the old file kept out can open it while it is being written.
    struct stat existing {};
    const bool replacing = ::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    const mode_t created = replacing ? existing.st_mode & 0666 : 0666;
    // The name starts with a dot so that a file manager showing the folder
    // meanwhile does not offer the half-written file.
    const std::string prefix = (destination_.parent_path() / ("." + destination_.filename().string() + ".")).string();
    for (int attempt = 0; fd_ < 0; ++attempt) {
        const std::string name = prefix + platform::randomHexText(4);
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created);
        if (fd_ >= 0)
            temporary_ = name;
        else if (errno != EEXIST || attempt == maximumNameAttempts)
            fail(errno);
    }
    if (replacing && ::fchmod(fd_, existing.st_mode & 07777) != 0)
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
