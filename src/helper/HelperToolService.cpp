#include "helper/HelperToolService.h"

#include "protocol/HelperMessage.h"

#include <ctime>
#include <exception>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace geminor::helper {

using namespace protocol;

namespace {

std::string isoTimeNow()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

std::string standardizePath(const std::string& path)
{
    if (path.empty())
        return path;
    bool absolute = path.front() == '/';
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == ".." && absolute) {
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.push_back(std::move(component));
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            result += "/";
        result += components[i];
    }
    return result.empty() ? "." : result;
}

std::optional<std::string> homeFromPasswordDatabase(uid_t uid)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

HelperToolService::HelperToolService(HelperLogger& logger, std::filesystem::path defaultsFile, HomeLookup homeForUser)
    : logger_(logger), defaultsFile_(std::move(defaultsFile)), homeForUser_(std::move(homeForUser))
{
    logger_.log(std::string("Helper tool started — version ") + helperVersion + ", build " + isoTimeNow());
}

std::optional<Bytes> HelperToolService::handle(const platform::PeerCredentials& peer, const Bytes& message,
                                               const StopTest& shouldStop)
{
    std::optional<HelperRequest> request = decodeRequest(message);
    if (!request)
        return std::nullopt;
    return std::visit(
        [&](const auto& typed) -> Bytes {
            using Request = std::decay_t<decltype(typed)>;
            try {
                if constexpr (std::is_same_v<Request, InitializeHelperForUserRequest>)
                    return encodeReply<Request>(answer(typed, peer));
                else if constexpr (requires { this->answer(typed, shouldStop); })
                    return encodeReply<Request>(answer(typed, shouldStop));
                else
                    return encodeReply<Request>(answer(typed));
            } catch (const std::exception& error) {
                // Out of memory, mostly: the call fails, the helper goes on.
                typename Request::Reply reply{};
                if constexpr (requires { reply.errorMessage; })
                    reply.errorMessage = error.what();
                return encodeReply<Request>(reply);
            }
        },
        *request);
}

std::optional<std::string> HelperToolService::userHome() const
{
    std::lock_guard lock(mutex_);
    return userHome_;
}

std::string HelperToolService::notAbsoluteMessage(const std::string& path)
{
    return "Not an absolute path: " + path;
}

StatusReply HelperToolService::answer(const TestHelperConnectionRequest&)
{
    return {true, "Helper tool is responding correctly"};
}

VersionReply HelperToolService::answer(const GetHelperVersionRequest&)
{
    return {helperVersion, std::string("Version ") + helperVersion};
}

StatusReply HelperToolService::answer(const InitializeHelperForUserRequest& request,
                                      const platform::PeerCredentials& peer)
{
    {
        std::lock_guard lock(mutex_);
        userHome_ = request.userHome;
    }
    // The log goes to the home of the user who connected, never to a folder
    // the client names: root must not create files wherever it is told to.
    if (std::optional<std::string> home = homeForUser_(peer.uid))
        logger_.setUpLogFile(*home, peer.uid, peer.gid);
    // The log keeps a few KiB of the text; the rest of it is never copied.
    std::string_view home(request.userHome);
    logger_.logForUser(peer.uid, "Initialized for user: " +
                                     std::string(home.substr(0, HelperLogger::maximumMessageBytes + 1)));
    return {true, ""};
}

}  // namespace geminor::helper
