#pragma once

// How FileOperations asks the privileged helper: whether it may, the
// time-outs, and one result turned into the answer FileOperations gives.
// Internal to FileOperations.

#include "foundation/FileOperations.h"
#include "foundation/HelperAvailability.h"
#include "foundation/HelperError.h"
#include "foundation/XPCService.h"

#include <optional>
#include <string>

namespace geminor::FileOperations::helper {

// Whether a failed direct attempt may be repeated through the helper.
inline bool mayAsk(bool privileged) { return privileged && isHelperAvailable.load(); }

// A result whose reply ends with a success flag and a message, as an outcome:
// an error is a failure with the error's text.
template <class Reply>
Outcome outcome(const HelperResult<Reply>& result)
{
    return Outcome{replySucceeded(result), replyMessage(result)};
}

// The reply of a read whose failures are not reported: nothing on error or
// when the helper reports failure.
template <class Reply>
std::optional<Reply> successfulReply(HelperResult<Reply>&& result)
{
    if (!replySucceeded(result))
        return std::nullopt;
    return std::move(*result);
}

}  // namespace geminor::FileOperations::helper
