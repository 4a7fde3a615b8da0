#pragma once

#include <memory>

#include "platform/DaemonService.h"

namespace geminor {

// The privileged helper's daemon as this installation has it: the helper
// program beside the application's own program, listening on the helper's
// standard socket.
platform::DaemonService::Configuration helperDaemonConfiguration();

// The registration of that daemon (systemd units when systemd runs, otherwise
// a registration record), made once on first use and never destroyed.
std::shared_ptr<platform::DaemonService> sharedHelperDaemon();

// Starts the registered helper when nothing else starts it on demand; true
// when a start is under way (see DaemonService::startOnDemand).
bool startRegisteredHelper();

}  // namespace geminor
