#pragma once

#include "nas/NASHelperClient.h"
#include "nas/NASHelperShares.h"
#include "platform/SecretStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace geminor {

// A checked connection to a share's agent.
struct NASHelperConnection {
    std::shared_ptr<NASHelperClient> client;
    NASHelperHello hello;
    int port = 0;
};

// Why a share's agent can't be used: the user's text and two hints for the sheet.
struct NASHelperConnectError {
    std::string message;
    bool showStartCommand = false;
    bool mayBeRunning = false;

    friend bool operator==(const NASHelperConnectError&, const NASHelperConnectError&) = default;
};

using NASHelperConnectResult = std::variant<NASHelperConnection, NASHelperConnectError>;

// One row of the NAS helper sheet.
struct NASHelperShareStatus {
    struct Connected {
        std::string version;
        std::string serverRoot;
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Failed {
        NASHelperConnectError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Deploying {
        std::string progress;
        friend bool operator==(const Deploying&, const Deploying&) = default;
    };
    struct WaitingForHelper {
        std::string command;
        friend bool operator==(const WaitingForHelper&, const WaitingForHelper&) = default;
    };
    struct Uninstalling {
        std::string command;
        std::optional<std::string> note;
        friend bool operator==(const Uninstalling&, const Uninstalling&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Checking {
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    using State = std::variant<Connected, Failed, Deploying, WaitingForHelper, Uninstalling, Idle, Checking>;

    SMBShare share;
    std::int64_t sourceCount = 0;
    bool enabled = false;
    bool hasSettings = false;
    State state = Idle{};

    std::string id() const { return share.shareKey(); }
    friend bool operator==(const NASHelperShareStatus&, const NASHelperShareStatus&) = default;
};

namespace NASHelperCheck {

inline constexpr int firstPort = 8788;
inline constexpr int lastPort = 8797;
inline constexpr double otherPortTimeout = 2.0;
inline constexpr double blockedPause = 2.0;

// The outcome of asking one port for the hello.
struct Probe {
    enum class Kind { answered, unreachable, failed, refused, blocked };
    Kind kind = Kind::unreachable;
    std::shared_ptr<NASHelperClient> client;  // answered
    std::optional<NASHelperHello> hello;      // answered
    std::string reason;                       // unreachable, failed
};

using ProbeFunction =
    std::function<Probe(const NASHelperConfig& settings, int port, const std::string& code, double timeout)>;
// What the check uses; tests inject the probe and the pause.
struct Environment {
    ProbeFunction probe;
    std::function<void(double seconds)> sleep;
};

// "http://" + host + ":" + port, built from parts; none unless the host is a
// host name (letters, digits, ".", "-", "_"), a dotted IPv4 address or a
// bracketed IPv6 address, so the code can only go to that host.
std::optional<std::string> baseURL(const std::string& host, int port);

Probe probeHelper(const NASHelperConfig& settings, int port, const std::string& code, double timeout);
std::optional<std::string> judgeHello(const NASHelperHello& hello, const NASHelperConfig& settings,
                                      const std::string& appVersion);
// Blocks; probes the saved port, then the other ports of the range side by side.
NASHelperConnectResult connectToHelper(const NASHelperConfig& settings, const std::string& code,
                                       const std::string& appVersion, double helloTimeout,
                                       const Environment& environment = {});

}  // namespace NASHelperCheck

// The connection check of one share: its access code from `store`, then the
// agent. Blocks; never throws.
NASHelperConnectResult openNASHelperConnection(const SMBShare& share, const NASHelperConfig& settings,
                                               const std::string& appVersion, platform::SecretStore& store,
                                               const NASHelperCheck::Environment& environment = {});

}  // namespace geminor
