#pragma once

// The environment of tests: variables set for a while, and a home of their own.
//
// TemporaryHome points HOME and the XDG folders at a fresh temporary folder, so
// nothing a test does touches the real ones. A test binary whose every test
// should run in one is built with geminor_test(... TEMPORARY_HOME), which
// registers it before anything reads the variables (TemporaryHomeForAllTests.cpp);
// a test that needs a home of its own makes another for its lifetime.

#include "platform/UserDefaults.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Sets the process's umask and restores the previous one when it goes away.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// HOME and the XDG folders of a home at `home`, laid out as the XDG defaults
// lay them out: the variables a process needs to live in that home.
inline std::vector<std::pair<std::string, std::string>> homeVariables(const std::filesystem::path& home)
{
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

// The user and group nobody, which owns nothing of the tests'.
inline constexpr uid_t nobody = 65534;

// The command that runs `arguments` as nobody (user and group 65534, no
// supplementary groups) in an environment of nothing but a plain PATH and the
// home variables of `home`.
inline std::vector<std::string> asNobodyAtHome(const std::filesystem::path& home,
                                               const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& [name, value] : homeVariables(home))
        command.push_back(name + "=" + value);
    command.insert(command.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// HOME, the XDG folders and a private XDG_RUNTIME_DIR in a fresh temporary
// folder (only the home and its runtime folder are created); the previous
// values come back and the folder goes when it ends.
class TemporaryHome {
public:
    TemporaryHome()
    {
        for (const auto& [name, value] : homeVariables(path()))
            environment_.set(name, value);
        environment_.set("XDG_RUNTIME_DIR", (path() / "run").string());
        std::filesystem::create_directories(path() / "run");
        ::chmod((path() / "run").c_str(), 0700);
    }
    // A user defaults write still queued would make the home again once it
    // is gone, or keep it from going.
    ~TemporaryHome() { platform::UserDefaults::flushAll(); }

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path configFolder() const { return path() / ".config"; }
    std::filesystem::path dataFolder() const { return path() / ".local/share"; }
    std::filesystem::path stateFolder() const { return path() / ".local/state"; }

private:
    TempFolder folder_{"geminor-home"};
    ScopedEnvironment environment_;
};

// One TemporaryHome for every test of a binary, made when it is registered
// (static initialisation, before any test body or shared instance can read the
// variables) and removed after the last test, or at exit when no test ran
// (ctest's discovery only lists them).
class TemporaryHomeForAllTests : public ::testing::Environment {
public:
    TemporaryHomeForAllTests() { home_.emplace(); }
    void TearDown() override { home_.reset(); }
    // At exit: a forked child that exits leaves its parent's home alone.
    void removeFromProcessThatMadeIt()
    {
        if (::getpid() == maker_)
            home_.reset();
    }

private:
    pid_t maker_ = ::getpid();
    std::optional<TemporaryHome> home_;
};

}  // namespace geminor::testing
