#pragma once

// A scriptable stand-in for the privileged helper: listens on a socket of its
// own (reachable by unprivileged test processes too), decodes each request,
// records it and answers what the test's script returns. For replies the real
// helper cannot be made to give: late ones, odd ones, none at all.

#include "platform/HelperTransport.h"
#include "protocol/HelperMessage.h"
#include "support/TestFiles.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace geminor::testing {

class FakeHelper {
public:
    // Answers one request: the encoded reply, or nullopt to close the
    // connection without one. Runs on the connection's thread.
    using Script = std::function<std::optional<protocol::Bytes>(const protocol::HelperRequest&)>;

    explicit FakeHelper(Script script) : folder_("geminor-fake-helper"), script_(std::move(script))
    {
        ::chmod(folder_.path().c_str(), 0755);
        socket_ = folder_.path() / "helper.sock";
        listener_ = platform::HelperListener::bind(socket_, 0666);
        listener_->start([](const platform::PeerCredentials&) { return true; },
                         [this](const platform::PeerCredentials&, protocol::Bytes message) {
                             return answer(std::move(message));
                         });
    }
    ~FakeHelper()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        listener_->stop();
    }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    const std::filesystem::path& socketPath() const { return socket_; }

    std::vector<protocol::HelperRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() const
    {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    // For scripts: keeps the caller waiting until the fake goes away, then
    // closes without a reply (a helper that never answers).
    std::optional<protocol::Bytes> silence()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closing_; });
        return std::nullopt;
    }

    template <class Request>
    static protocol::Bytes reply(const typename Request::Reply& value)
    {
        return protocol::encodeReply<Request>(value);
    }

private:
    std::optional<protocol::Bytes> answer(protocol::Bytes message)
    {
        auto request = protocol::decodeRequest(message);
        if (!request)
            return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        return script_(*request);
    }

    TempFolder folder_;
    Script script_;
    std::filesystem::path socket_;
    std::unique_ptr<platform::HelperListener> listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<protocol::HelperRequest> requests_;
    bool closing_ = false;
};

}  // namespace geminor::testing
