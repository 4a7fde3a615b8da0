#pragma once

// A fixture with the real helper daemon started as root on a temporary
// socket, serving the group of `nobody`, who stands for an administrator in
// tests that run their code unprivileged (runUnprivileged). Skipped unless
// the test runs as root.

#include "foundation/HelperAvailability.h"
#include "foundation/XPCService.h"
#include "helper/HelperDaemon.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace geminor::testing {

class HelperForNobody : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper daemon runs as root; this test starts it";
        HelperDaemonOptions options;
        options.allowedGroups = {"nogroup"};
        daemon = std::make_unique<HelperDaemon>(options);
        ASSERT_TRUE(daemon->started()) << daemon->diagnostics();
    }

    // Sends this process's helper calls to the test's helper and says whether
    // the application takes the helper as available.
    void useTheHelper(bool available = true) const
    {
        XPCService::Configuration configuration;
        configuration.socketPath = daemon->socket();
        XPCService::configure(configuration);
        isHelperAvailable.store(available);
    }

    std::unique_ptr<HelperDaemon> daemon;
};

}  // namespace geminor::testing
