/*
 * Tests how NAS helper builds are listed, fetched, put on a share, started and removed. The
 * HelperBuilds fixture serves three made-up builds over local HTTPS, with a matching table and a
 * cache of its own; its tests fill the cache through prepare and pass the result on to
 * deployHelper. Other tests cover the table's parser, the install script's template, removal from
 * a share and the shell commands, and the last two run the generated shell code for real. Several
 * tests alter a file between two steps, since a digest checked in one step is checked again in the
 * next.
 */
#include "nas/NASHelperDeploy.h"

#include "support/HTTPSServer.h"
#include "nas/HelperBuildTable.h"
#include "nas/TestAgent.h"
#include "support/LoopMount.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"
#include "support/WaitUntil.h"
#include "GeminorVersion.h"
#include "platform/SystemLocations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using geminor::NASHelperArtifact;
using geminor::NASHelperConfig;
using geminor::SMBShare;
using geminor::testing::HTTPSServer;
using geminor::testing::TempFolder;
using geminor::testing::TestCertificate;
namespace deploy = geminor::NASHelperDeploy;

namespace {

// Its first eight digits, 3f2a9c1e, name the installed files and appear in the expected script and
// commands.
const std::string kDeploymentID = "3f2a9c1e-5b7d-4e21-9a0c-7d1e2f3a4b5c";
// Not the test agents' code: an agent started here must not answer for them.
const std::string kCode = "fedcba9876543210fedcba9876543210";

// sha256sum prints the digest before the file name, so the first 64 characters are the digest.
// Empty output gives an empty string, not an exception.
std::string sha256Of(const std::string& path)
{
    return geminor::testing::captureProgram({"sha256sum", path}).output.substr(0, 64);
}

std::string sha256OfText(const TempFolder& folder, const std::string& text)
{
    const auto path = (folder / "digest-input").string();
    geminor::testing::writeFile(path, text);
    return sha256Of(path);
}

// A folder that is missing or can't be opened gives an empty set: with an error code the iterator
// starts at its end rather than throwing.
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// Turns a thrown message into a value, so success and failure fit one comparison: "(no error)"
// means the body returned. Exceptions not derived from std::exception pass through.
template <class F>
std::string errorOf(F&& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Three builds on a local HTTPS server, the table carrying their digests,
// and a cache of the test's own.
class HelperBuilds : public ::testing::Test {
protected:
    HelperBuilds()
    {
        // The same text is built here and in the loop below; if the two differ, the digest check
        // in the loop fails.
        const auto table = geminor::testing::helperBuildTable([](const NASHelperArtifact& row) {
            return "build for " + row.platform + " on " + row.arch + std::string(3000, 'x');
        });
        for (const auto& row : table) {
            bodies[row.fileName] = "build for " + row.platform + " on " + row.arch + std::string(3000, 'x');
            // The table's digest is checked against a second implementation.
            EXPECT_EQ(row.sha256, sha256OfText(work, bodies[row.fileName]));
            server.serve(path(row.fileName), {bodies[row.fileName]});
        }
        options.table = table;
        options.server = server.origin();
        options.certificateAuthorityFile = certificate.certificateFile;
        options.cachesFolder = caches.path();
    }

    static std::string path(const std::string& fileName) { return "/downloads/nas-helper/" + fileName; }
    const NASHelperArtifact& row(std::size_t i) const { return options.table->at(i); }
    fs::path cached(std::size_t i) const { return deploy::cacheDirectory("1.3.3", options) / row(i).fileName; }

    // Appends to progress without clearing it, so a test that compares the texts of one run has to
    // clear the list first.
    deploy::Builds prepare(std::vector<std::string>& progress)
    {
        return deploy::prepareArtifacts("1.3.3", [&](const std::string& text) { progress.push_back(text); }, options);
    }

    // Members are built in the order they are declared: the certificate takes work, and the server
    // takes the certificate, so each must stand after what it uses.
    TempFolder work{"geminor-builds"};
    TempFolder caches{"geminor-caches"};
    TestCertificate certificate{work, "server"};
    HTTPSServer server{certificate};
    std::map<std::string, std::string> bodies;
    deploy::Options options;
};

// The table built in is the file the build was configured with (by default
// one that names no build), read without error.
TEST(HelperBuildTable, IsTheConfiguredFile)
{
    // A deployment is tied to one version, so the table's version and the application's short
    // version have to agree.
    EXPECT_EQ(std::string(deploy::helperVersion), geminor::kShortVersion);
    const auto parsed = deploy::parseBuildTable(geminor::testing::readFile(GEMINOR_NAS_HELPER_BUILDS));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, deploy::artifacts());
    EXPECT_EQ(deploy::cacheDirectory("1.3.3"), geminor::platform::SystemLocations::caches() / "app.norvale.geminor/nas-helper/1.3.3");
    const auto table = geminor::testing::helperBuildTable([](const NASHelperArtifact&) { return std::string("b"); });
    EXPECT_EQ(errorOf([&] { deploy::artifact("linux", "riscv64", table, "1.3.3"); }),
              "No linux riscv64 helper is built for version 1.3.3.");
}

TEST(HelperBuildTable, ReadsEveryBuildOrNamesTheFirstFault)
{
    const std::string x86 = "geminor-helper-1.3.3-linux-x86_64.gz";
    const std::string arm = "geminor-helper-1.3.3-linux-aarch64.gz";
    const std::string mac = "geminor-helper-1.3.3-macos-universal.gz";
    const std::string da(64, 'a');
    const std::string db(64, 'b');
    const std::string dc(64, 'c');
    const std::string full = x86 + " 10 " + da + "\n" + arm + " 20 " + db + "\n" + mac + " 30 " + dc + "\n";
    const std::vector<NASHelperArtifact> rows = {{"linux", "x86_64", x86, da, 10},
                                                 {"linux", "aarch64", arm, db, 20},
                                                 {"macos", "universal", mac, dc, 30}};
    struct Case {
        const char* name;
        std::string text;
        std::vector<NASHelperArtifact> rows;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"nothing", "", {}, ""},
        {"comments and blank lines only", "# none yet\n\n   \n\t# still none\n", {}, ""},
        {"every build", full, rows, ""},
        {"comments, tabs, CRLF and capital digits",
         "# release 1.3.3\r\n" + x86 + "\t10\t" + std::string(64, 'A') + "\r\n\r\n" + arm + "  20  " + db + "\n" +
             mac + " 30 " + dc,
         rows, ""},
        {"a build missing", x86 + " 10 " + da + "\n" + mac + " 30 " + dc + "\n", {},
         arm + " is missing: the install script needs every build"},
        {"a field missing", "# builds\n" + x86 + " " + da + "\n", {},
         "line 2: expected \"<file name> <size in bytes> <SHA-256>\""},
        {"another version", "geminor-helper-1.3.2-linux-x86_64.gz 10 " + da + "\n", {},
         "line 1: geminor-helper-1.3.2-linux-x86_64.gz is not a NAS helper build of version 1.3.3"},
        {"a path for a name", "../" + x86 + " 10 " + da + "\n", {},
         "line 1: ../" + x86 + " is not a NAS helper build of version 1.3.3"},
        {"named twice", full + x86 + " 10 " + da + "\n", {}, "line 4: " + x86 + " is named twice"},
        {"a size of zero", x86 + " 0 " + da + "\n", {},
         "line 1: the size of " + x86 + " is not a positive number of bytes"},
        {"a negative size", x86 + " -10 " + da + "\n", {},
         "line 1: the size of " + x86 + " is not a positive number of bytes"},
        {"a size past 64 bits", x86 + " 99999999999999999999 " + da + "\n", {},
         "line 1: the size of " + x86 + " is not a positive number of bytes"},
        {"a short digest", x86 + " 10 " + std::string(63, 'a') + "\n", {},
         "line 1: the SHA-256 of " + x86 + " is not 64 hexadecimal digits"},
        {"a digest that is not hexadecimal", x86 + " 10 " + std::string(63, 'a') + "g\n", {},
         "line 1: the SHA-256 of " + x86 + " is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = deploy::parseBuildTable(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, c.rows);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// A build without helper builds says so before it downloads or writes anything.
TEST_F(HelperBuilds, NoneToDeployIsSaidFirst)
{
    options.table = std::vector<NASHelperArtifact>{};
    std::vector<std::string> progress;
    // 1.3.4 would also be refused for its version. The same message for both shows that the empty
    // table is noticed first.
    for (const auto* version : {"1.3.3", "1.3.4"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(errorOf([&] { deploy::prepareArtifacts(version, [&](const std::string& text) { progress.push_back(text); }, options); }),
                  "This build of Geminor carries no NAS helper builds, so it can't deploy the helper. A helper "
                  "already running on the NAS can still be connected.");
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(caches.path() / "app.norvale.geminor"));
}

TEST_F(HelperBuilds, ComeFromTheCacheOrTheServer)
{
    std::vector<std::string> progress;
    {
        SCOPED_TRACE("empty cache: every build downloaded, in table order");
        // Under umask 022 a plain mkdir would leave 0755 and a plain new file 0644, so the 0700
        // and 0600 expected below have to be asked for explicitly.
        const geminor::testing::ScopedUmask usual(022);
        const auto builds = prepare(progress);
        // The cache's folders are the user's alone, as the XDG rules ask.
        for (const auto& folder : {caches.path() / "app.norvale.geminor", caches.path() / "app.norvale.geminor/nas-helper",
                                   cached(0).parent_path()}) {
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
            EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
        }
        EXPECT_EQ(progress, (std::vector<std::string>{"Downloading the helper (1 of 3)\u2026",
                                                      "Downloading the helper (2 of 3)\u2026",
                                                      "Downloading the helper (3 of 3)\u2026"}));
        ASSERT_EQ(builds.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(builds.at(row(i)), cached(i));
            EXPECT_EQ(geminor::testing::readFile(cached(i).string()), bodies[row(i).fileName]);
            struct stat info {};
            ASSERT_EQ(::stat(cached(i).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << "never executable here";
        }
        EXPECT_EQ(namesIn(cached(0).parent_path()).size(), 3u) << "no temporary file left";
        // Taking the requests also empties the log, so the next block counts just its own.
        EXPECT_EQ(server.takeRequests().size(), 3u);
    }
    {
        SCOPED_TRACE("all cached: no progress, no request");
        progress.clear();
        EXPECT_EQ(prepare(progress).size(), 3u);
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(server.takeRequests().empty());
    }
    {
        SCOPED_TRACE("only aarch64 missing");
        fs::remove(cached(1));
        progress.clear();
        prepare(progress);
        // The number is the build's place in the table, not a count of missing files: the second
        // row is the only one fetched, yet it is reported as 2 of 3.
        EXPECT_EQ(progress, std::vector<std::string>{"Downloading the helper (2 of 3)\u2026"});
        EXPECT_EQ(server.takeRequests(), std::vector<std::string>{path(row(1).fileName)});
    }
    {
        SCOPED_TRACE("an altered cache file is downloaded again");
        // A cached file is used only if it still fits its table row. These seven bytes don't, so
        // the file is treated like a missing one.
        geminor::testing::writeFile(cached(0).string(), "altered");
        progress.clear();
        prepare(progress);
        EXPECT_EQ(progress, std::vector<std::string>{"Downloading the helper (1 of 3)\u2026"});
        EXPECT_EQ(geminor::testing::readFile(cached(0).string()), bodies[row(0).fileName]);
    }
}

TEST_F(HelperBuilds, RefuseWhatTheyCannotTrust)
{
    std::vector<std::string> progress;
    // Fills the cache first. The linux builds stay valid throughout, so each case below has to
    // fetch the macOS build alone, and its route decides the outcome.
    prepare(progress);
    // A second certificate for the client to trust while the server goes on using its own, so
    // verification fails.
    TestCertificate stranger(work, "stranger");
    const std::string macPath = path(row(2).fileName);
    const std::string macName = row(2).fileName;
    struct Case {
        const char* name;
        HTTPSServer::Route route;
        std::string server;  // empty: the test server
        std::string caFile;  // empty: the test server's certificate
        std::string message;
        bool prefixOnly;
    };
    const std::string unreachable = "The helper couldn't be downloaded from 127.0.0.1: ";
    const std::string mismatch =
        "The downloaded " + macName + " doesn't match the checksum built into Geminor, so it wasn't used.";
    // There are three kinds of failure. An HTTP error names its status, a complete body with the
    // wrong content is a checksum mismatch, and trouble with the connection or transfer begins
    // with the host. A truncated body belongs to the last kind, because the transfer ends early
    // and no digest is compared. A redirect to plain HTTP ends the same way, even though it leads
    // to the same path.
    const std::vector<Case> cases = {
        {"404", {"", 404}, "", "", "The helper couldn't be downloaded (" + macName + ": HTTP 404).", false},
        {"500", {"oops", 500}, "", "", "The helper couldn't be downloaded (" + macName + ": HTTP 500).", false},
        {"other content", {"not the build"}, "", "", mismatch, false},
        {"a longer body", {bodies[macName] + "trailing"}, "", "", mismatch, false},
        {"a truncated body", {bodies[macName], 200, "", true}, "", "", unreachable, true},
        {"a redirect to http", {"", 302, server.plainOrigin() + macPath}, "", "", unreachable, true},
        {"a certificate nobody vouches for", {bodies[macName]}, "", stranger.certificateFile, unreachable, true},
        {"a closed port", {bodies[macName]}, "https://127.0.0.1:1", "", unreachable, true},
    };
    const std::string earlier = "an earlier cache file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts an unusable file in the build's place before each case. It forces a download, and
        // finding it unchanged afterwards shows that a failed download doesn't replace what was
        // there.
        geminor::testing::writeFile(cached(2).string(), earlier);
        server.serve(macPath, c.route);
        options.server = c.server.empty() ? server.origin() : c.server;
        options.certificateAuthorityFile = c.caFile.empty() ? certificate.certificateFile : c.caFile;
        progress.clear();
        const auto message = errorOf([&] { prepare(progress); });
        // The end of these messages is the transfer error's own wording, so only the beginning is
        // compared; the size check below makes sure that something follows it.
        if (c.prefixOnly)
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        else
            EXPECT_EQ(message, c.message);
        EXPECT_GT(message.size(), unreachable.size());
        EXPECT_EQ(namesIn(cached(0).parent_path()).size(), 3u) << "no temporary file left";
        EXPECT_EQ(geminor::testing::readFile(cached(2).string()), earlier);
        EXPECT_EQ(geminor::testing::readFile(cached(0).string()), bodies[row(0).fileName]) << "linux builds stay";
    }
}

TEST_F(HelperBuilds, AnotherApplicationVersionIsRefusedFirst)
{
    // The whole version text must match: 1.3.3-beta is refused although it starts with the right
    // number.
    for (const std::string version : {"1.3.4", "1.3.3-beta"}) {
        SCOPED_TRACE(version);
        const auto message = errorOf([&] { deploy::prepareArtifacts(version, {}, options); });
        EXPECT_EQ(message, "This build of Geminor (" + version +
                               ") carries NAS helper checksums for version 1.3.3. Build the helper for this version "
                               "(NASHelper/scripts/build-release.sh) and rebuild the app.");
        EXPECT_FALSE(fs::exists(caches.path() / "app.norvale.geminor"));
    }
}

// A share folder under the build folder, kept after the test for a look.
fs::path keptShare(const std::string& name)
{
    // The build folder by name: run from anywhere, the test never writes into the sources.
    const auto folder = fs::path(GEMINOR_DEPLOYED_SHARES) / name;
    // Clears what an earlier run left, since the folder is kept and the test compares exact
    // listings.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

NASHelperConfig configFor(const std::string& deployment = kDeploymentID)
{
    return NASHelperConfig{"nas.local/media", "nas.local", 8788, deployment, false};
}

TEST_F(HelperBuilds, DeploymentWritesTheShareLayout)
{
    std::vector<std::string> progress;
    const auto builds = prepare(progress);
    const fs::path top = keptShare("media");
    // The server name has capitals on purpose: the manifest is expected to say nas.local/media.
    const SMBShare share{"NAS.local", "media", top.string(), ""};
    const fs::path hidden = top / ".geminor-helper";
    for (const std::string name :
         {"1.2", "1.3.2", "2.0", "10.0.0.1", "1", "1.2.3.4.5", "release-1.2", "latest", "1.3.3"})
        fs::create_directories(hidden / name);
    // The manifest of another deployment, in capitals. It must survive, because removal looks at
    // such files to tell whether the hidden folder is still needed.
    const std::string otherManifest = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    geminor::testing::writeFile((hidden / otherManifest).string(), "{}");
    geminor::testing::writeFile((hidden / "1.3.3" / (row(0).fileName + ".partial")).string(), "stale");

    const auto digest = deploy::deployHelper(share, configFor(), builds, "1.3.3", options);

    EXPECT_EQ(namesIn(hidden), (std::set<std::string>{"1", "1.2.3.4.5", "release-1.2", "latest", "1.3.3",
                                                      otherManifest, kDeploymentID}));
    EXPECT_EQ(namesIn(hidden / "1.3.3"),
              (std::set<std::string>{row(0).fileName, row(1).fileName, row(2).fileName, "install.sh"}));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(geminor::testing::readFile((hidden / "1.3.3" / row(i).fileName).string()),
                  geminor::testing::readFile(cached(i).string()));
    const auto script = geminor::testing::readFile((hidden / "1.3.3" / "install.sh").string());
    // The start command takes this digest and compares it with the script on the share.
    EXPECT_EQ(digest, sha256Of((hidden / "1.3.3" / "install.sh").string()));
    EXPECT_FALSE(std::regex_search(script, std::regex("@[A-Z_0-9]+@")));
    EXPECT_NE(script.find("'" + row(1).sha256 + "'"), std::string::npos);
    EXPECT_NE(script.find("geminor-helper-3f2a9c1e"), std::string::npos);

    const auto manifest = nlohmann::json::parse(geminor::testing::readFile((hidden / kDeploymentID).string()));
    ASSERT_EQ(manifest.size(), 4u);
    EXPECT_EQ(manifest.at("version"), "1.3.3");
    EXPECT_EQ(manifest.at("share"), "nas.local/media");
    EXPECT_FALSE(manifest.at("deployedFrom").get<std::string>().empty());
    EXPECT_TRUE(std::regex_match(manifest.at("deployedAt").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    const auto text = geminor::testing::readFile((hidden / kDeploymentID).string());
    // The raw text is needed here: nlohmann::json sorts an object's keys, so the parsed value
    // can't show their order in the file. Both checks expect alphabetical order.
    EXPECT_LT(text.find("deployedAt"), text.find("deployedFrom"));
    EXPECT_LT(text.find("share"), text.find("version"));
}

TEST_F(HelperBuilds, ACacheAlteredAfterItsCheckNeverReachesTheShare)
{
    std::vector<std::string> progress;
    const auto builds = prepare(progress);
    // Altered between prepare's check and the copy. Deploying has to check the bytes again,
    // because the map it receives holds paths and not contents.
    geminor::testing::writeFile(cached(1).string(), "altered after the check");
    TempFolder top("geminor-share");
    const SMBShare share{"nas.local", "media", top.path().string(), ""};
    EXPECT_EQ(errorOf([&] { deploy::deployHelper(share, configFor(), builds, "1.3.3", options); }),
              "The downloaded " + row(1).fileName +
                  " doesn't match the checksum built into Geminor, so it wasn't used.");
    // Neither the build nor its partial copy may remain. Nothing is asked about the other builds,
    // which may have been copied before this one failed.
    const auto names = namesIn(top.path() / ".geminor-helper" / "1.3.3");
    EXPECT_EQ(names.count(row(1).fileName), 0u);
    EXPECT_EQ(names.count(row(1).fileName + ".partial"), 0u);
}

// The manifest on the share is JSON, which holds UTF-8 text only: a share
// whose name is not UTF-8 is refused with a clear message before anything
// is written to it.
TEST_F(HelperBuilds, AShareWhoseNameIsNotUTF8IsRefusedBeforeAnythingIsWritten)
{
    std::vector<std::string> progress;
    const auto builds = prepare(progress);
    TempFolder top("geminor-share");
    // The literal is split because a hex escape takes every hexadecimal digit that follows: joined
    // up, it would swallow the d and read E9D. The byte E9 followed by a d is not valid UTF-8, and
    // the message shows it in escaped form.
    const SMBShare share{"nas.local", "m\xE9" "dia", top.path().string(), ""};
    EXPECT_EQ(errorOf([&] { deploy::deployHelper(share, configFor(), builds, "1.3.3", options); }),
              "The NAS helper can't be deployed to the share nas.local/m\\xE9dia: its name is not UTF-8 text, which "
              "the helper's manifest can't hold. Nothing was written to the share.");
    EXPECT_TRUE(fs::is_empty(top.path()));
}

TEST(HelperInstallScript, IsFilledOrRefused)
{
    const auto config = configFor();
    const auto table = geminor::testing::helperBuildTable([](const NASHelperArtifact& row) { return row.fileName; });
    struct Case {
        const char* name;
        // An empty function selects the built-in template; one that returns nullopt stands for a
        // template that is missing.
        std::function<std::optional<std::string>()> loader;
        NASHelperConfig config;
        std::vector<NASHelperArtifact> table;
        std::string message;  // empty: filled
    };
    const auto loading = [](std::optional<std::string> text) { return [text] { return text; }; };
    // Placeholders are filled by name: @VERSION@ has a value and @PORT@ has none, so the second is
    // refused. The table without its middle row fails on the aarch64 digest. An ID with a quote in
    // it is refused before it can end a quoted string in the script.
    const std::vector<Case> cases = {
        {"built-in template", {}, config, table, ""},
        {"a placeholder left", loading("v=@VERSION@ p=@PORT@"), config, table,
         "The helper install script has an unfilled value @PORT@."},
        {"no template", loading(std::nullopt), config, table, "The helper install script is missing from Geminor."},
        {"no aarch64 row", loading("@SHA_LINUX_AARCH64@"), config, {table[0], table[2]},
         "No linux aarch64 helper is built for version 1.3.3."},
        {"damaged deployment ID", {}, configFor("3f2a9c1e'; reboot; '"), table,
         "The NAS helper settings of nas.local/media are damaged. Deploy the helper again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deploy::Options options;
        options.templateLoader = c.loader;
        const auto message = errorOf([&] { deploy::renderInstallScript(c.config, "1.3.3", c.table, options); });
        EXPECT_EQ(message, c.message.empty() ? "(no error)" : c.message);
    }
}

TEST(HelperDeployment, ASharesTopThatCannotBeWrittenIsNamed)
{
    const SMBShare base{"nas.local", "media", "", ""};
    auto expected = [](const std::string& top, const std::string& reason) {
        return "Geminor can't write to the share media (" + top + "): " + reason +
               ". Deploying needs write access to the share's top folder.";
    };
    {
        SCOPED_TRACE("a user without write access");
        TempFolder top("geminor-share");
        ::chmod(top.path().c_str(), 0755);
        auto share = base;
        share.mountPoint = top.path().string();
        // Root isn't held back by mode bits, so the attempt has to come from an ordinary user,
        // whom 0755 lets into the folder but not write there.
        const auto message = geminor::testing::runUnprivileged([&] {
            // The map of builds is empty: the write check has to come before a build is needed.
            return errorOf([&] { deploy::deployHelper(share, configFor(), {}, "1.3.3"); });
        });
        ASSERT_TRUE(message);
        EXPECT_EQ(*message, expected(share.mountPoint, "Permission denied"));
    }
    {
        SCOPED_TRACE("a share mounted read-only");
        geminor::testing::LoopMount readOnly(geminor::testing::LoopMount::ext4(), 16ll << 20, {"ro"});
        // Skipping returns from the whole test, but the block above has already run by then.
        if (!readOnly.mounted())
            GTEST_SKIP() << readOnly.reason();
        auto share = base;
        share.mountPoint = readOnly.path();
        EXPECT_EQ(errorOf([&] { deploy::deployHelper(share, configFor(), {}, "1.3.3"); }),
                  expected(share.mountPoint, "Read-only file system"));
        EXPECT_FALSE(fs::exists(fs::path(share.mountPoint) / ".geminor-helper"));
    }
}

TEST(HelperDeployment, RemovalTakesOnlyThisComputersDeployment)
{
    const std::string other = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    struct Case {
        const char* name;
        std::vector<std::string> manifests;  // besides the version folder
        bool hiddenFolder;
        NASHelperConfig config;
        std::set<std::string> left;  // empty with hiddenFolder false: removed
        std::string message;
    };
    // The hidden folder goes when no other deployment's manifest is left in it, even if our own is
    // already gone. With another one present only our manifest goes, and 1.3.3 stays for the
    // other; an ID in capitals counts as a manifest too. A damaged ID such as "../../etc" is
    // refused before it is used as a path, so everything stays.
    const std::vector<Case> cases = {
        {"no hidden folder", {}, false, configFor(), {}, ""},
        {"own manifest only", {kDeploymentID}, true, configFor(), {}, ""},
        {"own manifest already gone", {}, true, configFor(), {}, ""},
        {"another deployment's manifest", {kDeploymentID, other}, true, configFor(), {"1.3.3", other}, ""},
        {"another in upper case", {kDeploymentID, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, true, configFor(),
         {"1.3.3", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, ""},
        {"damaged deployment ID", {kDeploymentID}, true, configFor("../../etc"), {"1.3.3", kDeploymentID},
         "The NAS helper settings of nas.local/media are damaged. Deploy the helper again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder top("geminor-share");
        const fs::path hidden = top.path() / ".geminor-helper";
        if (c.hiddenFolder) {
            fs::create_directories(hidden / "1.3.3");
            geminor::testing::writeFile((hidden / "1.3.3" / "install.sh").string(), "#!/bin/sh\n");
        }
        for (const auto& manifest : c.manifests)
            geminor::testing::writeFile((hidden / manifest).string(), "{}");
        const SMBShare share{"nas.local", "media", top.path().string(), ""};
        EXPECT_EQ(errorOf([&] { deploy::removeDeployment(share, c.config); }),
                  c.message.empty() ? "(no error)" : c.message);
        // An empty set stands for a removed folder. It is checked with exists, since namesIn gives
        // the same result for a missing folder and an empty one.
        if (c.left.empty())
            EXPECT_FALSE(fs::exists(hidden));
        else
            EXPECT_EQ(namesIn(hidden), c.left);
    }
}

TEST(HelperCommands, AreBuiltFromCheckedValues)
{
    const std::string digest(64, 'a');
    // The command looks for the manifest in the current folder, then searches up to five levels
    // below three usual places. A hit at /Volumes/media/$d loses its tail through ${r%/$d}, which
    // leaves /Volumes/media. install.sh is copied to a temporary file, and that copy is both
    // checked and run, so a change on the share after the check has no effect on what runs. The
    // code is passed as a variable, not as an argument of the script.
    EXPECT_EQ(deploy::startCommand(configFor(), "1.3.3", digest, kCode),
              "d='.geminor-helper/" + kDeploymentID +
                  "'; if [ -f \"$d\" ]; then r=$PWD; else r=$(find /Pools /Volumes /Users -maxdepth 5 -path \"*/$d\" "
                  "2>/dev/null | head -n 1); r=${r%/$d}; fi; t=$(mktemp); if [ -z \"$r\" ]; then echo 'Geminor "
                  "helper: share not found here. cd into the share and paste again.'; elif cp \"$r/.geminor-helper/"
                  "1.3.3/install.sh\" \"$t\" && [ \"$( (sha256sum \"$t\" || shasum -a 256 \"$t\") 2>/dev/null | cut "
                  "-c1-64)\" = '" +
                  digest + "' ]; then GEMINOR_CODE='" + kCode +
                  "' sh \"$t\" \"$r\"; else echo 'Geminor helper: install.sh on the share is missing or was changed. "
                  "Deploy again from Geminor.'; fi; rm -f \"$t\"");
    EXPECT_EQ(deploy::uninstallCommand(configFor()),
              "sh /usr/local/lib/geminor-helper/geminor-helper-3f2a9c1e.sh '' uninstall");
    struct Case {
        const char* name;
        std::string deployment, version, digest, code;
    };
    // Each case damages one value, often with its length kept: the ID with a quote still has 36
    // characters and the code with a quote 32, so checking lengths alone would accept them. The
    // bytes d9 a3 are an Arabic-Indic digit three in UTF-8, which shows that only ASCII digits
    // count.
    const std::vector<Case> damaged = {
        {"upper-case ID", "3F2A9C1E-5B7D-4E21-9A0C-7D1E2F3A4B5C", "1.3.3", digest, kCode},
        {"quote in the ID", "3f2a9c1e'-5b7d-4e21-9a0c-7d1e2f3a4b5", "1.3.3", digest, kCode},
        {"version with a path", "3f2a9c1e-5b7d-4e21-9a0c-7d1e2f3a4b5c", "1.3/../3", digest, kCode},
        {"non-ASCII digits", "3f2a9c1e-5b7d-4e21-9a0c-7d1e2f3a4b5c", "1.\xd9\xa3", digest, kCode},
        {"short digest", kDeploymentID, "1.3.3", digest.substr(1), kCode},
        {"code with a quote", kDeploymentID, "1.3.3", digest, "0123456789abcdef0123456789abcde'"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deploy::startCommand(configFor(c.deployment), c.version, c.digest, c.code), std::nullopt);
    }
    EXPECT_EQ(deploy::uninstallCommand(configFor("x'; rm -rf /; '")), std::nullopt);
}

// The start command run by dash: every value spliced into it is one of ours
// and checked, so a command string is fine here.
TEST(HelperCommands, StartCommandFindsTheShareAndChecksTheScript)
{
    TempFolder top("geminor-share");
    TempFolder elsewhere("geminor-elsewhere");
    const auto record = (top / "stub-ran").string();
    const auto installPath = top.path() / ".geminor-helper" / "1.3.3" / "install.sh";
    // Records its first argument and the code instead of installing anything, which shows what the
    // command hands over.
    const std::string stub = "printf '%s|%s' \"$1\" \"$GEMINOR_CODE\" > '" + record + "'\n";
    geminor::testing::writeFile(installPath.string(), stub);
    geminor::testing::writeFile((top.path() / ".geminor-helper" / kDeploymentID).string(), "{}");
    // The digest of the stub as it is now becomes part of the command, so the script edited
    // further down no longer matches it.
    const auto command = deploy::startCommand(configFor(), "1.3.3", sha256Of(installPath.string()), kCode);
    ASSERT_TRUE(command);
    auto run = [&](const fs::path& folder) {
        return geminor::testing::captureProgram({"env", "-C", folder.string(), "/bin/sh", "-c", *command}).output;
    };
    EXPECT_EQ(run(top.path()), "");
    EXPECT_EQ(geminor::testing::readFile(record), top.path().string() + "|" + kCode);
    EXPECT_EQ(run(elsewhere.path()), "Geminor helper: share not found here. cd into the share and paste again.\n");
    geminor::testing::writeFile(installPath.string(), stub + "echo edited\n");
    EXPECT_EQ(run(top.path()),
              "Geminor helper: install.sh on the share is missing or was changed. Deploy again from Geminor.\n");
}

// Reads the state letter from /proc. The program name stands in parentheses and may contain some
// itself, so the last one is taken: in "42 (a) b) S 1" the letter two places after it is S. A
// zombie, Z, counts as ended, because it stays listed until its parent collects it. No text means
// there is no such process.
bool processRuns(pid_t pid)
{
    const auto status = geminor::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = status.rfind(')');
    return !status.empty() && close != std::string::npos && status.substr(close + 2, 1) != "Z";
}

// The stand-in install script, filled in and run as the start command runs
// it: it checks its build, starts the agent and stops it on uninstall.
TEST(HelperInstallScript, StartsTheCheckedBuildAndUninstallsIt)
{
    TempFolder work("geminor-install");
    const auto agentBuild = geminor::testing::captureProgram({"gzip", "-c", GEMINOR_TEST_AGENT}).output;
    ASSERT_FALSE(agentBuild.empty());
    // Only the linux x86_64 row gets the real, packed agent, as that is the build this test puts
    // on the share and starts. The other rows just need a digest to fill the template.
    const auto table = geminor::testing::helperBuildTable([&](const NASHelperArtifact& row) {
        return row.platform == "linux" && row.arch == "x86_64" ? agentBuild : row.fileName;
    });
    deploy::Options options;
    options.table = table;
    const auto script = deploy::renderInstallScript(configFor(), "1.3.3", table, options);
    const fs::path top = work.path() / "share";
    const fs::path build = top / ".geminor-helper/1.3.3/geminor-helper-1.3.3-linux-x86_64.gz";
    geminor::testing::writeFile(build.string(), agentBuild);
    const auto copy = (work / "install-copy.sh").string();
    geminor::testing::writeFile(copy, script);
    const fs::path prefix = work.path() / "prefix";
    // The prefix variable moves the installation into the test's own folder. The code goes in
    // through the environment and the share as the argument, as in the start command.
    auto install = [&](const std::string& code) {
        return geminor::testing::runProgram({"env", "GEMINOR_CODE=" + code, geminor::testing::ownAgentHostVariable(),
                                             "GEMINOR_HELPER_PREFIX=" + prefix.string(),
                                             "/bin/sh", copy, top.string()});
    };
    {
        SCOPED_TRACE("a code that is not 32 hex digits");
        EXPECT_NE(install("0123"), 0);
        // 31 digits and a semicolon have the right length, so the characters must be checked as
        // well.
        EXPECT_NE(install(std::string(31, 'a') + ";"), 0);
        EXPECT_FALSE(fs::exists(prefix / "1.3.3"));
    }
    {
        SCOPED_TRACE("a share folder whose name would break out of the control script's quotes");
        const fs::path quoted = work.path() / "it's";
        geminor::testing::writeFile((quoted / ".geminor-helper/1.3.3/geminor-helper-1.3.3-linux-x86_64.gz").string(),
                                    agentBuild);
        EXPECT_NE(geminor::testing::runProgram({"env", "GEMINOR_CODE=" + kCode, geminor::testing::ownAgentHostVariable(),
                                                "GEMINOR_HELPER_PREFIX=" + prefix.string(), "/bin/sh", copy,
                                                quoted.string()}),
                  0);
        EXPECT_FALSE(fs::exists(prefix / "1.3.3"));
    }
    {
        SCOPED_TRACE("a build that doesn't match its digest");
        // The digest covers the whole file, so bytes added after the packed data are enough for a
        // refusal, and nothing is installed.
        geminor::testing::writeFile(build.string(), agentBuild + "planted");
        EXPECT_NE(install(kCode), 0);
        EXPECT_FALSE(fs::exists(prefix / "1.3.3"));
        geminor::testing::writeFile(build.string(), agentBuild);
    }
    ASSERT_EQ(install(kCode), 0);
    const auto program = prefix / "1.3.3" / "geminor-helper";
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The code file is for its owner alone, while the program above may be run by everyone.
    ASSERT_EQ(::stat((prefix / "geminor-helper-3f2a9c1e.code").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto pidText = geminor::testing::readFile((prefix / "geminor-helper-3f2a9c1e.pid").string());
    ASSERT_FALSE(pidText.empty());
    const pid_t pid = std::stoi(pidText);
    // Right after the start the process may not show its final command line yet, so the test waits
    // for it. That also gives the next check its meaning: an empty command line would contain no
    // code either.
    EXPECT_TRUE(geminor::testing::waitUntil([&] {
        return geminor::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(program.string()) !=
               std::string::npos;
    }));
    EXPECT_EQ(geminor::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(kCode), std::string::npos)
        << "the code never on a command line";
    EXPECT_EQ(geminor::testing::runProgram({"/bin/sh", (prefix / "geminor-helper-3f2a9c1e.sh").string(), "",
                                            "uninstall"}),
              0);
    // The process may need a moment to end after the script has returned.
    EXPECT_TRUE(geminor::testing::waitUntil([&] { return !processRuns(pid); }, geminor::testing::kPatience));
    EXPECT_FALSE(fs::exists(prefix / "geminor-helper-3f2a9c1e.code"));
    EXPECT_FALSE(fs::exists(prefix / "geminor-helper-3f2a9c1e.sh"));
}

}  // namespace
