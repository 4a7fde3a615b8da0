#pragma once

#include "platform/Expected.h"

#include <string>

namespace geminor {

// Why a call to the privileged helper brought back no reply. A reply that
// reports failure is not an error: callers get it as it is.
struct HelperError {
    enum class Code {
        cannotConnect,  // no connection could be made, or the helper closed it without a reply
        timedOut,       // no reply before the caller's deadline
        noResult,       // what came back is not a reply to the request
        notAuthorised,  // the helper serves only administrators, and this user is none
    };

    Code code = Code::noResult;
    std::string detail;  // what went wrong on the socket, for log lines

    // The text users see. A refused user is told what one who cannot reach the
    // helper is told: to them both mean the helper is not there.
    const char* text() const noexcept { return text(code); }
    static const char* text(Code code) noexcept
    {
        switch (code) {
        case Code::cannotConnect:
        case Code::notAuthorised:
            return "Couldn't connect to the helper";
        case Code::timedOut:
            return "The helper didn't answer in time";
        case Code::noResult:
            break;
        }
        return "The helper's answer couldn't be read";
    }
};

// The helper's whole reply, or why there is none.
template <class Reply>
using HelperResult = platform::Expected<Reply, HelperError>;

// For the replies that end with a success flag and a message: whether a reply
// came and reports success, and its message or else the error's text.
template <class Reply>
bool replySucceeded(const HelperResult<Reply>& result)
{
    return result && result->success;
}
template <class Reply>
std::string replyMessage(const HelperResult<Reply>& result)
{
    return result ? result->errorMessage : result.error().text();
}

}  // namespace geminor
