#pragma once

// Runs FileOperations calls as the unprivileged user "nobody" through the
// file_operations_probe program, with a HOME of its own, and reads back the
// result, the activities and the log lines of each run.

#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace geminor::testing {

class UnprivilegedProbe {
public:
    static constexpr uid_t nobody = 65534;

    struct Run {
        int status = -1;
        nlohmann::json result;
        nlohmann::json activities;  // oldest first: {"type", "path", "details"}
        bool helperAvailable = false;
        std::vector<LogLine> log;
    };

    UnprivilegedProbe() : home_("geminor-probe-home")
    {
        ::chmod(home_.path().c_str(), 0755);
        if (::chown(home_.path().c_str(), nobody, nobody) != 0)
            ADD_FAILURE() << "cannot give the probe's home to nobody";
    }

    // Why the probe cannot run here, or empty.
    static std::string unavailableReason()
    {
        if (::geteuid() != 0)
            return "running as another user needs root";
        return {};
    }

    // `arguments`: the probe's options and operation (see FileOperationsProbe.cpp).
    Run run(const std::vector<std::string>& arguments) const
    {
        std::string logFile = home_ / ".local/state/norvale/Geminor-app.log";
        ::unlink(logFile.c_str());
        std::vector<std::string> command = {GEMINOR_FILE_OPERATIONS_PROBE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto output = captureProgram(asNobodyAtHome(home_.path(), command));
        Run run;
        run.status = output.status;
        auto json = nlohmann::json::parse(output.output, nullptr, false);
        if (run.status != 0 || json.is_discarded()) {
            ADD_FAILURE() << "the probe failed (status " << run.status << "): " << output.output;
            return run;
        }
        run.result = json["result"];
        run.activities = json["activities"];
        run.helperAvailable = json["helperAvailable"].get<bool>();
        run.log = parseLogLines(readFile(logFile));
        return run;
    }

private:
    TempFolder home_;
};

}  // namespace geminor::testing
