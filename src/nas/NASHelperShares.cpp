/*
 * Turns Linux mount sources into SMB shares and keeps the helper settings and access codes that
 * belong to them. For a path, the mount lookup supplies a source, which is split into host, share
 * and subfolder; the lower-cased host and the share then form the key of that share. Settings
 * travel as one JSON array in the user defaults, and loading turns it into a map in which a
 * damaged entry doesn't cost the others. Access codes go through a secret store, whose errors are
 * rethrown as KeychainError.
 */
#include "nas/NASHelperShares.h"

#include "GeminorVersion.h"
#include "foundation/LogManager.h"
#include "platform/Random.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <regex>
#include <vector>

namespace geminor {

namespace {

using nlohmann::json;

// ICU puts U+FFFD in place of malformed bytes, so encoding the text again gives different bytes
// when the input wasn't valid UTF-8. A genuine U+FFFD in the input survives the round trip.
bool validUTF8(const std::string& text)
{
    icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(text);
    std::string back;
    decoded.toUTF8String(back);
    return back == text;
}

// Gives -1 for a character that isn't a hexadecimal digit, which keeps it apart from the digit 0.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoded, or the text unchanged when its escapes are invalid or
// decode to something that isn't UTF-8.
std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after its "%", so a text ending in "%" or "%4" is given
        // back whole.
        if (i + 2 >= text.size())
            return text;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return text;
        // "%C3" has the digits 12 and 3 and gives the byte 12 * 16 + 3 = 195. That may be only
        // part of a UTF-8 sequence, so validity is checked once, after the loop.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return validUTF8(out) ? out : text;
}

}  // namespace

std::string SMBShare::shareKey() const
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(host);
    text.toLower(icu::Locale::getRoot());
    std::string lower;
    text.toUTF8String(lower);
    return lower + "/" + share;
}

// "//user@nas:445/Media/Films/2020" gives the host "nas", the share "Media" and the subfolder
// "Films/2020". The result is none without the leading slashes, a host or a share. Splitting comes
// before decoding, so an encoded "/" or ":" isn't taken for a separator.
std::optional<SMBShare> parseMountSource(const std::string& mountSource, const std::string& mountPoint)
{
    if (mountSource.rfind("//", 0) != 0)
        return std::nullopt;
    const std::string rest = mountSource.substr(2);
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string authority = rest.substr(0, slash);
    const std::string path = rest.substr(slash + 1);
    // The last "@" ends the user part, so a user name that itself contains "@" is dropped whole.
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string host;
    const auto close = authority.find(']');
    // Colons inside the brackets belong to the IPv6 address, so "[fe80::1]:445" is cut after the
    // "]" and not at its first colon.
    if (!authority.empty() && authority.front() == '[' && close != std::string::npos)
        host = authority.substr(0, close + 1);
    else
        host = authority.substr(0, authority.find(':'));
    if (host.empty())
        return std::nullopt;
    std::vector<std::string> components;
    std::size_t start = 0;
    // Empty components are skipped, so "Media//Films/" gives just "Media" and "Films". After the
    // last component, start becomes path.size() + 1, which ends the loop.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            components.push_back(percentDecoded(path.substr(start, end - start)));
        start = end + 1;
    }
    if (components.empty())
        return std::nullopt;
    std::string subPath;
    for (std::size_t i = 1; i < components.size(); ++i)
        subPath += (i > 1 ? "/" : "") + components[i];
    return SMBShare{percentDecoded(host), components.front(), mountPoint, subPath};
}

std::optional<SMBShare> smbShareForPath(const std::string& path, const MountLookup& lookup)
{
    const auto volume = lookup(path);
    if (!volume || (volume->fileSystemType != "cifs" && volume->fileSystemType != "smb3"))
        return std::nullopt;
    // Linux mount sources are not percent-encoded: a literal "%" is escaped
    // so that a name like "a%20b" keeps its spelling.
    std::string source;
    // "a%20b" becomes "a%2520b" here, and the decoding in parseMountSource brings it back to
    // "a%20b".
    for (char c : volume->source)
        source += c == '%' ? std::string("%25") : std::string(1, c);
    return parseMountSource(source, volume->mountPoint);
}

