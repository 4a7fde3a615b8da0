/*
 * Runs a NASHelperClient against a TestAgent started on a temporary folder, with option strings
 * that make the agent refuse, stall, flood or answer without end. A call expected to throw mostly
 * goes through errorOf, which turns the exception into a value, so one table can hold successes
 * and failures alike. The tests then compare the error, the results delivered before it and, in
 * places, the agent's own request log or the elapsed time. Setup order matters: the agent needs
 * the folder's path and the client needs the agent's address.
 */
#include "nas/NASHelperClient.h"
#include "nas/NDJSONStreamReader.h"

#include "nas/TestAgent.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using geminor::FileStamp;
using geminor::HashKind;
using geminor::NASHelperClient;
using geminor::NASHelperError;
using geminor::NASHelperException;
using geminor::testing::kAgentCode;
using geminor::testing::ScopedEnvironment;
using geminor::testing::TempFolder;
using geminor::testing::TestAgent;

namespace {

// Gives nullopt when the call returns normally. An exception of another type isn't caught here, so
// it reaches the test framework and fails the test instead of passing for a helper error.
std::optional<NASHelperError> errorOf(const std::function<void()>& call)
{
    try {
        call();
        return std::nullopt;
    } catch (const NASHelperException& exception) {
        return exception.error();
    }
}

TEST(NASHelperClient, HelloOutcomes)
{
    TempFolder root;
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::string code;
        // Empty means the hello must succeed; the text below is then not looked at.
        std::optional<NASHelperError::Kind> kind;
        std::string text;  // the error's text, or its start for a hello that doesn't decode
    };
    const std::vector<Case> cases{
        {"a hello", {}, kAgentCode, std::nullopt, ""},
        {"extra keys are ignored", {"--hello-set", "extra={\"a\":1}"}, kAgentCode, std::nullopt, ""},
        {"no optional keys", {"--hello-drop", "rootReadable"}, kAgentCode, std::nullopt, ""},
        {"a wrong code", {}, "fedcba9876543210fedcba9876543210", NASHelperError::Kind::unauthorized, ""},
        {"401 with a body", {"--status", "hello=401", "--body", "hello={\"helper\":1}"}, kAgentCode,
         NASHelperError::Kind::unauthorized, ""},
        {"no root", {"--hello-drop", "root"}, kAgentCode, NASHelperError::Kind::badResponse, "hello: "},
        {"500", {"--status", "hello=500", "--body", "hello=disk on fire"}, kAgentCode, NASHelperError::Kind::http,
         "disk on fire"},
        {"302 is not followed", {"--redirect", "hello"}, kAgentCode, NASHelperError::Kind::http, ""},
    };
    // Each case gets a new agent, because the options are given at construction and because the
    // success branch expects a log holding just its own request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(root.path().string(), c.knobs);
        ASSERT_TRUE(agent.running());
        NASHelperClient client(agent.baseURL(), c.code);
        std::optional<geminor::NASHelperHello> hello;
        // The hello stays empty if the fetch throws, so it is dereferenced only after the check
        // that no error came back.
        auto error = errorOf([&] { hello = client.fetchHello(5.0); });
        if (!c.kind) {
            ASSERT_FALSE(error) << error->errorDescription();
            EXPECT_EQ(hello->helper, "geminor-helper");
            EXPECT_EQ(hello->protocolVersion, 2);
            EXPECT_EQ(hello->root, root.path().string());
            EXPECT_EQ(agent.requests(), std::vector<std::string>{"GET /v1/hello items=0 auth=ok"});
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, *c.kind);
        // Only a prefix is compared: "hello: " checks the first seven characters and leaves the
        // decoder's wording free, while an empty text matches whatever the error says. A shorter
        // error text makes substr return less, not throw.
        EXPECT_EQ(error->text.substr(0, c.text.size()), c.text);
        if (*c.kind == NASHelperError::Kind::http) {
            // The name is a const char*, so one side has to become a std::string; otherwise the
            // comparison would be between pointers. The two http cases are told apart here: 500
            // for the failing agent, 302 for the redirect, which must surface as an error.
            EXPECT_EQ(error->status, c.name == std::string("500") ? 500 : 302);
        }
    }
    // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
    // fails and no reply is involved.
    NASHelperClient nobody("http://127.0.0.1:1", kAgentCode);
    auto error = errorOf([&] { nobody.fetchHello(2.0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, NASHelperError::Kind::unreachable);
    EXPECT_EQ(error->errorDescription(), "The NAS helper can't be reached (" + error->text + ").");
    // The message is meant for display, so the access code must not appear in it.
    EXPECT_EQ(error->errorDescription().find(kAgentCode), std::string::npos);
}

// A client that followed these variables would connect to port 1 and throw. They are set after the
// agent has started and before the client is built, so the client sees them from its construction
// on.
TEST(NASHelperClient, ADeadProxyChangesNothing)
{
    TempFolder root;
    TestAgent agent(root.path().string());
    ScopedEnvironment environment;
    environment.set("http_proxy", "http://127.0.0.1:1");
    environment.set("HTTP_PROXY", "http://127.0.0.1:1");
    environment.set("ALL_PROXY", "http://127.0.0.1:1");
    NASHelperClient client(agent.baseURL(), kAgentCode);
    EXPECT_NO_THROW(client.fetchHello(5.0));
}

TEST(NASHelperClient, HashItemsCarryWhatTheCallerKnows)
{
    // The stamp wins over the separate size: with a stamp of 5, 7, 1.5 and a known size of 9, "s"
    // is 5. The next item has no stamp, so its 9 becomes "s", and the last knows neither and sends
    // only its id and path.
    EXPECT_EQ(NASHelperClient::hashItemJSON(0, {"a", FileStamp{5, 7, 1.5}, 9}).dump(),
              R"({"i":7,"id":0,"m":1.5,"p":"a","s":5})");
    EXPECT_EQ(NASHelperClient::hashItemJSON(1, {"b", std::nullopt, 9}).dump(), R"({"id":1,"p":"b","s":9})");
    EXPECT_EQ(NASHelperClient::hashItemJSON(2, {"c/d", std::nullopt, std::nullopt}).dump(), R"({"id":2,"p":"c/d"})");
}

TEST(NASHelperClient, HashRequestsAgainstTheAgent)
{
    TempFolder root;
    root.writeFile("one.bin", 10);
    root.writeFile("dir/two.bin", 100);
    TestAgent agent(root.path().string());
    NASHelperClient client(agent.baseURL(), kAgentCode);

    std::vector<std::string> results;
    // Flattens each callback into one string, such as "0:h" for a hash or "2:x:" and the reason
    // for a failure, so that order, ids and reasons are checked in one comparison.
    auto onResult = [&](std::size_t id, std::optional<std::pair<geminor::platform::DigestValue, FileStamp>> hash,
                        std::optional<std::string> reason) {
        results.push_back(std::to_string(id) + (hash ? ":h" : ":x:" + reason.value_or("")));
    };
    // Ids are positions in this list. The last item names one.bin again but claims 11 bytes where
    // the file has 10, so it must come back as changed, while item 1 claims no size and is hashed
    // as found. A failed item is reported by itself and doesn't end the request.
    client.requestHashes(HashKind::md5, 3, 2,
                         {{"one.bin", std::nullopt, 10}, {"dir/two.bin", std::nullopt, std::nullopt},
                          {"missing", std::nullopt, std::nullopt}, {"one.bin", std::nullopt, 11}},
                         onResult);
    EXPECT_EQ(results, (std::vector<std::string>{"0:h", "1:h", "2:x:No such file or directory", "3:x:size changed"}));
    results.clear();
    // An empty list still makes a request, as the log below shows with items=0, but brings no
    // callback.
    client.requestHashes(HashKind::md5, 3, 2, {}, onResult);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(agent.requests(),
              (std::vector<std::string>{"POST /v1/hash items=4 auth=ok", "POST /v1/hash items=0 auth=ok"}));
}

TEST(NASHelperClient, CancellationEndsARequestQuickly)
{
    TempFolder root;
    for (int i = 0; i < 4; ++i)
        root.writeFile("f" + std::to_string(i), 10);
    // The agent goes quiet for 10 s after two results, so a request that ends within the 5 s
    // checked below must have noticed the cancellation during the silence, not at the next line.
    TestAgent agent(root.path().string(), {"--pause-ms", "10000", "--pause-after", "2"});
    NASHelperClient client(agent.baseURL(), kAgentCode);
    std::atomic<int> answered{0};
    std::atomic<bool> cancel{false};
    // Cancels from a second thread, since the request blocks this one; both shared values are
    // atomic for that reason. The 2 has to match --pause-after: waiting for a third result would
    // last through the pause.
    std::thread canceller([&] {
        while (answered.load() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<NASHelperClient::HashItem> items;
    for (int i = 0; i < 4; ++i)
        items.push_back({"f" + std::to_string(i), std::nullopt, std::nullopt});
    auto error = errorOf([&] {
        client.requestHashes(HashKind::md5, 3, 1, items, [&] { return cancel.load(); },
                             [&](auto, auto, auto) { ++answered; });
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    canceller.join();
    EXPECT_EQ(error, NASHelperError::cancelled());
    EXPECT_EQ(answered.load(), 2);
    EXPECT_LT(seconds, 5.0);
}

TEST(NASHelperClient, AReplyThatStallsPastTheIdleLimitIsUnreachable)
{
    TempFolder root;
    root.writeFile("f", 10);
    // The pause comes after the only result, so having every hash isn't enough: the request is
    // complete only when the reply ends. The 3 s of silence exceed the idle limit of 1 s.
    TestAgent agent(root.path().string(), {"--pause-ms", "3000", "--pause-after", "1"});
    NASHelperClient::Limits limits;
    limits.idleSeconds = 1;
    NASHelperClient client(agent.baseURL(), kAgentCode, limits);
    auto error = errorOf([&] {
        client.requestHashes(HashKind::md5, 3, 1, {{"f", std::nullopt, std::nullopt}}, [](auto, auto, auto) {});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, NASHelperError::Kind::unreachable);
}

// A hash reply must keep bringing results: a result line growing a byte at a
// time, or lines that bring none (ends, progress, errors of no file), end it
// after the limit with its own error, where before it waited for the whole
// reply's limit of seven days; a reply slow but bringing a result within the
// limit is read whole.
TEST(NASHelperClient, AHashReplyThatBringsNoResultEndsAtTheLimit)
{
    TempFolder root;
    std::vector<NASHelperClient::HashItem> items;
    for (int i = 0; i < 4; ++i) {
        root.writeFile("f" + std::to_string(i), 10);
        items.push_back({"f" + std::to_string(i), std::nullopt, std::nullopt});
    }
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        bool ends;       // with the error
        // Hashes that must have been delivered by the time the request ends, with or without the
        // error.
        std::size_t results;
    };
    // The unending cases keep bytes coming, so a limit on silence alone wouldn't stop them. The
    // last case sends four results a second apart: about 4 s in all, longer than the 2 s limit,
    // which therefore has to start again at each result.
    const std::vector<Case> cases{
        {"a result growing a byte at a time", {"--unending-hash-line", "--slow-ms", "100"}, true, 0},
        {"its end over and over", {"--filler", R"(hash={"t":"e","files":4})", "--line-ms", "1"}, true, 0},
        {"a flood of lines with no result", {"--filler", R"(hash={"t":"p","files":0})", "--line-ms", "1"}, true, 0},
        {"an error over and over after a result",
         {"--filler", R"(hash={"t":"q","error":"disk failed"})", "--filler-after", "1", "--line-ms", "100"}, true, 1},
        {"a result each second", {"--line-ms", "1000"}, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(root.path().string(), c.knobs);
        ASSERT_TRUE(agent.running());
        NASHelperClient client(agent.baseURL(), kAgentCode, {.totalSeconds = 30, .recordSeconds = 2});
        std::size_t results = 0;
        const auto start = std::chrono::steady_clock::now();
        auto error = errorOf([&] {
            // Counts only callbacks that carry a hash, so a reported failure doesn't pass for a
            // result.
            client.requestHashes(HashKind::md5, 3, 1, items, [&](auto, auto hash, auto) { results += hash ? 1 : 0; });
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(error ? error->errorDescription() : "",
                  c.ends ? NASHelperError::badResponse("no new hash result for 2 s").errorDescription() : "");
        EXPECT_EQ(results, c.results);
        // The limit and what the reader and the agent take, well before the
        // whole reply's limit of 30 s (a sanitized build on a busy machine
        // reads a flood slowly).
        EXPECT_LT(seconds, c.ends ? 15.0 : 25.0);
    }
}

// Agents that answer without end: the client reads a bounded part and stops.
TEST(NASHelperClient, AnErrorReplyWithoutEndIsReadOnlyToItsStart)
{
    TempFolder root;
    const std::string accented = "\xC3\xA9";  // two bytes: the cut must not split one
    std::string shown;
    // Builds the expected text: whole two-byte characters, with three bytes kept free for the
    // ellipsis added below. With a limit of 10 bytes, for example, three characters would fit in
    // the first 7, giving 6 + 3 = 9 bytes.
    while (shown.size() + accented.size() <= geminor::NDJSONStreamReader::maximumErrorBodyBytes - 3)
        shown += accented;
    shown += "\xE2\x80\xA6";
    struct Case {
        const char* route;
        std::function<void(const NASHelperClient&)> call;
    };
    // The same cut must apply to a plain fetch and to both kinds of streamed request. The hello's
    // own limit of 30 s lies well above the 10 s checked below, so a timeout can't pass for
    // stopping early.
    const std::vector<Case> cases{
        {"hello", [](const NASHelperClient& client) { client.fetchHello(30.0); }},
        {"hash",
         [](const NASHelperClient& client) {
             client.requestHashes(HashKind::md5, 3, 1, {{"f", std::nullopt, std::nullopt}}, [](auto, auto, auto) {});
         }},
        {"discover",
         [](const NASHelperClient& client) {
             client.streamRequest("v1/discover", {{"path", ""}}, [](const auto&) { return std::nullopt; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string route = c.route;
        TestAgent agent(root.path().string(), {"--status", route + "=500", "--body", route + "=" + accented,
                                               "--body-bytes", route + "=0"});
        ASSERT_TRUE(agent.running());
        NASHelperClient client(agent.baseURL(), kAgentCode);
        const auto start = std::chrono::steady_clock::now();
        auto error = errorOf([&] { c.call(client); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, NASHelperError::Kind::http);
        EXPECT_EQ(error->status, 500);
        EXPECT_EQ(error->text, shown);
        EXPECT_LT(seconds, 10.0);  // the body has no end: only stopping ends the request
    }
}

TEST(NASHelperClient, AListingWithoutEndStopsAtItsFileLimit)
{
    TempFolder root;
    TestAgent agent(root.path().string(), {"--endless-files"});
    NASHelperClient client(agent.baseURL(), kAgentCode);
    // The real limit would make the test far too slow, so only its size is checked here and the
    // loop below lowers it to 5000.
    EXPECT_GE(geminor::DiscoverReplyState::defaultMaximumFiles, 10'000'000u);
    for (const bool plainLines : {true, false}) {
        SCOPED_TRACE(plainLines ? "plain lines" : "decoded lines");
        // Both line handlers work on this one state, which must outlive the request because the
        // checks read it afterwards. A new one for each pass starts the count at zero.
        geminor::DiscoverReplyState state;
        state.maximumFiles = 5000;
        auto error = errorOf([&] {
            // The last argument is a handler for raw lines. Passing an empty one leaves the lines
            // to parseDiscoverLine, so the two passes show that the limit holds on either path.
            client.streamRequest("v1/discover", {{"path", ""}}, [] { return false; },
                                 geminor::parseDiscoverLine(state, nullptr),
                                 plainLines ? geminor::takePlainFileLine(state) : NASHelperClient::RawLineHandler{});
        });
        EXPECT_EQ(error, NASHelperError::badResponse("the file list is longer than 5000 files"));
        // The file that goes over the limit is refused before it is stored, so the list holds
        // exactly 5000 entries.
        EXPECT_EQ(state.files.size(), 5000u);
        EXPECT_EQ(state.received, 5000u);
    }
}

TEST(NASHelperClient, ErrorTexts)
{
    EXPECT_EQ(NASHelperError::http(500, "x").errorDescription(), "The NAS helper returned an error (500): x");
    EXPECT_EQ(NASHelperError::badResponse("y").errorDescription(), "The NAS helper sent an unexpected response: y");
    EXPECT_EQ(NASHelperError::unauthorized().errorDescription(), "The NAS helper refused the access code.");
    EXPECT_EQ(NASHelperError::cancelled().errorDescription(), "Cancelled.");
    EXPECT_EQ(NASHelperError::localNetworkBlocked().errorDescription(),
              "This computer is blocking Geminor from the local network, so it can't reach the NAS helper. Allow "
              "Geminor to reach the local network in the firewall's settings, then connect again.");
    // The fourth argument lets the caller choose the error for a failed connection. The same
    // address without it gives unreachable in HelloOutcomes.
    NASHelperClient mapped("http://127.0.0.1:1", kAgentCode, {},
                           [](int, const std::string&) { return NASHelperError::localNetworkBlocked(); });
    EXPECT_EQ(errorOf([&] { mapped.fetchHello(1.0); }), NASHelperError::localNetworkBlocked());
}

}  // namespace
