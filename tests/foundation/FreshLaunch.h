#pragma once

#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace geminor::testing {

// A test of its own launch: HOME and the XDG folders in a fresh temporary
// folder, the log set up there as at launch (header, debug logging off, empty
// activity list) and an empty main executor bound to the test thread.
// Afterwards the binary's shared temporary home and its log come back.
class FreshLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        home_.emplace();
        LogManager::resetForTesting();
    }

    void TearDown() override
    {
        LogManager::shared().flush();
        home_.reset();
        LogManager::resetForTesting();
        platform::MainExecutor::shared().discardAll();
    }

    const TemporaryHome& home() const { return *home_; }
    std::filesystem::path logsFolder() const { return home().stateFolder() / "norvale"; }
    std::filesystem::path logFile() const { return logsFolder() / "Geminor-app.log"; }
    // The whole log once every queued line is written.
    std::string logText() const
    {
        LogManager::shared().flush();
        return readFile(logFile().string());
    }

private:
    std::optional<TemporaryHome> home_;
};

}  // namespace geminor::testing
