#pragma once

// Points HOME and the XDG folders at a temporary folder for the whole test
// binary, before anything reads them, so nothing a test does touches the real
// ones. Register once per binary:
//   static auto* home = ::testing::AddGlobalTestEnvironment(new geminor::testing::TemporaryHome);

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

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

namespace geminor::testing {

// Sets (or, with std::nullopt, unsets) environment variables and restores
// their previous values when it goes away.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            apply(it->first, it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, std::optional<std::string> value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// For one test: HOME and XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and
// XDG_CACHE_HOME in a fresh temporary folder (only the home folder itself is
// created); the previous values come back and the folder goes when it ends.
class ScopedTemporaryHome {
public:
    ScopedTemporaryHome()
    {
        environment_.set("HOME", (root() / "home").string());
        environment_.set("XDG_CONFIG_HOME", (root() / "config").string());
        environment_.set("XDG_DATA_HOME", (root() / "data").string());
        environment_.set("XDG_STATE_HOME", (root() / "state").string());
        environment_.set("XDG_CACHE_HOME", (root() / "cache").string());
        std::filesystem::create_directories(root() / "home");
    }

    const std::filesystem::path& root() const { return folder_.path(); }

private:
    TempFolder folder_{"geminor-home"};
    ScopedEnvironment environment_;
};

}  // namespace geminor::testing
