// The helper program as a whole: start-up, notices, SIGTERM, who gets served,
// and serving several connections at once.

#include "HelperDaemon.h"

#include "helper/HelperLogger.h"
#include "support/LookAlikeNames.h"
#include "support/TestFiles.h"

#include <fcntl.h>
#include <future>
#include <sstream>
#include <thread>

using namespace geminor::protocol;
using namespace geminor::testing;
using geminor::helper::HelperLogger;
using geminor::platform::HelperTransport::CallStatus;

namespace {

// The texts of the log lines under `home`, without what precedes them. The text begins after the
// second "] " of a line: in "[t] [l] hi" the first is at 2, the search goes on from 4 and finds
// the next at 6, and the text from 8 on is "hi". A "] " later in the message itself is kept.
std::vector<std::string> logMessages(const std::string& home)
{
    std::vector<std::string> messages;
    std::istringstream in(readFile(home + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName));
    for (std::string line; std::getline(in, line);) {
        auto end = line.find("] ", line.find("] ") + 2);
        messages.push_back(line.substr(end + 2));
    }
    return messages;
}

// With 0 as its last start, rfind can match at the very beginning and nowhere else, so a prefix
// found further on does not count.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Follows one root client from the first ping to the end of the helper, then compares the log line
// by line. The order of the calls matters, because the log is checked by index: start, notice, the
// two initializations, and SIGTERM last.
TEST(HelperDaemon, AnswersTheFixedRequestsAndLogsForTheConnectedUser)
{
    // Declared before the daemon and so destroyed after it: the folder outlives the helper that
    // writes its log there.
    TempFolder homes("geminor-homes");
    std::string home = homes / "root-home";
    std::filesystem::create_directories(home);
    HelperDaemonOptions options;
    // The test connects from its own process, which runs as root, so the home that counts is the
    // one for user 0.
    options.userHomes = {{0, home}};
    HelperDaemon daemon(options);
    // `started()` is true once the notice of becoming active has arrived. Without this stop, the
    // calls below would fail one after another and hide the diagnostics that tell why.
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();

    auto ping = daemon.reply(TestHelperConnectionRequest{});
    EXPECT_TRUE(ping.success);
    EXPECT_EQ(ping.errorMessage, "Helper tool is responding correctly");
    auto version = daemon.reply(GetHelperVersionRequest{});
    EXPECT_EQ(version.version, "1.0.3");
    EXPECT_EQ(version.message, "Version 1.0.3");
    EXPECT_FALSE(std::filesystem::exists(home + "/.local"));  // nothing is written before the home is known

    // The client's text is kept and logged (escaped); the log goes to the
    // connecting user's home, never to the folder the client names.
    std::string claimed = homes / "claimed";
    // Unescaped, the line break would end the log line and let "forged" pass for an entry of its
    // own. The check of messages[2] expects a backslash and an "n" in its place.
    auto first = daemon.reply(InitializeHelperForUserRequest{claimed + "\nforged"});
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.errorMessage, "");
    auto second = daemon.reply(InitializeHelperForUserRequest{"/other/home"});
    EXPECT_TRUE(second.success);
    EXPECT_FALSE(std::filesystem::exists(claimed));

    EXPECT_EQ(daemon.terminate(), 0);  // exit status 0, not killed by the signal
    // Read after `terminate()` has reaped the process, so the line about SIGTERM is already in the
    // file.
    auto messages = logMessages(home);
    // Guards the indexing below: on a shorter log, messages[3] would read past the end of the
    // vector.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_TRUE(startsWith(messages[0], "Helper tool started — version 1.0.3, build ")) << messages[0];
    // The build time differs from build to build, so its length is compared and not its digits.
    // The date in the expected text is a sample of the same form.
    EXPECT_EQ(messages[0].size(), std::string("Helper tool started — version 1.0.3, build 2025-01-31T12:34:56Z").size());
    EXPECT_EQ(messages[1], "Posted didBecomeActive system notice");
    EXPECT_EQ(messages[2], "Initialized for user: " + claimed + "\\nforged");
    EXPECT_EQ(messages[3], "Initialized for user: /other/home");
    EXPECT_EQ(messages.back(), "Received SIGTERM, notifying app and exiting");
    // The helper is gone by now, but its notice reaches the test on the observer's thread and may
    // still be under way, hence a wait and not a plain look.
    EXPECT_TRUE(daemon.waitForNotice(helperDidBecomeInactiveNotice));
}

