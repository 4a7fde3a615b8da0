#pragma once

// A private connection to the session bus for geminor_platform_desktop. The
// shared GIO connection would end the process when the bus goes away.

#include <string>

using GDBusConnection = struct _GDBusConnection;

namespace geminor::platform {

// The new connection (the caller unrefs it), or nullptr with `error` set.
GDBusConnection* openSessionBus(std::string& error);

}  // namespace geminor::platform
