#include "foundation/FileServices.h"

#include "foundation/FileServices+Internal.h"
#include "foundation/FileServices+Stoppable.h"
#include "platform/FileIO.h"
#include "platform/Digest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor {

namespace {

using platform::readRange;
using platform::Digest;

constexpr std::uint64_t kWindow = 65536;        // head/tail window, largest sample
// Chunk of the full hashes. Each hashing thread keeps one, so the chunk is
// paid for once per thread; reads of 256 KiB from the page cache cost no
// more per byte than larger ones, and the chunk stays in the processor's
// cache between the read and the digest.
constexpr std::size_t kFullReadSize = 256 * 1024;

std::array<std::uint8_t, 8> sizeSuffix(std::uint64_t size)
{
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
}

std::optional<platform::DigestValue> finishWithSuffix(Digest& digest, std::uint64_t size)
{
    auto suffix = sizeSuffix(size);
    digest.update(suffix.data(), suffix.size());
    return platform::DigestValue::fromBytes(digest.finish());
}

// A 64 KiB buffer per thread for the head, tail and sampled reads.
std::uint8_t* windowBuffer()
{
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kWindow]);
    return buffer.get();
}

// One chunk per thread, reused by every full hash on that thread.
std::uint8_t* fullReadBuffer()
{
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFullReadSize]);
    return buffer.get();
}

// The regular file at `path` (links followed) opened for reading, with its
// size at opening time. stat comes first: opening a fifo would wait for a
// writer and opening a device can act on it. The descriptor is checked again
// in case the path was replaced in between.
std::optional<FileServices::ReadHandle> openRegularFile(const std::string& path, std::uint64_t* size)
{
    auto before = platform::status(path);
    if (!before || !S_ISREG(before->st_mode))
        return std::nullopt;
    FileServices::ReadHandle handle = platform::openFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!handle.valid())
        return std::nullopt;
    auto opened = platform::status(handle.get());
    if (!opened || !S_ISREG(opened->st_mode))
        return std::nullopt;
    if (size)
        *size = static_cast<std::uint64_t>(opened->st_size);
    return handle;
}

// MD5 of min(size, 64 KiB) bytes from `offset`, then the size suffix.
std::optional<platform::DigestValue> windowHash(const std::string& path, std::uint64_t size, bool fromEnd)
{
    if (size == 0)
        return std::nullopt;
    auto handle = openRegularFile(path, nullptr);
    if (!handle)
        return std::nullopt;
    const std::uint64_t length = std::min(size, kWindow);
    const std::uint64_t offset = fromEnd ? size - length : 0;
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;  // no file can be read there
    std::uint8_t* buffer = windowBuffer();
    ssize_t n = readRange(handle->get(), buffer, static_cast<std::size_t>(length), offset);
    if (n <= 0)
        return std::nullopt;
    Digest digest(Digest::Algorithm::md5);
    digest.update(buffer, static_cast<std::size_t>(n));
    return finishWithSuffix(digest, size);
}

std::optional<platform::DigestValue> fullHash(int fd, Digest::Algorithm algorithm,
                                              const FileServices::CancellationTest& isCancelled)
{
    auto status = platform::status(fd);
    if (!status || !S_ISREG(status->st_mode))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status->st_size);
    // Larger read-ahead for files of several chunks; a file read in one chunk
    // gains nothing from it (most files a scan hashes whole are small).
    if (size > kFullReadSize)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Digest digest(algorithm);
    std::uint8_t* buffer = fullReadBuffer();
    for (;;) {
        if (isCancelled && isCancelled())
            return std::nullopt;
        ssize_t n = platform::readSome(fd, buffer, kFullReadSize);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        digest.update(buffer, static_cast<std::size_t>(n));
    }
    return platform::DigestValue::fromBytes(digest.finish());
}

}  // namespace

std::optional<FileServices::ReadHandle> FileServices::openRegularFileForReading(const std::string& path)
{
    return openRegularFile(path, nullptr);
}

std::optional<platform::DigestValue> FileServices::generateContentHash(const std::string& path, std::uint64_t fileSize,
                                                             std::int64_t sampleCount)
{
    if (sampleCount <= 0)
        return std::nullopt;
    auto handle = openRegularFile(path, nullptr);
    if (!handle)
        return std::nullopt;
    return generateContentHash(handle->get(), fileSize, sampleCount);
}

std::optional<platform::DigestValue> FileServices::generateContentHash(int fd, std::uint64_t fileSize, std::int64_t sampleCount)
{
    return fileservices::generateContentHash(fd, fileSize, sampleCount, nullptr);
}

std::optional<platform::DigestValue> fileservices::generateContentHash(int fd, std::uint64_t fileSize,
                                                                       std::int64_t sampleCount,
                                                                       const FileServices::CancellationTest& isCancelled)
{
    if (sampleCount <= 0)
        return std::nullopt;
    const std::uint64_t sampleLength = fileSize < 20 ? 1 : std::min(fileSize / 20, kWindow);
    std::uint8_t* buffer = windowBuffer();
    Digest digest(Digest::Algorithm::md5);
    const double size = static_cast<double>(fileSize);
    for (std::int64_t i = 0; i < sampleCount; ++i) {
        if (isCancelled && isCancelled())
            return std::nullopt;
        // The middle of the i-th of n equal slices of 10 %..90 % of the file,
        // computed step by step in double precision: stored hashes depend on
        // these exact offsets.
        double t = static_cast<double>(i) + 0.5;
        t = t * 0.8;
        t = t / static_cast<double>(sampleCount);
        t = t + 0.1;
        t = t * size;
        const auto offset = static_cast<std::uint64_t>(t);
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        ssize_t n = readRange(fd, buffer, static_cast<std::size_t>(sampleLength), offset);
        if (n <= 0) {
            if (fileSize != 0)
                return std::nullopt;
            continue;
        }
        digest.update(buffer, static_cast<std::size_t>(n));
    }
    return finishWithSuffix(digest, fileSize);
}

std::optional<platform::DigestValue> FileServices::calculateFullMD5(const std::string& path)
{
    auto handle = openRegularFile(path, nullptr);
    return handle ? fullHash(handle->get(), Digest::Algorithm::md5, nullptr) : std::nullopt;
}

std::optional<platform::DigestValue> FileServices::calculateFullSHA256(const std::string& path)
{
    auto handle = openRegularFile(path, nullptr);
    return handle ? fullHash(handle->get(), Digest::Algorithm::sha256, nullptr) : std::nullopt;
}

std::optional<platform::DigestValue> FileServices::calculateFullMD5(int fd) { return fullHash(fd, Digest::Algorithm::md5, nullptr); }

std::optional<platform::DigestValue> FileServices::calculateFullSHA256(int fd)
{
    return fullHash(fd, Digest::Algorithm::sha256, nullptr);
}

std::optional<platform::DigestValue> fileservices::calculateFullMD5(int fd, const FileServices::CancellationTest& isCancelled)
{
    return fullHash(fd, Digest::Algorithm::md5, isCancelled);
}

std::optional<platform::DigestValue> fileservices::calculateFullSHA256(int fd,
                                                                       const FileServices::CancellationTest& isCancelled)
{
    return fullHash(fd, Digest::Algorithm::sha256, isCancelled);
}

std::optional<platform::DigestValue> headHashMD5(const std::string& path, std::uint64_t fileSize)
{
    return windowHash(path, fileSize, false);
}

std::optional<platform::DigestValue> tailHashMD5(const std::string& path, std::uint64_t fileSize)
{
    return windowHash(path, fileSize, true);
}

}  // namespace geminor
