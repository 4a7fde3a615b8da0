/*
 * Exercises the route from saved NAS helper settings to a live connection or a worded error. The
 * table tests call connectToHelper with probe and sleep replaced, so they can record which ports
 * are asked, with which time limit, and what comes of it. Hello judging and URL building are
 * tested as plain functions. The share-level tests go through openNASHelperConnection, which needs
 * the access code from a secret store before it asks a port; the last one lets it probe real
 * loopback ports.
 */
#include "nas/NASHelperConnection.h"

#include "nas/MemorySecretStore.h"
#include "nas/TestAgent.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using geminor::NASHelperConfig;
using geminor::NASHelperConnectError;
using geminor::NASHelperConnection;
using geminor::NASHelperHello;
namespace check = geminor::NASHelperCheck;
using Probe = check::Probe;

namespace {

const std::string kDeployment = "0a1b2c3d-0000-4000-8000-000000000001";
// Differs from kDeployment in the last digit alone, so comparing just a prefix would take the two
// for the same deployment.
const std::string kOtherDeployment = "0a1b2c3d-0000-4000-8000-000000000002";

// A hello that judgeHello accepts for version 1.3.3; tests spoil parts of a copy. The two trailing
// optionals stay empty, which the "acceptable" verdict shows to be no ground for refusal.
NASHelperHello hello(const std::string& deployment = kDeployment)
{
    return NASHelperHello{"geminor-helper", "1.3.3", 2, 2, "nas", deployment, "/share", std::nullopt, std::nullopt};
}

// Every answered probe carries the same client address, whichever port was asked. The port a test
// reads back from the connection therefore has to come from the probing, not from this client.
Probe answered(const std::string& deployment = kDeployment)
{
    Probe probe;
    probe.kind = Probe::Kind::answered;
    probe.client = std::make_shared<geminor::NASHelperClient>("http://nas:1", "c");
    probe.hello = hello(deployment);
    return probe;
}
Probe outcome(Probe::Kind kind, std::string reason = {})
{
    Probe probe;
    probe.kind = kind;
    probe.reason = std::move(reason);
    return probe;
}

TEST(NASHelperCheck, ConnectionOutcomes)
{
    // Head and tail of the message for a search that found nothing. A reason from the saved port
    // goes between them, as "; timed out" does in one case; without one they join directly.
    const std::string nothing = "No NAS helper for this share answered at nas (ports 8788\u20138797";
    const std::string tail = "). Deploy it, or start it again on the NAS.";
    struct Case {
        const char* name;
        int savedPort;
        std::vector<std::map<int, Probe>> rounds;  // the saved port's probes, then the scan's
        std::variant<int, NASHelperConnectError> expected;  // the connection's port, or the error
        std::vector<int> asked;
        int sleeps = 0;
    };
    // The saved port is asked first and, unless it answers or is blocked, the range 8788 to 8797
    // follows without asking it twice. With 8790 saved and unreachable, the list has ten ports and
    // 8790 once; with 9000 saved it has eleven. A blocked probe instead waits once and repeats the
    // same port, which gives 8788 twice and no scan. A refusal or failure of the saved port is
    // reported only when the scan finds no agent of this deployment.
    const std::vector<Case> cases{
        {"saved port answers", 8790, {{{8790, answered()}}}, 8790, {8790}},
        {"found on another port", 8790,
         {{{8790, outcome(Probe::Kind::unreachable, "refused")}}, {{8795, answered()}}}, 8795,
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"two ports answer: the lower wins", 8788,
         {{{8788, outcome(Probe::Kind::unreachable, "x")}}, {{8796, answered()}, {8792, answered()}}}, 8792,
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"a saved port outside the range", 9000, {{{9000, outcome(Probe::Kind::unreachable, "x")}}, {{8797, answered()}}},
         8797, {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797, 9000}},
        {"another deployment only", 8788, {{{8788, answered(kOtherDeployment)}}},
         NASHelperConnectError{nothing + tail, true, false},
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"the saved port refuses", 8789, {{{8789, outcome(Probe::Kind::refused)}}},
         NASHelperConnectError{"A NAS helper at nas (port 8789) refused this computer's access code. It serves "
                               "another share, or was started before this computer's code was set. Deploy the "
                               "helper and run the command again.",
                               true, true},
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"two scanned ports refuse", 8788,
         {{{8788, outcome(Probe::Kind::unreachable, "x")}},
          {{8794, outcome(Probe::Kind::refused)}, {8790, outcome(Probe::Kind::refused)}}},
         NASHelperConnectError{"A NAS helper at nas (port 8790, 8794) refused this computer's access code. It serves "
                               "another share, or was started before this computer's code was set. Deploy the "
                               "helper and run the command again.",
                               true, true},
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"the saved port is unreachable", 8788, {{{8788, outcome(Probe::Kind::unreachable, "timed out")}}},
         NASHelperConnectError{nothing + "; timed out" + tail, true, false},
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"the saved port fails and nothing else answers", 8788,
         {{{8788, outcome(Probe::Kind::failed, "bad hello")}}},
         NASHelperConnectError{"The NAS helper at nas:8788 failed: bad hello", false, true},
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"the saved port fails but the agent moved", 8788,
         {{{8788, outcome(Probe::Kind::failed, "bad hello")}}, {{8791, answered()}}}, 8791,
         {8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797}},
        {"blocked once", 8788, {{{8788, outcome(Probe::Kind::blocked)}}, {{8788, answered()}}}, 8788, {8788, 8788}, 1},
        {"blocked twice", 8788, {{{8788, outcome(Probe::Kind::blocked)}}, {{8788, outcome(Probe::Kind::blocked)}}},
         NASHelperConnectError{geminor::NASHelperError::localNetworkBlocked().errorDescription(), false, false},
         {8788, 8788}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Probes may arrive from several threads, so the lock guards the list of ports and the
        // count of saved-port calls.
        std::mutex mutex;
        std::vector<int> asked;
        int savedAsked = 0;
        int sleeps = 0;
        check::Environment environment;
        environment.probe = [&](const NASHelperConfig&, int port, const std::string& code, double timeout) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(code, "code");
            asked.push_back(port);
            if (port == c.savedPort) {
                EXPECT_EQ(timeout, 5.0);
                // The first call reads round 0, the second round 1, and later calls stay on the
                // last one. In "blocked twice" the indexes are 0 and 1; with a single round the
                // answer is the same however often the port is asked.
                const auto& round = c.rounds[std::min<std::size_t>(static_cast<std::size_t>(savedAsked++), c.rounds.size() - 1)];
                auto found = round.find(port);
                if (found != round.end())
                    return found->second;
            } else {
                EXPECT_EQ(timeout, 2.0);
                // A lone round describes the saved port, so the scan then gets nothing from the
                // table. With two, the last round speaks for the other ports.
                if (c.rounds.size() > 1 && c.rounds.back().contains(port))
                    return c.rounds.back().at(port);
            }
            return outcome(Probe::Kind::unreachable, "nothing");
        };
        // Returns at once, so the two-second pause before a retry is counted but costs the test no
        // time.
        environment.sleep = [&](double seconds) {
            EXPECT_EQ(seconds, 2.0);
            ++sleeps;
        };
        NASHelperConfig settings{"nas/s", "nas", c.savedPort, kDeployment, true};
        auto result = check::connectToHelper(settings, "code", "1.3.3", 5.0, environment);
        // Sorting drops the order of the scan, which the test leaves open, but keeps repeats: a
        // port asked twice still shows up twice.
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(sleeps, c.sleeps);
        if (std::holds_alternative<int>(c.expected)) {
            // The streamed std::get is evaluated only if the assertion fails, when the result does
            // hold an error, so it can't throw on success.
            ASSERT_TRUE(std::holds_alternative<NASHelperConnection>(result))
                << std::get<NASHelperConnectError>(result).message;
            EXPECT_EQ(std::get<NASHelperConnection>(result).port, std::get<int>(c.expected));
        } else {
            ASSERT_TRUE(std::holds_alternative<NASHelperConnectError>(result));
            EXPECT_EQ(std::get<NASHelperConnectError>(result), std::get<NASHelperConnectError>(c.expected));
        }
    }
}

TEST(NASHelperCheck, Verdicts)
{
    NASHelperConfig settings{"nas/s", "nas", 8790, kDeployment, true};
    struct Case {
        const char* name;
        std::function<void(NASHelperHello&)> change;
        std::optional<std::string> verdict;
    };
    // An unreadable share takes precedence over the versions: with protocol 3 as well, only the
    // reading is reported. Wrong protocol, core revision and version are gathered into one
    // message. The helper's name is compared with its case.
    const std::vector<Case> cases{
        {"acceptable", [](NASHelperHello&) {}, std::nullopt},
        {"another helper by case", [](NASHelperHello& h) { h.helper = "Geminor-Helper"; },
         "Something other than the Geminor NAS helper is answering at nas:8790 (\"Geminor-Helper\")."},
        {"unreadable with wrong versions", [](NASHelperHello& h) { h.rootReadable = false; h.protocolVersion = 3; },
         "The NAS helper at nas:8790 is running but can't read the share on the NAS: no reason given"},
        {"unreadable with a reason", [](NASHelperHello& h) { h.rootReadable = false; h.rootProblem = "EACCES"; },
         "The NAS helper at nas:8790 is running but can't read the share on the NAS: EACCES"},
        {"three reasons", [](NASHelperHello& h) { h.protocolVersion = 3; h.coreRevision = 1; h.version = "1.0"; },
         "The NAS helper at nas:8790 needs an update (protocol 3, this app needs 2; core revision 1, this app needs "
         "2; version 1.0, this app is 1.3.3). Deploy the helper and run the command again to update it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = hello();
        c.change(h);
        EXPECT_EQ(check::judgeHello(h, settings, "1.3.3"), c.verdict);
    }
}

TEST(NASHelperCheck, AddressesBuiltFromParts)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"nas.local", "http://nas.local:8788/"},
        {"192.168.1.20", "http://192.168.1.20:8788/"},
        {"my_nas-2", "http://my_nas-2:8788/"},
        {"[fe80::1]", "http://[fe80::1]:8788/"},
        {"evil.com/x?", std::nullopt},
        {"user@evil.com", std::nullopt},
        {"nas#frag", std::nullopt},
        {"nas:80", std::nullopt},
        {"[not-v6]", std::nullopt},
        {"", std::nullopt},
        {"n\xC3\xA4s", std::nullopt},
    };
    for (const auto& [host, url] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(check::baseURL(host, 8788), url);
    }
    NASHelperConfig settings{"x/s", "evil.com/x?", 8788, kDeployment, true};
    bool probed = false;
    check::Environment environment;
    environment.probe = [&](auto&&...) {
        probed = true;
        return Probe{};
    };
    // An unusable address is refused before the first probe, so no port is asked.
    auto result = check::connectToHelper(settings, "code", "1.3.3", 5.0, environment);
    EXPECT_EQ(std::get<NASHelperConnectError>(result),
              (NASHelperConnectError{"The NAS address \"evil.com/x?\" can't be used in a URL.", false, false}));
    EXPECT_FALSE(probed);
}

