#include "support/TestEnvironment.h"

// Built into the test binaries made with geminor_test(... TEMPORARY_HOME).
[[maybe_unused]] static auto* const temporaryHome =
    ::testing::AddGlobalTestEnvironment(new geminor::testing::TemporaryHomeForAllTests);
