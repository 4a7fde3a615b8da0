#pragma once

#include <memory>

#include "platform/DaemonService.h"
#include "protocol/HelperEndpoints.h"

namespace geminor::platform {
class UserDefaults;
}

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

// The user's last answer to a request for administrator rights to enable the
// helper, kept in `defaults` across sessions: after a refusal the start asks
// no more, and only Settings ▸ Advanced asks again.
bool helperRegistrationDeclined(const platform::UserDefaults& defaults);
// A refusal sets the mark; a registration that succeeded clears it.
void rememberHelperRegistration(platform::UserDefaults& defaults, const platform::DaemonResult& result);

// Starts the registered helper when nothing else starts it on demand; true
// when a start is under way (see DaemonService::startOnDemand).
bool startRegisteredHelper();

}  // namespace geminor