// A client's text cannot turn its log line around either: "h", right-to-left
// override, "gnp.exe" would read "hexe.png".
TEST(HelperDaemon, LogsAClientsDirectionMarksEscaped)
{
    TempFolder homes("geminor-homes");
    std::string home = homes / "root-home";
    std::filesystem::create_directories(home);
    HelperDaemonOptions options;
    options.userHomes = {{0, home}};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();

    // The marks are three code points of three UTF-8 bytes each: U+202E is E2 80 AE, U+2066 is E2
    // 81 A6 and U+2069 is E2 81 A9. The log must spell out all nine bytes as \x escapes, while the
    // letters around them stay as they are.
    EXPECT_TRUE(daemon.reply(InitializeHelperForUserRequest{"/home/h\u202Egnp.exe/\u2066x\u2069"}).success);
    EXPECT_EQ(daemon.terminate(), 0);
    auto messages = logMessages(home);
    // Looks for the whole message wherever it stands, so the test does not depend on how many
    // lines come before it.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Initialized for user: /home/h\\xE2\\x80\\xAEgnp.exe/\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"),
              messages.end())
        << readFile(home + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName);
}

// Names that look alike as they are, or that spell another name's escapes,
// read apart in the helper's log too.
TEST(HelperDaemon, LogsNamesThatLookAlikeApart)
{
    TempFolder homes("geminor-homes");
    std::string home = homes / "root-home";
    std::filesystem::create_directories(home);
    HelperDaemonOptions options;
    options.userHomes = {{0, home}};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();

    // One request of all the names: the log keeps only so many lines of a
    // user's requests a minute.
    std::string path, shown;
    // Builds the request and the expected text in step, with the same slashes between the names.
    // The comparison below is of the complete line, so one name shown wrongly fails it.
    for (const auto& name : lookAlikeNames()) {
        path += "/" + name.name;
        shown += "/" + name.shown;
    }
    EXPECT_TRUE(daemon.reply(InitializeHelperForUserRequest{path}).success);
    EXPECT_EQ(daemon.terminate(), 0);
    auto messages = logMessages(home);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Initialized for user: " + shown), messages.end())
        << readFile(home + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName);
}

// Sends three requests through the probe as two users and then looks in three places: the member's
// log, root's home and the helper's standard error.
TEST(HelperDaemon, EachUsersLinesGoToThatUsersLogOnly)
{
    // The log is placed for the member who comes first; root comes later,
    // and what root did must not be read in the member's log.
    TempFolder homes("geminor-homes");
    std::string memberHome = homes / "member";
    std::string rootHome = homes / "root";
    std::filesystem::create_directories(memberHome);
    std::filesystem::create_directories(rootHome);
    HelperDaemonOptions options;
    // The requests must come from processes of different users, so the probe sends them. This test
    // binary is not on the list, and `daemon.reply()` would be refused here.
    options.allowed = {GEMINOR_HELPER_PROBE};
    // Without the added databases the member's user id would belong to no allowed group, and its
    // requests would be turned away.
    options.withTestUsers = true;
    options.userHomes = {{TestUsers::member, memberHome}, {0, rootHome}};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();

    struct Case {
        std::string who;
        uid_t uid;
        std::string home;
    } cases[] = {
        {"member", TestUsers::member, "/claimed/by/the/member"},
        {"root", 0, "/claimed/by/root"},
        {"member again", TestUsers::member, "/claimed/again"},
    };
    // The order is the point: the member's first request settles where the log lies, root's comes
    // in between, and the member's second shows that its lines still reach its own log afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto result = callAs(c.uid, daemon.socket(), InitializeHelperForUserRequest{c.home});
        // `callAs` fills in the reply for the status `replied` and no other, so the test stops
        // here before it looks inside.
        ASSERT_EQ(result.status, CallStatus::replied) << result.detail;
        EXPECT_TRUE(result.reply->success);
    }
    EXPECT_EQ(daemon.terminate(), 0);

    auto messages = logMessages(memberHome);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Initialized for user: /claimed/by/the/member"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Initialized for user: /claimed/again"), messages.end());
    // Searches for a part of the line rather than a whole message, so root's path is noticed in
    // whatever wording it might appear.
    for (const auto& message : messages)
        EXPECT_EQ(message.find("/claimed/by/root"), std::string::npos) << message;
    // Root has a home configured too, but gets no log there. Its line is expected on standard
    // error instead, as the next check shows.
    EXPECT_FALSE(std::filesystem::exists(rootHome + "/.local"));
    EXPECT_NE(daemon.diagnostics().find("Initialized for user: /claimed/by/root"), std::string::npos)
        << daemon.diagnostics();

    // The member's log, and the folders the helper made for it, are the
    // member's alone.
    struct Made {
        std::string path;
        mode_t mode;
    } made[] = {
        {memberHome + "/.local", 0700},
        {memberHome + "/.local/state", 0700},
        {memberHome + "/" + HelperLogger::logFolderUnderHome, 0700},
        {memberHome + "/" + HelperLogger::logFolderUnderHome + "/" + HelperLogger::logFileName, 0600},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.path);
        struct stat status {};
        // lstat does not follow links: a symbolic link in one of these places would be judged by
        // its own mode and owner, not by those of its target.
        ASSERT_EQ(::lstat(m.path.c_str(), &status), 0);
        // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so
        // one of those set by surprise fails the comparison as well.
        EXPECT_EQ(status.st_mode & 07777, m.mode);
        // The helper runs as root, so what it creates would be root's unless it is given to the
        // member.
        EXPECT_EQ(status.st_uid, TestUsers::member);
    }
}

