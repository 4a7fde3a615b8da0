/*
 * Turns the helper's JSON file into a HelperConfiguration, or throws std::runtime_error with the
 * file's path and, for a bad setting, its key. HelperConfiguration::load gets the text, has it
 * parsed into a JSON object, then checks one setting after another before storing it. Optional
 * settings that the file omits keep the struct's initial values or get a default worked out here.
 * The refusal phrases come from one table, shared by the syntax step and the range checks, so a
 * limit changed in a check must be changed there too.
 */
#include "helper/HelperConfiguration.h"

#include "helper/HelperAuthorisation.h"
#include "protocol/HelperEndpoints.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace geminor::helper {

namespace {

// What each setting takes, as a refusal says it.
const std::map<std::string, std::string>& acceptedValues()
{
    static const std::map<std::string, std::string> accepted = {
        {"socketPath", "must be an absolute path"},
        {"noticeFolder", "must be an absolute path"},
        {"defaultsFile", "must be an absolute path"},
        {"allowedExecutables", "must be a list of paths"},
        {"allowedGroups", "must be a list of group names"},
        {"maximumConnections", "must be a number from 1 to 4096"},
        {"maximumConnectionsPerUser", "must be a number from 1 to maximumConnections"},
        {"requestTimeoutSeconds", "must be a number of seconds up to 3600"},
        {"workTimeoutSeconds", "must be a number of seconds up to 3600"},
        // Below a second, every reply larger than the socket holds would be
        // dropped before a busy client could take it.
        {"replyTimeoutSeconds", "must be a number of seconds from 1 to 3600"},
        {"replyMemoryMiB", "must be a number from 1 to 65536"},
        {"userHomes", "must map user ids to folders"},
    };
    return accepted;
}

// The key must be in the table: at() throws std::out_of_range for any other, which would replace
// the intended message.
[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& key)
{
    throw std::runtime_error(file.native() + ": \"" + key + "\" " + acceptedValues().at(key));
}

// The text as a JSON object; a text that does not read as one is refused,
// naming the setting whose value it could not read where there is one.
nlohmann::json parsed(const std::filesystem::path& file, const std::string& text)
{
    // With exceptions turned off, broken text gives a discarded value instead of a throw. That
    // value is no object either, so the test of is_discarded below separates it from valid JSON of
    // another kind, such as a list.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object())
        return json;
    if (!json.is_discarded())
        throw std::runtime_error(file.native() + ": not a JSON object");
    auto key = protocol::configurationKeyAtFault(text);
    if (!key)
        throw std::runtime_error(file.native() + ": not a JSON object");
    // Keys outside the table must not reach refuse, so they get the general message.
    if (acceptedValues().count(*key) != 0)
        refuse(file, *key);
    throw std::runtime_error(file.native() + ": \"" + *key + "\" holds a value that is not valid JSON");
}

}  // namespace

HelperConfiguration HelperConfiguration::load(const std::filesystem::path& file)
{
    // The effective uid is the owner the file must have.
    std::optional<std::string> text = protocol::readConfigurationFile(file, ::geteuid());
    if (!text)
        throw std::runtime_error(file.native() + ": " + std::strerror(ENOENT));
    nlohmann::json json = parsed(file, *text);

    HelperConfiguration configuration;
    // The application reads these two from the same file.
    auto endpoints = protocol::HelperEndpoints::of(json);
    // The struct gives these two paths no initial value, so they are assigned whether or not the
    // file names them.
    configuration.socketPath = endpoints.socketPath;
    configuration.noticeFolder = endpoints.noticeFolder;
    if (json.contains("defaultsFile"))
        configuration.defaultsFile = protocol::configuredAbsolutePath(json["defaultsFile"], "defaultsFile");

    // A missing key yields null, which is no array, so this required setting is refused when
    // absent just as when it has the wrong type. An empty list passes.
    const auto& allowed = json.value("allowedExecutables", nlohmann::json());
    if (!allowed.is_array())
        refuse(file, "allowedExecutables");
    for (const auto& path : allowed)
        configuration.allowedExecutables.push_back(protocol::configuredAbsolutePath(path, "allowedExecutables"));

    configuration.allowedGroups = HelperAuthorisation::defaultGroups();
    if (json.contains("allowedGroups")) {
        const auto& groups = json["allowedGroups"];
        if (!groups.is_array())
            refuse(file, "allowedGroups");
        // A given list replaces the default groups instead of adding to them; an empty one leaves
        // only root served.
        configuration.allowedGroups.clear();
        for (const auto& group : groups) {
            if (!group.is_string() || group.get<std::string>().empty())
                refuse(file, "allowedGroups");
            configuration.allowedGroups.push_back(group.get<std::string>());
        }
    }
    if (json.contains("maximumConnections")) {
        const auto& value = json["maximumConnections"];
        // The type test comes first and turns away negative numbers and fractions, so the
        // comparisons work on an exact unsigned value.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 4096)
            refuse(file, "maximumConnections");
        configuration.maximumConnections = value.get<std::size_t>();
    }
    // Must come after maximumConnections is final. 32 connections give 8 per user; 2 would give 0
    // by integer division, which max raises to 1.
    configuration.maximumConnectionsPerUser = std::max<std::size_t>(1, configuration.maximumConnections / 4);
    if (json.contains("maximumConnectionsPerUser")) {
        const auto& value = json["maximumConnectionsPerUser"];
        // The upper bound is the total settled above: with maximumConnections at 16, 17 is
        // refused.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 ||
            value.get<std::uint64_t>() > configuration.maximumConnections)
            refuse(file, "maximumConnectionsPerUser");
        configuration.maximumConnectionsPerUser = value.get<std::size_t>();
    }
    if (json.contains("requestTimeoutSeconds")) {
        const auto& value = json["requestTimeoutSeconds"];
        // Fractions are allowed here: 0.5 and 3600 pass, 0 does not.
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600)
            refuse(file, "requestTimeoutSeconds");
        configuration.requestTimeoutSeconds = value.get<double>();
    }
    if (json.contains("workTimeoutSeconds")) {
        const auto& value = json["workTimeoutSeconds"];
        if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 3600)
            refuse(file, "workTimeoutSeconds");
        configuration.workTimeoutSeconds = value.get<double>();
    }
    if (json.contains("replyTimeoutSeconds")) {
        const auto& value = json["replyTimeoutSeconds"];
        if (!value.is_number() || value.get<double>() < 1 || value.get<double>() > 3600)
            refuse(file, "replyTimeoutSeconds");
        configuration.replyTimeoutSeconds = value.get<double>();
    }

    if (json.contains("replyMemoryMiB")) {
        const auto& value = json["replyMemoryMiB"];
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 65536)
            refuse(file, "replyMemoryMiB");
        configuration.replyMemoryMiB = value.get<std::size_t>();
    }

    // The fallback is an empty object, so leaving the setting out is accepted, unlike
    // allowedExecutables.
    const auto& homes = json.value("userHomes", nlohmann::json::object());
    if (!homes.is_object())
        refuse(file, "userHomes");
    for (const auto& [uid, home] : homes.items()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(uid.c_str(), &end, 10);
        // The whole key must be used up: for "10a" end stops at the "a". An empty key needs its
        // own test, since end then already points at the terminator.
        if (uid.empty() || *end != '\0')
            throw std::runtime_error(file.native() + ": \"userHomes\" keys must be user ids");
        configuration.userHomes[static_cast<uid_t>(number)] = protocol::configuredAbsolutePath(home, "userHomes").native();
    }
    return configuration;
}

}  // namespace geminor::helper