TEST(NASHelperCheck, OpeningAShareConnection)
{
    geminor::testing::MemorySecretStore store;
    geminor::SMBShare share{"NAS", "media", "/mnt/media", ""};
    NASHelperConfig settings{"nas/media", "nas", 8788, kDeployment, true};
    check::Environment never;
    never.probe = [](auto&&...) -> Probe {
        ADD_FAILURE() << "no request expected";
        return Probe{};
    };
    // The folder check comes before the code lookup: the store is still empty here, yet the
    // message is about the folder.
    auto inside = share;
    inside.subPath = "photos";
    EXPECT_EQ(std::get<NASHelperConnectError>(geminor::openNASHelperConnection(inside, settings, "1.3.3", store, never)),
              (NASHelperConnectError{"/mnt/media is a folder inside the share media, not the share itself. Mount the "
                                     "whole share to use the NAS helper.",
                                     false, false}));
    // A missing code and a store that can't be read are told apart, in the flags too: true, false
    // here and false, true below.
    EXPECT_EQ(std::get<NASHelperConnectError>(geminor::openNASHelperConnection(share, settings, "1.3.3", store, never)),
              (NASHelperConnectError{"This computer has no access code for nas/media. Deploy the helper to create one.",
                                     true, false}));
    store.failWith = std::pair(1, "locked");
    EXPECT_EQ(std::get<NASHelperConnectError>(geminor::openNASHelperConnection(share, settings, "1.3.3", store, never)),
              (NASHelperConnectError{"The access code couldn't be read: Keyring error: locked", false, true}));
}

