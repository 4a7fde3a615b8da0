#pragma once
// One record of a cleanup report with everything but what a test varies
// fixed, so that written reports compare against golden text.

#include "cleanup/CleanupReport.h"
#include "platform/Date.h"

#include <optional>
#include <string>
#include <utility>

namespace geminor::testing {

// 2024-03-05T14:07:09.123Z
constexpr double kReportStart = 1709647629.123;

inline CleanupFileResult reportRecord(std::string path, CleanupAction action, bool success,
                                      std::optional<std::string> error = std::nullopt,
                                      std::optional<std::string> recoveryPath = std::nullopt)
{
    return CleanupFileResult{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             std::move(path),
                             "/primary/p.jpg",
                             action,
                             success,
                             std::move(error),
                             100,
                             platform::Date(kReportStart),
                             std::move(recoveryPath)};
}

}  // namespace geminor::testing
