#include "foundation/HelperDaemon.h"

#include "protocol/HelperToolProtocol.h"

#include <filesystem>

namespace geminor {

platform::DaemonService::Configuration helperDaemonConfiguration()
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path programs = fs::read_symlink("/proc/self/exe", error).parent_path();
    fs::path program = programs / protocol::helperServiceName;
    // In the build tree the helper is built in a folder of its own.
    fs::path built = programs.parent_path() / "helper" / protocol::helperServiceName;
    if (!fs::exists(program, error) && fs::exists(built, error))
        program = built;

    platform::DaemonService::Configuration configuration;
    configuration.label = protocol::helperServiceName;
    configuration.program = program.string();
    configuration.socketPath = protocol::defaultHelperSocketPath;
    configuration.unitSourceFolder = programs.string();
    return configuration;
}

std::shared_ptr<platform::DaemonService> sharedHelperDaemon()
{
    static auto* service = new std::shared_ptr<platform::DaemonService>(
        platform::DaemonService::make(helperDaemonConfiguration()));
    return *service;
}

bool startRegisteredHelper() { return sharedHelperDaemon()->startOnDemand(); }

}  // namespace geminor
