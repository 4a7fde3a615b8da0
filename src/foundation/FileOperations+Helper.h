#pragma once

// How FileOperations asks the privileged helper: whether it may, the
// time-outs, and one call turned into an answer that never throws.
// Internal to FileOperations.

#include "foundation/FileOperations.h"
#include "foundation/HelperAvailability.h"
#include "foundation/XPCError.h"
#include "foundation/XPCService.h"

#include <optional>
#include <string>

namespace geminor::FileOperations::helper {

// Whether a failed direct attempt may be repeated through the helper.
inline bool mayAsk(bool privileged) { return privileged && isHelperAvailable.load(); }

// A helper reply, or the text of the XPCError that took its place.
template <class Reply>
struct Answer {
    std::optional<Reply> reply;
    std::string error;
};

template <class Call>
auto ask(Call&& call) -> Answer<decltype(call())>
{
    try {
        return {call(), {}};
    } catch (const XPCError& error) {
        return {std::nullopt, error.what()};
    }
}

// A call whose reply ends with a success flag and a message, as an outcome:
// a thrown error is a failure with the error's text.
template <class Call>
Outcome attempt(Call&& call)
{
    auto answer = ask(std::forward<Call>(call));
    if (!answer.reply)
        return Outcome{false, answer.error};
    return Outcome{answer.reply->success, answer.reply->errorMessage};
}

// The reply of a read whose failures are not reported: nothing on error.
template <class Call>
auto quietly(Call&& call)
{
    return ask(std::forward<Call>(call)).reply;
}

}  // namespace geminor::FileOperations::helper
