#include "helper/HelperConfiguration.h"

#include "helper/HelperAuthorisation.h"
#include "protocol/HelperEndpoints.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace geminor::helper {

HelperConfiguration HelperConfiguration::load(const std::filesystem::path& file)
{
    std::optional<std::string> text = protocol::readConfigurationFile(file, ::geteuid());
    if (!text)
        throw std::runtime_error(file.native() + ": " + std::strerror(ENOENT));
    nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        throw std::runtime_error(file.native() + ": not a JSON object");

    HelperConfiguration configuration;
    // The application reads these two from the same file.
    auto endpoints = protocol::HelperEndpoints::of(json);
    configuration.socketPath = endpoints.socketPath;
    configuration.noticeFolder = endpoints.noticeFolder;
    if (json.contains("defaultsFile"))
        configuration.defaultsFile = protocol::configuredAbsolutePath(json["defaultsFile"], "defaultsFile");

    const auto& allowed = json.value("allowedExecutables", nlohmann::json());
    if (!allowed.is_array())
        throw std::runtime_error(file.native() + ": \"allowedExecutables\" must be a list of paths");
    for (const auto& path : allowed)
        configuration.allowedExecutables.push_back(protocol::configuredAbsolutePath(path, "allowedExecutables"));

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
    configuration.maximumConnectionsPerUser = std::max<std::size_t>(1, configuration.maximumConnections / 4);
    if (json.contains("maximumConnectionsPerUser")) {
        const auto& value = json["maximumConnectionsPerUser"];
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 ||
            value.get<std::uint64_t>() > configuration.maximumConnections)
            throw std::runtime_error(file.native() +
                                     ": \"maximumConnectionsPerUser\" must be a number from 1 to maximumConnections");
        configuration.maximumConnectionsPerUser = value.get<std::size_t>();
    }
    if (json.contains("requestTimeoutSeconds")) {
        const auto& value = json["requestTimeoutSeconds"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600)
            throw std::runtime_error(file.native() +
                                     ": \"requestTimeoutSeconds\" must be a number of seconds up to 3600");
        configuration.requestTimeoutSeconds = value.get<double>();
    }
    if (json.contains("workTimeoutSeconds")) {
        const auto& value = json["workTimeoutSeconds"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600)
            throw std::runtime_error(file.native() + ": \"workTimeoutSeconds\" must be a number of seconds up to 3600");
        configuration.workTimeoutSeconds = value.get<double>();
    }
    if (json.contains("replyTimeoutSeconds")) {
        const auto& value = json["replyTimeoutSeconds"];
        // Below a second, every reply larger than the socket holds would be
        // dropped before a busy client could take it.
        if (!value.is_number() || value.get<double>() < 1 || value.get<double>() > 3600)
            throw std::runtime_error(file.native() +
                                     ": \"replyTimeoutSeconds\" must be a number of seconds from 1 to 3600");
        configuration.replyTimeoutSeconds = value.get<double>();
    }

    if (json.contains("replyMemoryMiB")) {
        const auto& value = json["replyMemoryMiB"];
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 65536)
            throw std::runtime_error(file.native() + ": \"replyMemoryMiB\" must be a number from 1 to 65536");
        configuration.replyMemoryMiB = value.get<std::size_t>();
    }

    const auto& homes = json.value("userHomes", nlohmann::json::object());
    if (!homes.is_object())
        throw std::runtime_error(file.native() + ": \"userHomes\" must map user ids to folders");
    for (const auto& [uid, home] : homes.items()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(uid.c_str(), &end, 10);
        if (uid.empty() || *end != '\0')
            throw std::runtime_error(file.native() + ": \"userHomes\" keys must be user ids");
        configuration.userHomes[static_cast<uid_t>(number)] = protocol::configuredAbsolutePath(home, "userHomes").native();
    }
    return configuration;
}

}  // namespace geminor::helper
