/*
 * Checks three things a NAS helper setup rests on: how a mounted SMB source is taken apart into
 * host, share and subfolder, how helper settings are read from and written to user defaults, and
 * how access codes are kept in a secret store. The first two run mostly as tables of cases, the
 * settings with a defaults file of its own for each case. The code-keeping functions run first
 * against a store in memory, which can be told to fail, and then against the system's store when
 * an environment variable asks for it.
 */
#include "nas/NASHelperShares.h"

#include "nas/MemorySecretStore.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using geminor::KeychainError;
using geminor::NASHelperConfig;
using geminor::SMBShare;
using geminor::testing::LogCapture;
using geminor::testing::MemorySecretStore;
using geminor::testing::TempFolder;
namespace keychain = geminor::NASHelperKeychain;

namespace {

TEST(SMBShares, MountSources)
{
    struct Case {
        const char* source;
        std::optional<SMBShare> share;
    };
    const std::vector<Case> cases{
        {"//nas/media", SMBShare{"nas", "media", "/mnt", ""}},
        {"//user@nas/media", SMBShare{"nas", "media", "/mnt", ""}},
        {"//us@er;dom@nas.local/media", SMBShare{"nas.local", "media", "/mnt", ""}},
        {"//nas:445/media", SMBShare{"nas", "media", "/mnt", ""}},
        {"//[fe80::1]:445/media", SMBShare{"[fe80::1]", "media", "/mnt", ""}},
        {"//[fe80::1/media", SMBShare{"[fe80", "media", "/mnt", ""}},
        {"//nas/My%20Files", SMBShare{"nas", "My Files", "/mnt", ""}},
        {"//nas/bad%2Gescape/sub", SMBShare{"nas", "bad%2Gescape", "/mnt", "sub"}},
        {"//nas/media//photos/2024/", SMBShare{"nas", "media", "/mnt", "photos/2024"}},
        {"//NAS/Media", SMBShare{"NAS", "Media", "/mnt", ""}},
        {"//nas/", std::nullopt},
        {"//nas///", std::nullopt},
        {"//nas", std::nullopt},
        {"///media", std::nullopt},
        {"//user@/media", std::nullopt},
        {"nas/media", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(geminor::parseMountSource(c.source, "/mnt"), c.share);
    }
    // Only the host is lower-cased in the key. Share names keep their case, so "Media" and "media"
    // on one host are two keys and would have separate settings and codes.
    EXPECT_EQ((SMBShare{"NAS.Local", "Media", "", ""}.shareKey()), "nas.local/Media");
    EXPECT_EQ((SMBShare{"nas.local", "media", "", ""}.shareKey()), "nas.local/media");
    // Full lower-casing whatever the process's locale: a Turkish dotted I stays "i̇".
    EXPECT_EQ((SMBShare{"\xC4\xB0STANBUL", "s", "", ""}.shareKey()), "i\xCC\x87stanbul/s");
}

TEST(SMBShares, SharesFromTheMountTable)
{
    struct Case {
        const char* name;
        std::string type;
        std::string source;  // as mountinfo gives it once its octal escapes are undone
        std::optional<SMBShare> share;
    };
    // Here a percent sign is an ordinary character: "a%20b" stays as it is, whereas
    // parseMountSource above turns "My%20Files" into "My Files". The file system type decides
    // first, so only the cifs and smb3 rows give a share.
    const std::vector<Case> cases{
        {"cifs", "cifs", "//nas/media", SMBShare{"nas", "media", "/mnt/m", ""}},
        {"smb3", "smb3", "//nas/media/sub", SMBShare{"nas", "media", "/mnt/m", "sub"}},
        {"nfs", "nfs", "nas:/media", std::nullopt},
        {"ext4", "ext4", "/dev/sda1", std::nullopt},
        {"a space (\\040 in mountinfo)", "cifs", "//nas/My Files", SMBShare{"nas", "My Files", "/mnt/m", ""}},
        {"a literal %", "cifs", "//nas/a%20b", SMBShare{"nas", "a%20b", "/mnt/m", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers with the same volume whatever path is asked for. The expected subfolder
        // therefore comes from the mount source alone, and "some/folder" of the queried path
        // appears nowhere in the result.
        auto lookup = [&](const std::string&) {
            geminor::platform::MountedVolume volume;
            volume.mountPoint = "/mnt/m";
            volume.fileSystemType = c.type;
            volume.source = c.source;
            return std::optional(volume);
        };
        EXPECT_EQ(geminor::smbShareForPath("/mnt/m/some/folder", lookup), c.share);
    }
    // A lookup that finds no volume gives no share, not an error.
    EXPECT_EQ(geminor::smbShareForPath("/", [](const std::string&) { return std::nullopt; }), std::nullopt);
    EXPECT_EQ(geminor::smbShareForPath("/"), std::nullopt);  // the real table: the root is no share
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(NASHelperSettings, LoadAndSave)
{
    TempFolder folder;
    const std::string uuid1 = "0a1b2c3d-0000-4000-8000-000000000001";
    const std::string uuid2 = "0a1b2c3d-0000-4000-8000-000000000002";
    // Builds one stored entry as JSON text. The port and the enabled flag go in without quotes, so
    // a case can pass 70000 for a bad range or "\"1\"" for a bad type. The extra key shows that
    // unknown keys don't make an entry unreadable.
    auto entry = [](const std::string& key, const std::string& uuid, const std::string& port = "8788",
                    const std::string& enabled = "true") {
        return R"({"shareKey":")" + key + R"(","host":"H","port":)" + port + R"(,"deploymentID":")" + uuid +
               R"(","enabled":)" + enabled + R"(,"extra":1})";
    };
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // data under the key; none: nothing stored
        std::vector<std::string> keys;      // of the loaded map
        // Number of ERROR messages that one load logs: one for data that is unreadable as a whole,
        // otherwise one for each skipped entry.
        int errors;
        bool copiedAside;
    };
    // In the last case four of six entries are bad: b/s has no enabled flag, c/s has an upper-case
    // deployment ID, d/s has a port above 65535 and e/s has its port as a string. That makes four
    // errors, while a/s and f/s still load.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, {}, 0, false},
        {"two entries", "[" + entry("b/s", uuid1) + "," + entry("a/s", uuid2) + "]", {"a/s", "b/s"}, 0, false},
        {"a repeated key: the later wins", "[" + entry("a/s", uuid1) + "," + entry("a/s", uuid2) + "]", {"a/s"}, 0,
         false},
        {"not JSON", "{{", {}, 1, true},
        {"not an array", "{}", {}, 1, true},
        {"a bad entry is skipped",
         "[" + entry("a/s", uuid1) + "," + R"({"shareKey":"b/s","host":"H","port":1,"deploymentID":")" + uuid2 +
             R"("})" + "," + entry("c/s", "0A1B2C3D-0000-4000-8000-000000000001") + "," +
             entry("d/s", uuid1, "70000") + "," + entry("e/s", uuid1, "\"1\"") + "," + entry("f/s", uuid2) + "]",
         {"a/s", "f/s"}, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the case, so no case sees data or a set-aside copy left by
        // another.
        geminor::platform::UserDefaults defaults(folder.path() / (std::string(c.name) + ".json"));
        if (c.stored)
            defaults.setData(NASHelperConfig::defaultsKey, bytes(*c.stored));
        // Created after the data is stored, so the errors counted below are those of the load.
        LogCapture log;
        auto configs = NASHelperConfig::loadHelperConfigs(defaults);
        std::vector<std::string> keys;
        // The map is ordered by key, which is why b/s stored before a/s still comes out as a/s,
        // b/s.
        for (const auto& [key, config] : configs)
            keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(log.messages("ERROR").size(), static_cast<std::size_t>(c.errors));
        EXPECT_EQ(defaults.data(NASHelperConfig::unreadableCopyKey).has_value(), c.copiedAside);
        if (c.copiedAside) {
            // The copy holds the stored bytes whole, readable entries included, so skipped entries
            // can still be found after a later save replaces the original.
            EXPECT_EQ(defaults.data(NASHelperConfig::unreadableCopyKey), bytes(*c.stored));
        }
    }
    geminor::platform::UserDefaults defaults(folder.path() / "saved.json");
    // A value of another type under the key counts as nothing stored. The save below then replaces
    // it.
    defaults.set(NASHelperConfig::defaultsKey, "a text, not data");
    EXPECT_TRUE(NASHelperConfig::loadHelperConfigs(defaults).empty());

    std::map<std::string, NASHelperConfig> configs{{"z/s", {"z/s", "z", 8790, uuid1, true}},
                                                   {"a/s", {"a/s", "A", 8788, uuid2, false}}};
    NASHelperConfig::saveHelperConfigs(configs, defaults);
    const auto saved = defaults.data(NASHelperConfig::defaultsKey);
    ASSERT_TRUE(saved);
    // The exact text can be compared because entries follow the map's order and the JSON library
    // sorts an object's keys: a/s comes first although z/s was listed first.
    EXPECT_EQ(std::string(saved->begin(), saved->end()),
              R"([{"deploymentID":")" + uuid2 + R"(","enabled":false,"host":"A","port":8788,"shareKey":"a/s"},)" +
                  R"({"deploymentID":")" + uuid1 + R"(","enabled":true,"host":"z","port":8790,"shareKey":"z/s"}])");
    EXPECT_EQ(NASHelperConfig::loadHelperConfigs(defaults), configs);
}

