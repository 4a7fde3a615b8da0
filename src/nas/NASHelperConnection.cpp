/*
 * Finds the agent that serves one share and turns what happens into either a usable connection or
 * one message for the user. openNASHelperConnection reads the share's access code and hands it to
 * connectToHelper, which asks the saved port first and scans a fixed port range if the right
 * deployment doesn't answer there. probeHelper records each outcome in a Probe, so failures travel
 * as values until connectToHelper ranks them into a single error. A matching agent still has to
 * pass judgeHello before its client is handed out.
 */
#include "nas/NASHelperConnection.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace geminor {

namespace NASHelperCheck {

namespace {

const std::string kLocalNetworkText = NASHelperError::localNetworkBlocked().errorDescription();

// Compares plain ASCII ranges, so the locale plays no part. Characters such as ":", "/" and "@"
// fail, which keeps a port, a path or a user name from being smuggled in with the host. 253 is the
// longest name DNS allows.
bool isHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return true;
}

bool isBracketedIPv6(const std::string& host)
{
    // Three characters are the least that leave something between the brackets: "[]" fails here,
    // while "[::1]" goes on to be parsed as "::1".
    if (host.size() < 3 || host.front() != '[' || host.back() != ']')
        return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
}

// For message text only; requests take their address from baseURL.
std::string address(const NASHelperConfig& settings) { return settings.host + ":" + std::to_string(settings.port); }

}  // namespace

// Gives none for a host or port that fails its check, and also when libcurl refuses a part, so
// callers have one failure to handle.
std::optional<std::string> baseURL(const std::string& host, int port)
{
    // A dotted IPv4 address is a host name by these characters too.
    if (!isHostName(host) && !isBracketedIPv6(host))
        return std::nullopt;
    if (port < 1 || port > 65535)
        return std::nullopt;
    initialiseNASNetworking();
    // The smart pointer frees the handle on every return below, including the early ones.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    // The text belongs to libcurl's allocator, so it is copied first and then released with
    // curl_free.
    std::string result(text);
    curl_free(text);
    return result;
}

// Turns an exception from the hello request into a Probe kind. connectToHelper runs this on plain
// threads, where an exception that escaped would end the process.
Probe probeHelper(const NASHelperConfig& settings, int port, const std::string& code, double timeout)
{
    Probe probe;
    const auto url = baseURL(settings.host, port);
    // The kind stays at its default, unreachable, so a bad address is reported like a port that
    // didn't answer.
    if (!url) {
        probe.reason = "bad address";
        return probe;
    }
    auto client = std::make_shared<NASHelperClient>(*url, code);
    try {
        probe.hello = client->fetchHello(timeout);
        probe.kind = Probe::Kind::answered;
        // Set only after fetchHello has returned, so a probe that failed holds no client.
        probe.client = std::move(client);
    } catch (const NASHelperException& exception) {
        // Only unreachable and failed carry a reason; blocked and refused get fixed texts in
        // connectToHelper.
        switch (exception.error().kind) {
        case NASHelperError::Kind::unreachable:
            probe.kind = Probe::Kind::unreachable;
            probe.reason = exception.error().text;
            break;
        case NASHelperError::Kind::localNetworkBlocked: probe.kind = Probe::Kind::blocked; break;
        case NASHelperError::Kind::unauthorized: probe.kind = Probe::Kind::refused; break;
        default:
            probe.kind = Probe::Kind::failed;
            probe.reason = exception.error().errorDescription();
        }
    } catch (const std::exception& exception) {
        probe.kind = Probe::Kind::failed;
        probe.reason = exception.what();
    }
    return probe;
}

// Returns none when the helper can be used, otherwise the user's text. Identity is judged first,
// because the other fields mean little if something else is answering; an unreadable share comes
// next and hides any version mismatch.
std::optional<std::string> judgeHello(const NASHelperHello& hello, const NASHelperConfig& settings,
                                      const std::string& appVersion)
{
    const auto at = address(settings);
    if (hello.helper != "geminor-helper")
        return "Something other than the Geminor NAS helper is answering at " + at + " (\"" + hello.helper + "\").";
    if (hello.rootReadable == false)
        return "The NAS helper at " + at + " is running but can't read the share on the NAS: " +
               hello.rootProblem.value_or("no reason given");
    // Mismatches are collected rather than returned one at a time. Protocol 1 together with an
    // older version gives "protocol 1, this app needs 2; version 1.0, this app is 1.1".
    std::vector<std::string> reasons;
    if (hello.protocolVersion != 2)
        reasons.push_back("protocol " + std::to_string(hello.protocolVersion) + ", this app needs 2");
    if (hello.coreRevision != 2)
        reasons.push_back("core revision " + std::to_string(hello.coreRevision) + ", this app needs 2");
    if (hello.version != appVersion)
        reasons.push_back("version " + hello.version + ", this app is " + appVersion);
    if (reasons.empty())
        return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i)
        joined += (i ? "; " : "") + reasons[i];
    return "The NAS helper at " + at + " needs an update (" + joined +
           "). Deploy the helper and run the command again to update it.";
}