TEST(HelperDaemon, EndsOnSigtermWithStatusZeroEvenBeforeAnyClient)
{
    TempFolder homes("geminor-homes");
    HelperDaemonOptions options;
    options.userHomes = {{0, homes.path()}};
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    // A second SIGTERM during termination must not end the process by the
    // default action.
    int status = daemon.terminate(2);
    // The raw status tells an exit from a death by signal. WEXITSTATUS means something for an exit
    // alone, so this has to hold before the next line.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(daemon.waitForNotice(helperDidBecomeInactiveNotice));
    // No home was ever given: the buffered lines are lost with the process.
    EXPECT_FALSE(std::filesystem::exists(homes.path() / ".local"));
}

TEST(HelperDaemon, ServesTheSocketSystemdHandsOver)
{
    HelperDaemonOptions options;
    // The fixture binds and listens on its own socket, passes it on as descriptor 3 with
    // LISTEN_PID and LISTEN_FDS set, and writes another path, run/configured.sock, into the
    // configuration.
    options.socketActivated = true;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    // The fixture's client connects to the socket handed over, so an answer shows that the helper
    // accepts connections on it.
    EXPECT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    // A helper that ignored the handed-over socket and opened the configured one would have left
    // this file.
    EXPECT_FALSE(std::filesystem::exists(daemon.folder() / "run/configured.sock"));
    EXPECT_EQ(daemon.terminate(), 0);
}

// Tests the two conditions for being served one at a time: first root with the wrong executable,
// then the right executable under six user ids.
TEST(HelperDaemon, ServesOnlyAllowedExecutablesRunByAllowedUsers)
{
    // Only the probe is allowed: this test binary is refused before any
    // operation runs, although it runs as root.
    HelperDaemonOptions options;
    options.allowed = {GEMINOR_HELPER_PROBE};
    options.withTestUsers = true;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    std::string folder = daemon.folder() / "must-not-exist";
    // `call` and not `reply`, which would report the expected refusal as a failure. Creating a
    // folder leaves a trace on disk, so its absence below shows that the operation did not run.
    auto refused = daemon.call(CreateDirectoryRequest{folder}, 10);
    EXPECT_EQ(refused.status, CallStatus::notAuthorised);
    EXPECT_FALSE(refused.reply);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The connection was made by this very process, so its own id must be in the complaint.
    EXPECT_NE(daemon.diagnostics().find("refused a connection from process " + std::to_string(::getpid())),
              std::string::npos)
        << daemon.diagnostics();
    EXPECT_NE(daemon.diagnostics().find("not an allowed executable"), std::string::npos);

    // The allowed executable is served only for root and the members of an
    // allowed group, by primary or supplementary group.
    struct Case {
        std::string who;
        uid_t uid;
        std::string output;
    } cases[] = {
        {"root", 0, "replied 1\nHelper tool is responding correctly\n"},
        {"member by a supplementary group", TestUsers::member, "replied 1\nHelper tool is responding correctly\n"},
        {"member by the primary group", TestUsers::primaryMember,
         "replied 1\nHelper tool is responding correctly\n"},
        {"outsider", TestUsers::outsider, "notAuthorised 0\n"},
        {"nobody", kNobody, "notAuthorised 0\n"},
        {"a user no database knows", 61999, "notAuthorised 0\n"},
    };
    // `asUser` sets the group to the user id and clears the supplementary groups, so the probe
    // never carries the allowed group itself. The primary member, for example, runs with group
    // 61003 although its passwd entry says 61100. The helper must therefore look membership up in
    // its databases by user id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto [status, output] = captureProgram(asUser(c.uid, {GEMINOR_HELPER_PROBE, daemon.socket(), "ping"}));
        EXPECT_EQ(output, c.output);
    }
    // The parenthesis is left open in the searched text, so whatever follows the user id in the
    // message does not matter.
    EXPECT_NE(daemon.diagnostics().find("(user " + std::to_string(TestUsers::outsider)), std::string::npos);
    EXPECT_NE(daemon.diagnostics().find("user not in an allowed group"), std::string::npos);
}

