/*
 * Connects the process-wide status manager to the real helper. Requests go out through XPCService,
 * notices come from a folder on disk, and the user's preference and the defaults store come from
 * the application. shared() puts these pieces into Options and passes them to the constructor,
 * with the link from defaultLink(). Answers come back on the detached thread that sent the
 * request, so the manager has to accept them off the main thread.
 */
#include "foundation/HelperStatusManager.h"

#include "foundation/AppSettings.h"
#include "foundation/HelperDaemon.h"
#include "platform/UserDefaults.h"
#include "foundation/XPCService.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperToolProtocol.h"

#include <thread>

namespace geminor {

namespace {

// The ping and the home folder go out on threads of their own, so the caller
// never waits; the manager's own time-out ends a ping the helper leaves
// unanswered. A silent helper cannot hold such a thread for longer than this.
constexpr double kLinkTimeout = 30;

HelperStatusManager::HelperLink helperLink()
{
    HelperStatusManager::HelperLink link;
    link.ping = [](HelperStatusManager::Reply reply,
                   std::function<void(HelperStatusManager::NoConnection)> noConnection) {
        std::thread([reply = std::move(reply), noConnection = std::move(noConnection)] {
            using NoConnection = HelperStatusManager::NoConnection;
            // A helper that answers runs `reply`, even when its answer is success=false. An error
            // with a code other than the two below runs neither callback, and the manager's
            // pingTimeout then finishes the refresh.
            auto result = XPCService::send(protocol::TestHelperConnectionRequest{}, kLinkTimeout);
            if (result)
                reply(result->success, result->errorMessage);
            else if (result.error().code == HelperError::Code::cannotConnect)
                noConnection(NoConnection::unreachable);
            else if (result.error().code == HelperError::Code::notAuthorised)
                noConnection(NoConnection::notAuthorised);
        }).detach();
    };
    link.initialize = [](const std::string& home, HelperStatusManager::Reply reply) {
        std::thread([home, reply = std::move(reply)] {
            auto result = XPCService::send(protocol::InitializeHelperForUserRequest{home}, kLinkTimeout);
            if (result)
                reply(result->success, result->errorMessage);
        }).detach();
    };
    return link;
}

}  // namespace

HelperStatusManager::HelperLink HelperStatusManager::defaultLink() { return helperLink(); }

std::function<std::shared_ptr<void>(std::function<void(const std::string&)>)>
HelperStatusManager::observeHelperNotices(std::filesystem::path folder)
{
    return [folder](std::function<void(const std::string&)> handler) -> std::shared_ptr<void> {
        // The pointer is typed as void but still destroys an Observation, so the manager ends the
        // watching by resetting it.
        return std::make_shared<platform::SystemNotice::Observation>(
            folder,
            std::vector<std::string>{protocol::helperDidBecomeActiveNotice, protocol::helperDidBecomeInactiveNotice},
            std::move(handler));
    };
}

HelperStatusManager& HelperStatusManager::shared()
{
    static HelperStatusManager* instance = [] {
        Options options;
        options.observeNotices = observeHelperNotices(installedHelperEndpoints().noticeFolder);
        // Loads the settings at each call, so a changed preference counts from the next refresh
        // without the manager being told.
        options.helperWanted = [] { return AppSettings::load().usePrivilegedHelper; };
        options.defaults = &platform::UserDefaults::standard();
        // Held by a plain pointer, so no destructor runs at exit while a link thread may still be
        // calling back.
        return new HelperStatusManager(sharedHelperDaemon(), defaultLink(), std::move(options));
    }();
    return *instance;
}

}  // namespace geminor
