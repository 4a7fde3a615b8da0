#include "helper/HelperConfiguration.h"

#include "helper/HelperAuthorisation.h"
#include "platform/FileIO.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperToolProtocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace geminor::helper {

namespace {

std::string readOwnedFile(const std::filesystem::path& file)
{
    platform::FileDescriptor opened = platform::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.valid())
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    auto status = platform::status(opened.get());
    if (!status || !S_ISREG(status->st_mode))
        throw std::runtime_error(file.native() + ": not a regular file");
    if (status->st_uid != ::geteuid() || (status->st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(file.native() + ": must belong to the helper's user and be writable by nobody else");
    // A configuration is a few lines; anything far larger is no configuration.
    std::optional<std::string> text = platform::readWhole(opened.get(), 1 << 20);
    if (!text)
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    return *text;
}

std::filesystem::path absolutePath(const nlohmann::json& value, const char* key)
{
    if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().front() != '/')
        throw std::runtime_error(std::string("\"") + key + "\" must be an absolute path");
    return value.get<std::string>();
}

}  // namespace

HelperConfiguration HelperConfiguration::load(const std::filesystem::path& file)
{
    nlohmann::json json = nlohmann::json::parse(readOwnedFile(file), nullptr, false);
    if (!json.is_object())
        throw std::runtime_error(file.native() + ": not a JSON object");

    HelperConfiguration configuration;
    configuration.socketPath = protocol::defaultHelperSocketPath;
    configuration.noticeFolder = platform::SystemNotice::defaultFolder();
    if (json.contains("socketPath"))
        configuration.socketPath = absolutePath(json["socketPath"], "socketPath");
    if (json.contains("defaultsFile"))
        configuration.defaultsFile = absolutePath(json["defaultsFile"], "defaultsFile");
    if (json.contains("noticeFolder"))
        configuration.noticeFolder = absolutePath(json["noticeFolder"], "noticeFolder");

    const auto& allowed = json.value("allowedExecutables", nlohmann::json());
    if (!allowed.is_array())
        throw std::runtime_error(file.native() + ": \"allowedExecutables\" must be a list of paths");
    for (const auto& path : allowed)
        configuration.allowedExecutables.push_back(absolutePath(path, "allowedExecutables"));

    configuration.allowedGroups = HelperAuthorisation::defaultGroups();
    if (json.contains("allowedGroups")) {
        const auto& groups = json["allowedGroups"];
        if (!groups.is_array())
            throw std::runtime_error(file.native() + ": \"allowedGroups\" must be a list of group names");
        configuration.allowedGroups.clear();
        for (const auto& group : groups) {
            if (!group.is_string() || group.get<std::string>().empty())
                throw std::runtime_error(file.native() + ": \"allowedGroups\" must be a list of group names");
            configuration.allowedGroups.push_back(group.get<std::string>());
        }
    }
    if (json.contains("maximumConnections")) {
        const auto& value = json["maximumConnections"];
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 4096)
            throw std::runtime_error(file.native() + ": \"maximumConnections\" must be a number from 1 to 4096");
        configuration.maximumConnections = value.get<std::size_t>();
    }
    if (json.contains("requestTimeoutSeconds")) {
        const auto& value = json["requestTimeoutSeconds"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600)
            throw std::runtime_error(file.native() +
                                     ": \"requestTimeoutSeconds\" must be a number of seconds up to 3600");
        configuration.requestTimeoutSeconds = value.get<double>();
    }

    const auto& homes = json.value("userHomes", nlohmann::json::object());
    if (!homes.is_object())
        throw std::runtime_error(file.native() + ": \"userHomes\" must map user ids to folders");
    for (const auto& [uid, home] : homes.items()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(uid.c_str(), &end, 10);
        if (uid.empty() || *end != '\0')
            throw std::runtime_error(file.native() + ": \"userHomes\" keys must be user ids");
        configuration.userHomes[static_cast<uid_t>(number)] = absolutePath(home, "userHomes").native();
    }
    return configuration;
}

}  // namespace geminor::helper
