#include "protocol/HelperEndpoints.h"

#include "platform/FileIO.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperToolProtocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace geminor::protocol {

HelperEndpoints HelperEndpoints::builtIn()
{
    return HelperEndpoints{defaultHelperSocketPath, platform::SystemNotice::defaultFolder()};
}

HelperEndpoints HelperEndpoints::of(const nlohmann::json& configuration)
{
    HelperEndpoints endpoints = builtIn();
    if (configuration.contains("socketPath"))
        endpoints.socketPath = configuredAbsolutePath(configuration["socketPath"], "socketPath");
    if (configuration.contains("noticeFolder"))
        endpoints.noticeFolder = configuredAbsolutePath(configuration["noticeFolder"], "noticeFolder");
    return endpoints;
}

std::optional<std::string> readConfigurationFile(const std::filesystem::path& file, uid_t owner)
{
    platform::FileDescriptor opened = platform::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    }
    auto status = platform::status(opened.get());
    if (!status || !S_ISREG(status->st_mode))
        throw std::runtime_error(file.native() + ": not a regular file");
    if (status->st_uid != owner || (status->st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(file.native() + ": must belong to " +
                                 (owner == 0 ? std::string("root") : "user " + std::to_string(owner)) +
                                 " and be writable by nobody else");
    // A configuration is a few lines; anything far larger is no configuration.
    std::optional<std::string> text = platform::readWhole(opened.get(), 1 << 20);
    if (!text)
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    return text;
}

std::filesystem::path configuredAbsolutePath(const nlohmann::json& value, const char* key)
{
    if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().front() != '/')
        throw std::runtime_error(std::string("\"") + key + "\" must be an absolute path");
    return value.get<std::string>();
}

}  // namespace geminor::protocol
