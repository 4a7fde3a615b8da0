#include "foundation/HelperDaemon.h"

#include "foundation/LogManager.h"
#include "platform/UserDefaults.h"
#include "protocol/HelperToolProtocol.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>

namespace geminor {

protocol::HelperEndpoints helperEndpoints(const std::filesystem::path& file)
{
    try {
        // Only root's word counts: anyone else could lead the application
        // to a socket of their own and have it send them its requests.
        auto text = protocol::readConfigurationFile(file, 0);
        if (!text)
            return protocol::HelperEndpoints::builtIn();
        nlohmann::json configuration = nlohmann::json::parse(*text, nullptr, false);
        if (!configuration.is_object())
            throw std::runtime_error(file.native() + ": not a JSON object");
        try {
            return protocol::HelperEndpoints::of(configuration);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(file.native() + ": " + error.what());
        }
    } catch (const std::exception& error) {
        LogManager::warning(std::string("Ignoring the helper's configuration: ") + error.what());
        return protocol::HelperEndpoints::builtIn();
    }
}

const protocol::HelperEndpoints& installedHelperEndpoints()
{
    static const auto* endpoints = new protocol::HelperEndpoints(helperEndpoints());
    return *endpoints;
}

platform::DaemonService::Configuration helperDaemonConfiguration()
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path programs = fs::read_symlink("/proc/self/exe", error).parent_path();
    // Only an installed helper counts: the one the installation put beside
    // the application. A build tree keeps its helper in a folder of its own,
    // which a registration must never name (root would run it from there).
    fs::path program = programs / protocol::helperServiceName;

    platform::DaemonService::Configuration configuration;
    configuration.label = protocol::helperServiceName;
    configuration.program = program.string();
    configuration.socketPath = installedHelperEndpoints().socketPath;
    configuration.unitSourceFolder = programs.string();
    return configuration;
}

std::shared_ptr<platform::DaemonService> sharedHelperDaemon()
{
    static auto* service = new std::shared_ptr<platform::DaemonService>(
        platform::DaemonService::make(helperDaemonConfiguration()));
    return *service;
}

namespace {

constexpr const char* kRegistrationDeclinedKey = "helperRegistrationDeclined";

}  // namespace

bool helperRegistrationDeclined(const platform::UserDefaults& defaults)
{
    return defaults.boolean(kRegistrationDeclinedKey).value_or(false);
}

void rememberHelperRegistration(platform::UserDefaults& defaults, const platform::DaemonResult& result)
{
    if (result.declined)
        defaults.set(kRegistrationDeclinedKey, true);
    else if (result.succeeded && defaults.boolean(kRegistrationDeclinedKey))
        defaults.remove(kRegistrationDeclinedKey);
}

bool startRegisteredHelper() { return sharedHelperDaemon()->startOnDemand(); }

}  // namespace geminor