// Compares what a member can do alone with what it gets through the helper, on a tree whose
// folders have mode 0, and ends with the same requests from an outsider.
TEST(HelperDaemon, ListsAndHashesForAMemberWhatItCannotRead)
{
    HelperDaemonOptions options;
    options.allowed = {GEMINOR_HELPER_PROBE};
    options.withTestUsers = true;
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    std::string secret = daemon.folder() / "secret";
    writeFile(secret + "/a.txt", "abc");
    writeFile(secret + "/sub/b.txt", "");
    ::chmod((secret + "/sub").c_str(), 0);
    ::chmod(secret.c_str(), 0);

    // The client on its own cannot even look inside.
    auto [denied, ignored] = captureProgram(asUser(TestUsers::member, {"/usr/bin/test", "-r", secret + "/a.txt"}));
    // The premise of the test: if the member could read the file unaided, the successes below
    // would say nothing about the helper.
    ASSERT_NE(denied, 0) << "the unprivileged user can read the folder; the test proves nothing";

    auto [listed, names] =
        captureProgram(asUser(TestUsers::member, {GEMINOR_HELPER_PROBE, daemon.socket(), "list", secret}));
    EXPECT_EQ(listed, 0);
    std::vector<std::string> lines = splitLines(names);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "replied 1");
    // A folder's entries come in no fixed order, so the names are sorted. The first line is the
    // probe's status and must stay in front.
    std::sort(lines.begin() + 1, lines.end());
    // The listing goes one level deep: "sub" is there, the b.txt inside it is not.
    EXPECT_EQ(lines, (std::vector<std::string>{"replied 1", "a.txt", "sub"}));

    auto [enumerated, files] =
        captureProgram(asUser(TestUsers::member, {GEMINOR_HELPER_PROBE, daemon.socket(), "enumerate", secret}));
    EXPECT_EQ(enumerated, 0);
    EXPECT_NE(files.find(secret + "/a.txt\n"), std::string::npos) << files;
    // Unlike the listing, the enumeration descends, here into a folder that has mode 0 itself. The
    // line break in the searched text makes sure that the path ends there.
    EXPECT_NE(files.find(secret + "/sub/b.txt\n"), std::string::npos) << files;

    auto [hashed, md5] =
        captureProgram(asUser(TestUsers::member, {GEMINOR_HELPER_PROBE, daemon.socket(), "md5", secret + "/a.txt"}));
    EXPECT_EQ(hashed, 0);
    // The MD5 digest of the three bytes "abc" written above, which shows that the contents were
    // really read.
    EXPECT_EQ(md5, "replied 1\n900150983cd24fb0d6963f7d28e17f72\n");

    // Someone outside the allowed groups learns nothing of it.
    for (const char* command : {"list", "enumerate", "md5"}) {
        SCOPED_TRACE(command);
        auto [status, output] = captureProgram(
            asUser(TestUsers::outsider, {GEMINOR_HELPER_PROBE, daemon.socket(), command, secret + "/a.txt"}));
        EXPECT_NE(status, 0);
        EXPECT_EQ(output, "notAuthorised 0\n");
    }
}

