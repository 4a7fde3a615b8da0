/*
 * Reads, writes and copies extended attributes through the Linux xattr calls, by path or by open
 * descriptor. Reads of names and values share one helper that asks for the size, reads, and starts
 * over when the data outgrew the buffer. Name lists are then cut down to the user namespace, and
 * copyAll() builds on that to carry attributes from one descriptor to another.
 */
#include "platform/ExtendedAttributes.h"

#include <cerrno>
#include <sys/xattr.h>

namespace geminor::platform::ExtendedAttributes {

namespace {

// Runs a size-query-then-read pair of xattr calls until the read fits.
// `call(buffer, size)` is listxattr/getxattr in one of its forms.
template <class Call>
std::optional<std::vector<char>> readSized(Call call, int* error)
{
    // Bounded, so that an attribute that keeps growing cannot hold the caller here; after eight
    // misses the answer is ERANGE.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size;
        do {
            size = call(nullptr, 0);
        } while (size < 0 && errno == EINTR);
        if (size < 0) {
            if (error)
                *error = errno;
            return std::nullopt;
        }
        std::vector<char> buffer(static_cast<std::size_t>(size));
        // A read with size 0 would be another size query, so an empty list or value is returned
        // here. It is a success, distinct from nullopt.
        if (size == 0)
            return buffer;
        ssize_t got;
        do {
            got = call(buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got >= 0) {
            // The data may have shrunk since the size query; only the bytes read count.
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        if (errno != ERANGE) {
            if (error)
                *error = errno;
            return std::nullopt;
        }
        // It grew between the two calls: ask again.
    }
    if (error)
        *error = ERANGE;
    return std::nullopt;
}

std::vector<std::string> splitNames(const std::vector<char>& list)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    // Runs one step past the end so that a last name without a terminator is kept too. For
    // "user.a\0system.b\0" the first name ends at 6 and is kept, the second runs from 7 to 15 and
    // is dropped, and at 16 nothing is left.
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == '\0') {
            if (i > start) {
                std::string name(list.data() + start, i - start);
                if (isUserName(name))
                    result.push_back(std::move(name));
            }
            start = i + 1;
        }
    }
    return result;
}

std::vector<std::uint8_t> toBytes(const std::vector<char>& chars)
{
    return std::vector<std::uint8_t>(chars.begin(), chars.end());
}

}  // namespace

bool isUserName(const std::string& name) { return name.rfind("user.", 0) == 0; }

std::vector<std::string> names(const std::string& path, int* error)
{
    auto list = readSized([&](char* buffer, std::size_t size) { return ::listxattr(path.c_str(), buffer, size); }, error);
    return list ? splitNames(*list) : std::vector<std::string>{};
}

std::vector<std::string> names(int fd, int* error)
{
    auto list = readSized([&](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); }, error);
    return list ? splitNames(*list) : std::vector<std::string>{};
}

std::optional<std::vector<std::uint8_t>> value(const std::string& path, const std::string& name, int* error)
{
    auto bytes = readSized(
        [&](char* buffer, std::size_t size) { return ::getxattr(path.c_str(), name.c_str(), buffer, size); }, error);
    if (!bytes)
        return std::nullopt;
    return toBytes(*bytes);
}

std::optional<std::vector<std::uint8_t>> value(int fd, const std::string& name, int* error)
{
    auto bytes =
        readSized([&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name.c_str(), buffer, size); }, error);
    if (!bytes)
        return std::nullopt;
    return toBytes(*bytes);
}

int set(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    int result;
    do {
        // Flags of 0 let the call create the attribute or replace an existing one.
        result = ::setxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size(), 0);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int set(int fd, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    int result;
    do {
        result = ::fsetxattr(fd, name.c_str(), bytes.data(), bytes.size(), 0);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int copyAll(int fromFd, int toFd)
{
    // Must start at 0: names() writes it only on failure, and its empty list alone does not tell a
    // failure from a file without attributes.
    int error = 0;
    auto list = names(fromFd, &error);
    // A source without attribute support has nothing to copy, so ENOTSUP here leads to an empty
    // loop and a result of 0.
    if (error != 0 && error != ENOTSUP)
        return error;
    for (const auto& name : list) {
        auto bytes = value(fromFd, name, &error);
        if (!bytes) {
            if (error == ENODATA)  // removed meanwhile
                continue;
            return error;
        }
        int result;
        do {
            result = ::fsetxattr(toFd, name.c_str(), bytes->data(), bytes->size(), 0);
        } while (result < 0 && errno == EINTR);
        // Stops at the first failure; attributes written before it stay on the destination.
        if (result != 0)
            return errno;
    }
    return 0;
}

}  // namespace geminor::platform::ExtendedAttributes
