#pragma once

// The recording desktop services of tests/tools/FakeDesktopServices.cpp, run
// for one test on the private session bus the test runs under
// (dbus-run-session); GEMINOR_FAKE_DESKTOP names the program.

#include <signal.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::testing {

class FakeDesktop {
public:
    // `services`: "--notifications" and/or "--file-manager".
    explicit FakeDesktop(const std::vector<std::string>& services)
    {
        std::vector<std::string> arguments = {GEMINOR_FAKE_DESKTOP, record_.string()};
        arguments.insert(arguments.end(), services.begin(), services.end());
        const int output = ::open("/dev/null", O_WRONLY);
        child_ = detail::spawn(arguments, output, false);
        ::close(output);
        ready_ = waitUntil([&] { return !eventsNamed("ready").empty(); });
    }
    ~FakeDesktop()
    {
        ::kill(child_, SIGTERM);
        detail::waitForExit(child_);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool ready() const { return ready_; }

    std::vector<nlohmann::json> events() const
    {
        std::vector<nlohmann::json> list;
        if (!pathExists(record_.string()))
            return list;
        // A line still being written has no "\n" yet.
        auto text = readFile(record_.string());
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        for (const auto& line : splitLines(text))
            if (!line.empty())
                list.push_back(nlohmann::json::parse(line));
        return list;
    }
    std::vector<nlohmann::json> eventsNamed(const std::string& name) const
    {
        std::vector<nlohmann::json> list;
        for (auto& event : events())
            if (event["event"] == name)
                list.push_back(event);
        return list;
    }

private:
    TempFolder folder_{"geminor-fake-desktop"};
    TempPath record_ = folder_ / "record.jsonl";
    pid_t child_ = -1;
    bool ready_ = false;
};

// True when the test runs on a bus of its own, where the fake services may
// take the desktop's names.
inline bool onPrivateBus()
{
    return std::getenv("GEMINOR_PRIVATE_BUS") != nullptr;
}

}  // namespace geminor::testing