TEST(HelperDaemon, ServesTwoConnectionsAtTheSameTime)
{
    // The default options allow this test binary, so both threads below can call the helper
    // directly.
    HelperDaemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    // A sparse file whose full digest keeps one connection busy for a while.
    std::string big = daemon.folder() / "big";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    // Gives the file a length of 2^27 bytes, 128 MiB, without writing any data. The digest still
    // has to go through all of them.
    ASSERT_EQ(::ftruncate(fd, 1LL << 27), 0);
    ::close(fd);

    // The launch policy is needed: a deferred task would never report `ready` to a wait of zero,
    // and the loop below would not end. The lambda uses `daemon` and `big` by reference, which
    // holds because the future, declared later, waits for its thread when it is destroyed.
    auto digest = std::async(std::launch::async, [&] { return daemon.call(CalculateFullSHA256Request{big}, 120); });
    int answeredMeanwhile = 0;
    while (digest.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        auto ping = daemon.call(TestHelperConnectionRequest{}, 10);
        // The digest is looked at again after the answer: a ping counts if the digest was still
        // running when its reply came. A helper that served one connection after the other would
        // hold the ping back until the digest was done, and it would not count.
        if (ping.status == CallStatus::replied && digest.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            ++answeredMeanwhile;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto result = digest.get();
    ASSERT_TRUE(result.reply);
    EXPECT_TRUE(result.reply->success) << result.reply->errorMessage;
    // One ping could have been answered before the digest's request reached the helper, so at
    // least two are asked for.
    EXPECT_GT(answeredMeanwhile, 1);
}

// Starts the helper directly on a series of bad configurations. `HelperDaemon` would not do here:
// it writes its file with mode 0600 and waits for a notice that a refused start does not send.
TEST(HelperDaemon, RefusesToStartWithAConfigurationOthersCouldHaveWritten)
{
    TempFolder folder("geminor-helperconf");
    // Faultless contents, used where the file's mode or owner is the sole thing wrong, so the
    // complaint must be about the file.
    std::string good = R"({"allowedExecutables": ["/usr/bin/true"], "socketPath": ")" + (folder / "s.sock") + "\"}";
    // A configuration that would start the helper in the test's folder,
    // but for the setting `extra`.
    auto startableWith = [&](const std::string& extra) {
        // `extra` is pasted in as raw text, not built with a JSON library, so it can hold what
        // JSON has no value for, such as NaN or 1e400.
        return R"({"allowedExecutables": ["/usr/bin/true"], "socketPath": ")" + (folder / "s.sock") +
               R"(", "noticeFolder": ")" + (folder / "notices") + "\", " + extra + "}";
    };
    struct Case {
        std::string what;
        std::string contents;
        mode_t mode;
        uid_t owner;
        // A part of what the helper must print on standard error. It ties the refusal to the
        // intended reason, since every case has the same exit status.
        std::string complaint;
    } cases[] = {
        {"writable by the group", good, 0620, 0, "writable by nobody else"},
        {"owned by another user", good, 0600, kNobody, "writable by nobody else"},
        {"no allowed executables", R"({"socketPath": "/tmp/x.sock"})", 0600, 0, "allowedExecutables"},
        {"a relative executable", R"({"allowedExecutables": ["geminor"]})", 0600, 0, "absolute path"},
        {"groups not a list", R"({"allowedExecutables": ["/usr/bin/true"], "allowedGroups": "sudo"})", 0600, 0,
         "list of group names"},
        {"no connections at all", R"({"allowedExecutables": ["/usr/bin/true"], "maximumConnections": 0})", 0600, 0,
         "maximumConnections"},
        {"one user may take every place",
         R"({"allowedExecutables": ["/usr/bin/true"], "maximumConnections": 4, "maximumConnectionsPerUser": 5})",
         0600, 0, "maximumConnectionsPerUser"},
        {"work without a deadline", R"({"allowedExecutables": ["/usr/bin/true"], "workTimeoutSeconds": 0})", 0600, 0,
         "workTimeoutSeconds"},
        {"replies without a deadline", R"({"allowedExecutables": ["/usr/bin/true"], "replyTimeoutSeconds": 0})", 0600,
         0, "replyTimeoutSeconds"},
        {"replies dropped after a millisecond", startableWith(R"("replyTimeoutSeconds": 0.001)"), 0600, 0,
         "replyTimeoutSeconds\" must be a number of seconds from 1 to 3600"},
        {"replies dropped after a nanosecond", startableWith(R"("replyTimeoutSeconds": 1e-9)"), 0600, 0,
         "replyTimeoutSeconds\" must be a number of seconds from 1 to 3600"},
        {"replies dropped just before a second", startableWith(R"("replyTimeoutSeconds": 0.999)"), 0600, 0,
         "replyTimeoutSeconds"},
        {"replies kept just over an hour", startableWith(R"("replyTimeoutSeconds": 3600.5)"), 0600, 0,
         "replyTimeoutSeconds"},
        // Numbers JSON cannot hold: the setting is named with what it takes.
        {"reply memory beyond any number", startableWith(R"("replyMemoryMiB": 1e400)"), 0600, 0,
         "\"replyMemoryMiB\" must be a number from 1 to 65536"},
        {"connections beyond any number", startableWith(R"("maximumConnections": -1e400)"), 0600, 0,
         "\"maximumConnections\" must be a number from 1 to 4096"},
        {"requests timed out at NaN", startableWith(R"("requestTimeoutSeconds": NaN)"), 0600, 0,
         "\"requestTimeoutSeconds\" must be a number of seconds up to 3600"},
        {"work timed out at infinity", startableWith(R"("workTimeoutSeconds": Infinity)"), 0600, 0,
         "\"workTimeoutSeconds\" must be a number of seconds up to 3600"},
        {"replies timed out at minus infinity", startableWith(R"("replyTimeoutSeconds": -Infinity)"), 0600, 0,
         "\"replyTimeoutSeconds\" must be a number of seconds from 1 to 3600"},
        {"a path that is no text", startableWith(R"("defaultsFile": NaN)"), 0600, 0,
         "\"defaultsFile\" must be an absolute path"},
        {"a setting of no meaning here", startableWith(R"("colour": Infinity)"), 0600, 0,
         "\"colour\" holds a value that is not valid JSON"},
        {"a setting cut short", startableWith(R"("replyMemoryMiB": 512)") + ",", 0600, 0, "not a JSON object"},
        {"not JSON", "{", 0600, 0, "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = folder / "config.json";
        // One file is written over in every round, so its mode and owner are set anew each time.
        // Otherwise the owner from "owned by another user" would carry over to the cases after it.
        writeFile(file, c.contents);
        ::chmod(file.c_str(), c.mode);
        ::chown(file.c_str(), c.owner, 0);
        std::string errors = folder / "stderr";
        pid_t child = ::fork();
        if (child == 0) {
            // Truncated in each round, so a complaint left from an earlier case cannot satisfy
            // this one.
            int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 2);
            ::execl(GEMINOR_HELPER_BINARY, GEMINOR_HELPER_BINARY, "--config", file.c_str(), nullptr);
            ::_exit(127);
        }
        // A helper that took the configuration would serve until it is
        // stopped.
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended and
        // been reaped. In that case the kill is skipped, as the id is no longer the child's.
        // Otherwise the helper is killed after the wait, and its status then fails the next check.
        if (!waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        // Status 1 stands for a refused configuration here. It differs from the 127 of a failed
        // exec and from the 2 expected below for a wrong command line.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(readFile(errors).find(c.complaint), std::string::npos) << readFile(errors);
        EXPECT_FALSE(std::filesystem::exists(folder / "s.sock"));
    }
    // An argument the helper does not take, and no configuration at all.
    auto [status, output] = captureProgram({GEMINOR_HELPER_BINARY, "--verbose"});
    EXPECT_EQ(status, 2);
}

// The counterpart of the refused deadlines above: 0.999 and 3600.5 are turned away there, while 1
// and 3600 themselves must be accepted, so both limits belong to the range.
TEST(HelperDaemon, StartsWithReplyDeadlinesFromOneSecondToAnHour)
{
    for (double seconds : {1.0, 3600.0}) {
        SCOPED_TRACE(seconds);
        HelperDaemonOptions options;
        options.replyTimeoutSeconds = seconds;
        // Made anew for each value and ended with the round, since the deadline is part of the
        // configuration the helper is started with.
        HelperDaemon daemon(options);
        ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
        EXPECT_TRUE(daemon.reply(TestHelperConnectionRequest{}).success);
    }
}
