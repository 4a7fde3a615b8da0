#pragma once

#include "scan/engine/SourceManager.h"

namespace geminor {

// Puts the NAS agents behind a scan's services: listing through an agent and
// hashing through an agent. The first call also does libcurl's global set-up,
// which must happen before any request; later calls only fill `services`.
void installNASHelper(SourceManager::ScanServices& services);

}  // namespace geminor