std::map<std::string, NASHelperConfig> NASHelperConfig::loadHelperConfigs(platform::UserDefaults& defaults)
{
    std::map<std::string, NASHelperConfig> configs;
    // Having no stored value is the normal state before the first save, so it gives an empty map
    // without an error line.
    const auto stored = defaults.data(defaultsKey);
    if (!stored)
        return configs;
    const std::string text(stored->begin(), stored->end());
    // The last argument turns exceptions off: text that isn't JSON gives a discarded value, which
    // is tested below.
    const json value = json::parse(text, nullptr, false);
    bool copied = false;
    auto copyAside = [&] {
        // Several bad entries share one copy, as it holds the whole stored value and not the
        // single entry.
        if (copied)
            return;
        copied = true;
        // Loading the same unreadable value again finds an equal copy and skips the write.
        if (defaults.data(unreadableCopyKey) != stored)
            defaults.setData(unreadableCopyKey, *stored);
    };
    if (value.is_discarded() || !value.is_array()) {
        copyAside();
        LogManager::error(std::string("NAS helper settings couldn't be read (") +
                          (value.is_discarded() ? "not JSON" : "not an array") + ") — no share is in helper mode");
        return configs;
    }
    static const std::regex lowerUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    for (std::size_t index = 0; index < value.size(); ++index) {
        const json& entry = value[index];
        std::string problem;
        // Only the first problem of an entry is kept: once one is set, later calls return empty
        // text without looking, so the log names the original cause.
        auto textOf = [&](const char* key) -> std::string {
            if (!problem.empty())
                return {};
            auto found = entry.find(key);
            if (found == entry.end())
                problem = std::string("no value for \"") + key + "\"";
            else if (!found->is_string())
                problem = std::string("\"") + key + "\" is not text";
            else
                return found->get<std::string>();
            return {};
        };
        NASHelperConfig config;
        if (!entry.is_object()) {
            problem = "not an object";
        } else {
            config.shareKey = textOf("shareKey");
            config.host = textOf("host");
            config.deploymentID = textOf("deploymentID");
            if (problem.empty() && !std::regex_match(config.deploymentID, lowerUUID))
                problem = "\"deploymentID\" is not a lower-case UUID";
            if (problem.empty()) {
                auto port = entry.find("port");
                if (port == entry.end())
                    problem = "no value for \"port\"";
                else if (!port->is_number_integer() || port->get<std::int64_t>() < 1 ||
                         port->get<std::int64_t>() > 65535 ||
                         (port->is_number_unsigned() && port->get<std::uint64_t>() > 65535))
                    problem = "\"port\" is not a port number";
                else
                    config.port = port->get<std::int64_t>();
            }
            if (problem.empty()) {
                auto enabled = entry.find("enabled");
                if (enabled == entry.end())
                    problem = "no value for \"enabled\"";
                else if (!enabled->is_boolean())
                    problem = "\"enabled\" is not true or false";
                else
                    config.enabled = enabled->get<bool>();
            }
        }
        // The entry is left out of the map, but the loop goes on, so shares with readable entries
        // keep their settings.
        if (!problem.empty()) {
            copyAside();
            LogManager::error("NAS helper settings couldn't be read (entry " + std::to_string(index + 1) + ": " +
                              problem + ") — that share is not in helper mode");
            continue;
        }
        configs[config.shareKey] = config;  // a later entry with the same key wins
    }
    return configs;
}

void NASHelperConfig::saveHelperConfigs(const std::map<std::string, NASHelperConfig>& configs,
                                        platform::UserDefaults& defaults)
{
    // The JSON library throws from dump() when a string isn't valid UTF-8. As setData comes after
    // it, the earlier stored value then stays as it was.
    try {
        // A map keyed by UTF-8 text is already in the order of its scalar values.
        json array = json::array();
        for (const auto& [key, config] : configs) {
            array.push_back({{"shareKey", config.shareKey},
                             {"host", config.host},
                             {"port", config.port},
                             {"deploymentID", config.deploymentID},
                             {"enabled", config.enabled}});
        }
        const std::string text = array.dump();
        defaults.setData(defaultsKey, std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (const std::exception& error) {
        LogManager::error(std::string("NAS helper settings couldn't be saved: ") + error.what());
    }
}

// what() carries the "Keyring error: " prefix, while message() gives the text without it.
KeychainError::KeychainError(int code, const std::string& message)
    : std::runtime_error("Keyring error: " + message), code_(code), message_(message)
{
}

namespace NASHelperKeychain {

namespace {

// Runs one store operation and passes its result through, which also works for calls that return
// nothing. Callers thus have to catch only KeychainError for a failure of the store, with its code
// kept.
template <class F>
auto keyring(F&& call)
{
    try {
        return call();
    } catch (const platform::SecretStoreError& error) {
        throw KeychainError(error.code(), error.what());
    }
}

}  // namespace

std::optional<std::string> readAccessCode(const std::string& account, const std::string& serviceName,
                                          platform::SecretStore& store)
{
    return keyring([&] { return store.read(serviceName, account); });
}

void deleteAccessCode(const std::string& account, const std::string& serviceName, platform::SecretStore& store)
{
    keyring([&] { store.remove(serviceName, account); });
}

void storeAccessCode(const std::string& code, const std::string& account, const std::string& serviceName,
                     platform::SecretStore& store)
{
    // If the removal throws, the function ends here and no new item is added.
    deleteAccessCode(account, serviceName, store);
    keyring([&] { store.add(serviceName, account, "Geminor NAS helper (" + account + ")", code); });
}

std::string makeAccessCode() { return platform::randomHexText(16); }

}  // namespace NASHelperKeychain

std::string appVersion()
{
    // Callers get "unknown" instead of an empty text.
    const std::string version = kShortVersion;
    return version.empty() ? "unknown" : version;
}

}  // namespace geminor
