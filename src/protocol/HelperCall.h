#pragma once

#include "platform/HelperTransport.h"
#include "protocol/HelperMessage.h"

#include <filesystem>
#include <optional>
#include <string>

namespace geminor::protocol {

// The outcome of one request to the helper.
template <class Request>
struct HelperCallResult {
    // replied: `reply` holds the helper's answer (whatever its success flag says).
    // cannotConnect, timedOut, noResult, notAuthorised: see platform::HelperTransport::CallStatus;
    // a reply that cannot be decoded counts as noResult.
    platform::HelperTransport::CallStatus status = platform::HelperTransport::CallStatus::noResult;
    std::optional<typename Request::Reply> reply;
    std::string detail;  // why there is no reply, for log lines
};

// Sends `request` to the helper listening at `socketPath` on a connection of
// its own and waits at most `timeoutSeconds` for the reply. Blocks the calling
// thread (any thread; calls may run concurrently and share nothing). Never
// throws. Example:
//   auto result = callHelper(socket, GetStatInfoRequest{path}, 10);
//   if (result.reply && result.reply->success) use(result.reply->fileSize);
template <class Request>
HelperCallResult<Request> callHelper(const std::filesystem::path& socketPath, const Request& request,
                                     double timeoutSeconds)
{
    using platform::HelperTransport::CallStatus;
    HelperCallResult<Request> result;
    auto answer = platform::HelperTransport::call(socketPath, encodeRequest(request), timeoutSeconds);
    result.status = answer.status;
    result.detail = std::move(answer.detail);
    if (answer.status != CallStatus::replied)
        return result;
    result.reply = decodeReply<Request>(answer.reply);
    if (!result.reply) {
        result.status = CallStatus::noResult;
        result.detail = socketPath.native() + ": malformed reply";
    }
    return result;
}

}  // namespace geminor::protocol
