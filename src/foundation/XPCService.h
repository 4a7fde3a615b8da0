#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HelperAvailability.h"
#include "foundation/HelperError.h"
#include "protocol/HelperMessage.h"
#include "protocol/HelperToolProtocol.h"

namespace geminor {

// The application's side of the link to the privileged helper. Every
// operation opens a connection of its own to the helper's socket, sends one
// request, waits for the reply or the caller's time-out, closes the
// connection, and returns the helper's whole reply (a reply that reports
// failure is an ordinary result) or the HelperError that took its place:
//   cannotConnect  no connection could be made or the helper closed it
//                  without a reply; fails at once; clears isHelperAvailable
//   notAuthorised  the helper refused this user (it serves only
//                  administrators); fails at once; clears isHelperAvailable
//   timedOut       no reply before the time-out; clears isHelperAvailable
//   noResult       what came back is not a reply to the request;
//                  isHelperAvailable keeps its value
// The operations do not read isHelperAvailable (callers do) and never set it
// to true. They block the calling thread (any thread, the main thread
// included); concurrent calls share nothing; they never throw. They log only
// what concerns the connection itself ("Error connecting to helper: …");
// callers log what a failure means to them.
//
// When nothing listens on the socket and the helper's registration lets this
// process start it (no systemd), the call starts it and waits for its socket,
// within the call's time-out.
//
// The class keeps the name it had on the program's first platform; its
// transport is the Unix socket of platform::HelperTransport.
class XPCService {
public:
    // The time-outs callers pass: one file, a sampled content hash, a whole
    // subtree or a whole-file digest.
    static constexpr double singleItemTimeout = 10;
    static constexpr double contentHashTimeout = 30;
    static constexpr double subtreeTimeout = 120;

    struct Configuration {
        std::filesystem::path socketPath = protocol::defaultHelperSocketPath;
        // Starts the helper when its socket does not answer; true when a start
        // is under way. Empty: never start it.
        std::function<bool()> startHelper;
        // How long a call waits for a helper it has just started.
        double startWaitSeconds = 5;
    };
    // The configuration every call uses; by default the installed helper's
    // socket (where its configuration file puts it), started through its
    // registration. Tests point it elsewhere.
    static Configuration configuration();
    static void configure(Configuration configuration);

    static HelperResult<protocol::StatInfoReply> getStatInfo(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::VolumeInfoReply> getVolumeInfo(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::NamesReply> listDirectoryContents(const std::string& path,
                                                                    double timeoutSeconds);
    static HelperResult<protocol::StatusReply> renameFile(const std::string& sourcePath,
                                                          const std::string& destinationPath, double timeoutSeconds);
    // The files below `path`; the reply also lists the folders the helper
    // could not read (unreadableDirectories).
    static HelperResult<protocol::EnumerateDirectoryReply> enumerateDirectory(
        const std::string& path, const std::vector<std::string>& excludedPaths, double timeoutSeconds);
    static HelperResult<protocol::DigestReply> calculateFullMD5(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::DigestReply> calculateFullSHA256(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::StatusReply> deleteFile(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::StatusReply> createDirectory(const std::string& path, double timeoutSeconds);
    static HelperResult<protocol::ExtendedAttributesReply> getExtendedAttributes(const std::string& path,
                                                                                 double timeoutSeconds);
    static HelperResult<protocol::StatusReply> cloneFile(const std::string& sourcePath,
                                                         const std::string& destinationPath, double timeoutSeconds);
    static HelperResult<protocol::StatusReply> setOwnership(const std::string& path, std::uint32_t owner,
                                                            std::uint32_t group, double timeoutSeconds);
    static HelperResult<protocol::StatusReply> setPermissions(const std::string& path, std::uint16_t mode,
                                                              double timeoutSeconds);
    // Only "modificationDate" (a platform::Date) is applied by the helper.
    static HelperResult<protocol::StatusReply> setFileAttributes(const std::string& path,
                                                                 const protocol::PropertyDictionary& attributes,
                                                                 double timeoutSeconds);
    static HelperResult<protocol::StatusReply> setExtendedAttributes(
        const std::string& path, const std::map<std::string, protocol::Bytes>& attributes, double timeoutSeconds);
    static HelperResult<protocol::StatusReply> createSymbolicLink(const std::string& path,
                                                                  const std::string& destination,
                                                                  double timeoutSeconds);
    // The sampled content hash ("multisample"), with the same failures as above.
    static HelperResult<protocol::ContentHashReply> generateContentHash(const std::string& path,
                                                                        std::uint64_t fileSize,
                                                                        std::int64_t sampleCount,
                                                                        double timeoutSeconds);

    // One request on a connection of its own, without touching
    // isHelperAvailable: what the helper status ping and initialisation use,
    // and what the operations above are built on.
    template <class Request>
    static HelperResult<typename Request::Reply> send(const Request& request, double timeoutSeconds)
    {
        auto answer = exchange(protocol::encodeRequest(request), timeoutSeconds);
        if (!answer)
            return platform::Unexpected{answer.error()};
        auto reply = protocol::decodeReply<Request>(*answer);
        if (!reply)
            return platform::Unexpected{HelperError{HelperError::Code::noResult,
                                                    "the helper's answer is not a reply to operation " +
                                                        std::to_string(static_cast<int>(Request::operation))}};
        return std::move(*reply);
    }

private:
    // Connects (starting the helper when it is registered and not running),
    // sends `request` and receives the answer, still encoded. Logs connection
    // failures.
    static HelperResult<protocol::Bytes> exchange(const protocol::Bytes& request, double timeoutSeconds);

    // An operation: send, and clear isHelperAvailable when the helper cannot
    // be reached or does not answer in time.
    template <class Request>
    static HelperResult<typename Request::Reply> perform(const Request& request, double timeoutSeconds)
    {
        auto result = send(request, timeoutSeconds);
        if (!result && result.error().code != HelperError::Code::noResult)
            isHelperAvailable.store(false);
        return result;
    }
};

}  // namespace geminor
