#include "support/TestEnvironment.h"

// Every test of this binary runs with HOME and the XDG folders in a temporary folder.
static auto* const temporaryHome = ::testing::AddGlobalTestEnvironment(new geminor::testing::TemporaryHome);