TEST(NASHelperKeychain, CodesInAStore)
{
    MemorySecretStore store;
    EXPECT_EQ(keychain::readAccessCode("nas/s", keychain::service, store), std::nullopt);
    // Deleting a code that was never stored is no error, so callers need not look first.
    EXPECT_NO_THROW(keychain::deleteAccessCode("nas/s", keychain::service, store));
    keychain::storeAccessCode("first", "nas/s", keychain::service, store);
    keychain::storeAccessCode("second", "nas/s", keychain::service, store);
    // Storing for the same account and service replaces the item. A second item would leave it
    // open which code a read returns.
    ASSERT_EQ(store.items.size(), 1u);
    EXPECT_EQ(store.items.begin()->second.label, "Geminor NAS helper (nas/s)");
    EXPECT_EQ(keychain::readAccessCode("nas/s", keychain::service, store), "second");

    // A failing store has to surface as KeychainError with its code and text. Returning nullopt
    // instead would make a broken keyring look like a code that was never stored.
    store.failWith = std::pair(2, "Cannot autolaunch D-Bus");
    try {
        keychain::readAccessCode("nas/s", keychain::service, store);
        FAIL() << "no error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_STREQ(error.what(), "Keyring error: Cannot autolaunch D-Bus");
    }
    const std::regex format("^[0-9a-f]{32}$");
    std::set<std::string> codes;
    for (int i = 0; i < 20; ++i) {
        auto code = keychain::makeAccessCode();
        EXPECT_TRUE(std::regex_match(code, format)) << code;
        codes.insert(code);
    }
    // A set drops repeats, so any two equal codes among the twenty would bring the size below 20.
    EXPECT_EQ(codes.size(), 20u);
    // Tied to the current version: this literal has to change together with the application's
    // version.
    EXPECT_EQ(geminor::appVersion(), "1.3.3");
}

