#pragma once

#include <memory>

#include "platform/DaemonService.h"
#include "protocol/HelperEndpoints.h"

namespace geminor {

// Where this application meets the helper: the socket and notice folder that
// the helper's configuration `file` names, the built-in ones when there is no
// such file. A file the helper would not start from either (not root's,
// writable by others, not a JSON object, a place that is no absolute path) is
// passed over with a WARNING line. Reads the file; any thread.
protocol::HelperEndpoints helperEndpoints(const std::filesystem::path& file = protocol::helperConfigurationPath);

// Those of the installed helper, read on first use.
const protocol::HelperEndpoints& installedHelperEndpoints();

// The privileged helper's daemon as this installation has it: the helper
// program beside the application's own program, listening on the socket of
// installedHelperEndpoints().
platform::DaemonService::Configuration helperDaemonConfiguration();

// The registration of that daemon (systemd units when systemd runs, otherwise
// a registration record), made once on first use and never destroyed.
std::shared_ptr<platform::DaemonService> sharedHelperDaemon();

// Starts the registered helper when nothing else starts it on demand; true
// when a start is under way (see DaemonService::startOnDemand).
bool startRegisteredHelper();

}  // namespace geminor
