#include "support/TestEnvironment.h"

// Built into the test binaries made with geminor_test(... TEMPORARY_HOME).
// GoogleTest owns the environment and never deletes it.
static auto* const temporaryHome = new geminor::testing::TemporaryHomeForAllTests;
[[maybe_unused]] static auto* const registered = ::testing::AddGlobalTestEnvironment(temporaryHome);

namespace {
// Made after the home, so destroyed after every shared instance made since:
// nothing writes into the home once it is gone.
struct RemovedAtExit {
    ~RemovedAtExit() { temporaryHome->removeFromProcessThatMadeIt(); }
} removedAtExit;
}  // namespace
