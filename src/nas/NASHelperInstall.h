#pragma once

namespace geminor {

// Puts the NAS agents behind the scan: listing through an agent and hashing
// through an agent, and libcurl's global set-up. Called once at start-up,
// before any scan; calling it again changes nothing.
void installNASHelper();

}  // namespace geminor
