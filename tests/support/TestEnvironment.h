#pragma once

// Points HOME and the XDG folders at a temporary folder for the whole test
// binary, before anything reads them, so nothing a test does touches the real
// ones. Register once per binary:
//   static auto* home = ::testing::AddGlobalTestEnvironment(new geminor::testing::TemporaryHome);

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace geminor::testing {

class TemporaryHome : public ::testing::Environment {
public:
    TemporaryHome()
    {
        // Set at construction (static initialisation), before any test body or
        // shared instance can read the variables.
        folder_ = std::make_unique<TempFolder>("geminor-home");
        ::setenv("HOME", folder_->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*folder_ / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*folder_ / ".local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (*folder_ / ".local/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (*folder_ / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (*folder_ / "run").c_str(), 1);
        std::filesystem::create_directories(*folder_ / "run");
        ::chmod((*folder_ / "run").c_str(), 0700);
    }
    void TearDown() override { folder_.reset(); }

    const std::filesystem::path& path() const { return folder_->path(); }

private:
    std::unique_ptr<TempFolder> folder_;
};

}  // namespace geminor::testing