NASHelperConnectResult connectToHelper(const NASHelperConfig& settings, const std::string& code,
                                       const std::string& appVersion, double helloTimeout,
                                       const Environment& environment)
{
    // An Environment left empty gets the real probe and a real sleep, so a caller may replace just
    // one of them.
    const ProbeFunction probe = environment.probe ? environment.probe : ProbeFunction(probeHelper);
    const auto sleep = environment.sleep ? environment.sleep : [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    // The range test must come before the cast: 4294976084 would otherwise narrow to 8788 and pass
    // as a valid port.
    if (settings.port > INT32_MAX || settings.port < INT32_MIN ||
        !baseURL(settings.host, static_cast<int>(settings.port)))
        return NASHelperConnectError{"The NAS address \"" + settings.host + "\" can't be used in a URL.", false,
                                     false};
    const int savedPort = static_cast<int>(settings.port);
    Probe saved = probe(settings, savedPort, code, helloTimeout);
    // A blocked local network gets one more try after the pause. A second block ends the check,
    // without scanning the other ports.
    if (saved.kind == Probe::Kind::blocked) {
        sleep(blockedPause);
        saved = probe(settings, savedPort, code, helloTimeout);
        if (saved.kind == Probe::Kind::blocked)
            return NASHelperConnectError{kLocalNetworkText, false, false};
    }
    // Ordered by port number, so the loops below go through the outcomes from the lowest port up.
    std::map<int, Probe> table;
    table[savedPort] = saved;
    // The hello is read only once the kind is known to be answered; for other kinds it is empty.
    const bool savedQualifies = saved.kind == Probe::Kind::answered && saved.hello->deploymentID == settings.deploymentID;
    if (!savedQualifies) {
        // An agent that moved while something else took its port is still
        // found: the range is scanned even when the saved port failed.
        std::vector<int> ports;
        // The range 8788 to 8797 has ten ports: nine are left to ask if the saved port lies inside
        // it, ten if it lies outside.
        for (int port = firstPort; port <= lastPort; ++port)
            if (port != savedPort)
                ports.push_back(port);
        // Sized before the threads start, and not resized while they run: each thread writes its
        // own element, so no lock is needed.
        std::vector<Probe> slots(ports.size());
        std::vector<std::thread> threads;
        threads.reserve(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i)
            threads.emplace_back([&, i] { slots[i] = probe(settings, ports[i], code, otherPortTimeout); });
        // The threads hold references to locals of this function, and their slots may be read only
        // after they have finished.
        for (auto& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < ports.size(); ++i)
            table[ports[i]] = std::move(slots[i]);
    }
    // The first agent with the right deployment decides, even when the verdict is against it;
    // higher ports are then not looked at. The port returned is the one that answered, which may
    // differ from the saved one.
    for (const auto& [port, outcome] : table) {
        if (outcome.kind != Probe::Kind::answered || outcome.hello->deploymentID != settings.deploymentID)
            continue;
        if (auto verdict = judgeHello(*outcome.hello, settings, appVersion))
            return NASHelperConnectError{*verdict, true, true};
        return NASHelperConnection{outcome.client, *outcome.hello, port};
    }
    // A refusal outranks a failure on the saved port, since it shows that a helper is there.
    // Refusals on 8788 and 8790 are listed as "8788, 8790".
    std::string refused;
    for (const auto& [port, outcome] : table)
        if (outcome.kind == Probe::Kind::refused)
            refused += (refused.empty() ? "" : ", ") + std::to_string(port);
    if (!refused.empty())
        return NASHelperConnectError{"A NAS helper at " + settings.host + " (port " + refused +
                                         ") refused this computer's access code. It serves another share, or was "
                                         "started before this computer's code was set. Deploy the helper and run "
                                         "the command again.",
                                     true, true};
    // Failures on the other ports are left out of the message; only the saved port's is told.
    if (saved.kind == Probe::Kind::failed)
        return NASHelperConnectError{"The NAS helper at " + address(settings) + " failed: " + saved.reason, false,
                                     true};
    // Stays empty if the saved port answered for another deployment, because there is no network
    // reason to give then.
    std::string reason;
    if (saved.kind == Probe::Kind::unreachable)
        reason = "; " + saved.reason;
    return NASHelperConnectError{"No NAS helper for this share answered at " + settings.host + " (ports " +
                                     std::to_string(firstPort) + "\u2013" + std::to_string(lastPort) + reason +
                                     "). Deploy it, or start it again on the NAS.",
                                 true, false};
}

}  // namespace NASHelperCheck

NASHelperConnectResult openNASHelperConnection(const SMBShare& share, const NASHelperConfig& settings,
                                               const std::string& appVersion, platform::SecretStore& store,
                                               const NASHelperCheck::Environment& environment)
{
    // Checked before the secret store is touched, so a folder mount doesn't cause a read of the
    // access code.
    if (!share.subPath.empty())
        return NASHelperConnectError{share.mountPoint + " is a folder inside the share " + share.share +
                                         ", not the share itself. Mount the whole share to use the NAS helper.",
                                     false, false};
    std::optional<std::string> code;
    try {
        code = NASHelperKeychain::readAccessCode(share.shareKey(), NASHelperKeychain::service, store);
    } catch (const KeychainError& error) {
        return NASHelperConnectError{std::string("The access code couldn't be read: ") + error.what(), false, true};
    }
    // A missing code is told apart from one that couldn't be read: here deploying helps, so the
    // start command hint is set.
    if (!code)
        return NASHelperConnectError{"This computer has no access code for " + share.shareKey() +
                                         ". Deploy the helper to create one.",
                                     true, false};
    return NASHelperCheck::connectToHelper(settings, *code, appVersion, 5.0, environment);
}

}  // namespace geminor