// The real Secret Service: run by ctest under tests/tools/with-secret-service.
TEST(SecretService, CodesInTheKeyring)
{
    if (!std::getenv("GEMINOR_SECRET_SERVICE"))
        GTEST_SKIP() << "runs under with-secret-service (ctest: nas_secret_service)";
    auto store = geminor::platform::systemSecretStore();
    const std::string account = "nas.local/media";
    // The keyring must hold no code for this account at the start, so the deletion at the end of
    // the test also lets it run again in the same keyring.
    EXPECT_EQ(keychain::readAccessCode(account, keychain::service, *store), std::nullopt);
    EXPECT_NO_THROW(keychain::deleteAccessCode(account, keychain::service, *store));
    const auto first = keychain::makeAccessCode();
    const auto second = keychain::makeAccessCode();
    keychain::storeAccessCode(first, account, keychain::service, *store);
    keychain::storeAccessCode(second, account, keychain::service, *store);
    EXPECT_EQ(keychain::readAccessCode(account, keychain::service, *store), second);

    // Looks at the keyring through another program, with --all so that a second item left by the
    // replacing store would show.
    auto search = geminor::testing::captureProgram(
        {"secret-tool", "search", "--all", "service", keychain::service, "account", account});
    // 127 is the customary status for a program that can't be found. These extra checks are then
    // left out, and the read above stands alone.
    if (search.status != 127) {
        EXPECT_EQ(search.status, 0);
        std::size_t items = 0;
        // Counts item headings, which begin with "[/". Searching on from at + 1 keeps the same
        // heading from being found again.
        for (auto at = search.output.find("[/"); at != std::string::npos; at = search.output.find("[/", at + 1))
            ++items;
        EXPECT_EQ(items, 1u) << search.output;
        EXPECT_NE(search.output.find("label = Geminor NAS helper (" + account + ")"), std::string::npos);
        EXPECT_NE(search.output.find("secret = " + second), std::string::npos);
    }
    keychain::deleteAccessCode(account, keychain::service, *store);
    EXPECT_EQ(keychain::readAccessCode(account, keychain::service, *store), std::nullopt);
}

}  // namespace