// Real agents on the real ports of this test's own loopback address.
TEST(NASHelperCheck, FindsAMovedAgentOnTheRealPorts)
{
    geminor::testing::TempFolder root;
    const auto host = geminor::testing::ownLoopbackAddress();
    const std::string code = geminor::testing::kAgentCode;
    // Another share's agent holds 8788; this share's agent moved on to 8789.
    geminor::testing::TestAgent other(root.path().string(), {}, host, 8788, 8788, "ffffffffffffffffffffffffffffffff",
                                      kOtherDeployment);
    // The outcome depends on both ports, so the assertions below stop the test if either agent
    // ended up elsewhere.
    geminor::testing::TestAgent mine(root.path().string(), {}, host, 8789, 8797, code, kDeployment);
    ASSERT_EQ(other.port(), 8788);
    ASSERT_EQ(mine.port(), 8789);
    geminor::testing::MemorySecretStore store;
    const geminor::SMBShare share{host, "media", "/mnt", ""};
    geminor::NASHelperKeychain::storeAccessCode(code, share.shareKey(), geminor::NASHelperKeychain::service, store);
    // The saved port is the one held by the other share's agent. Its code and deployment differ
    // from ours, so the search has to move past it and find 8789 in the scan.
    NASHelperConfig settings{share.shareKey(), host, 8788, kDeployment, true};
    auto result = geminor::openNASHelperConnection(share, settings, "1.3.3", store);
    ASSERT_TRUE(std::holds_alternative<NASHelperConnection>(result)) << std::get<NASHelperConnectError>(result).message;
    EXPECT_EQ(std::get<NASHelperConnection>(result).port, 8789);
    EXPECT_EQ(std::get<NASHelperConnection>(result).client->baseURL(), "http://" + host + ":8789/");
}

}  // namespace
