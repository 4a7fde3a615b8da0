#include "helper/HelperToolService.h"

#include "helper/HelperToolService+Internal.h"
#include "platform/HeapSettings.h"
#include "protocol/HelperMessage.h"

#include <ctime>
#include <exception>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace geminor::helper {

using namespace protocol;

namespace {

// A size given in MiB, and half of one, as people write them.
std::string mebibytes(std::size_t bytes)
{
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    return std::to_string(bytes / kMiB) + (bytes % kMiB >= kMiB / 2 ? ".5" : "") + " MiB";
}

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

HelperToolService::HelperToolService(HelperLogger& logger, std::filesystem::path defaultsFile, HomeLookup homeForUser,
                                     std::size_t replyMemoryBytes)
    : logger_(logger), defaultsFile_(std::move(defaultsFile)), homeForUser_(std::move(homeForUser)),
      memory_(replyMemoryBytes)
{
    logger_.log(std::string("Helper tool started — version ") + helperVersion + ", build " + isoTimeNow());
}

namespace {

// The memory a request took from the budget, kept until its reply is sent;
// after a large request the heaps' free pages go back to the system, or the
// process would keep its peak for good.
struct RequestMemory {
    RequestMemory(MemoryBudget& budget, uid_t user) : share(budget, user) {}
    ~RequestMemory()
    {
        if (large || share.taken() >= kLarge)
            platform::releaseFreeHeapPages();
    }
    // Once the reply is made, the request holds its bytes and nothing else.
    void holdOnly(std::size_t replyBytes)
    {
        large = large || share.taken() >= kLarge;
        share.keepAtMost(replyBytes);
    }
    static constexpr std::size_t kLarge = std::size_t(1) << 20;
    MemoryBudget::Share share;
    bool large = false;
};

// What a request decodes to, at most: its bytes, and for each of its
// strings and lists an object and the heap block's overhead.
std::size_t decodedCost(std::size_t bytes, std::size_t counts) { return bytes + 64 * counts; }

}  // namespace

std::optional<Bytes> HelperToolService::handle(const platform::PeerCredentials& peer, Bytes message,
                                               const StopTest& shouldStop)
{
    auto memory = std::make_shared<RequestMemory>(memory_, peer.uid);
    // Whatever happens, the memory is accounted until the reply has gone.
    platform::HelperListener::keepUntilReplied(memory);
    DecodedRequest decoded = decodeRequest(message, maximumRequestElements);
    const std::size_t messageBytes = message.size();
    platform::releaseStorage(message);  // read: its bytes are no longer needed
    if (!decoded.request)
        return std::nullopt;
    std::optional<std::string> refusal;
    if (decoded.tooManyElements)
        refusal = "Refused: a list in a request holds at most " + std::to_string(maximumRequestElements) + " items";
    else if (messageBytes > platform::HelperListenerOptions::smallRequestBytes &&
             !memory->share.take(decodedCost(messageBytes, decoded.counts)))
        refusal = "Refused: this request " + noMemoryReason();
    Bytes encoded = std::visit(
        [&](const auto& typed) -> Bytes {
            using Request = std::decay_t<decltype(typed)>;
            auto failure = [&](std::string text) {
                typename Request::Reply reply{};
                if constexpr (requires { reply.errorMessage; })
                    reply.errorMessage = std::move(text);
                return encodeReply<Request>(reply);
            };
            if (refusal)
                return failure(*refusal);
            MemoryBudget::Share& share = memory->share;
            try {
                if constexpr (std::is_same_v<Request, InitializeHelperForUserRequest>)
                    return encodeReply<Request>(answer(typed, peer));
                else if constexpr (requires { this->answer(typed, shouldStop, share); })
                    return encodeReply<Request>(answer(typed, shouldStop, share));
                else if constexpr (requires { this->answer(typed, shouldStop); })
                    return encodeReply<Request>(answer(typed, shouldStop));
                else if constexpr (requires { this->answer(typed, share); })
                    return encodeReply<Request>(answer(typed, share));
                else
                    return encodeReply<Request>(answer(typed));
            } catch (const std::exception& error) {
                // Out of memory, mostly: the call fails, the helper goes on.
                return failure(error.what());
            }
        },
        *decoded.request);
    // What the reply was made from is gone; what the request decoded to goes
    // now. Until it is sent or dropped, the reply holds its own bytes.
    decoded.request.reset();
    memory->holdOnly(encoded.size());
    return encoded;
}

std::string HelperToolService::noMemoryReason() const
{
    return "would need more memory than the helper has free for replies (" + mebibytes(memory_.total()) +
           " for all requests at once, " + mebibytes(memory_.perUser()) + " for one user's)";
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
