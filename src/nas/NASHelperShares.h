#pragma once

#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/VolumeInfo.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace geminor {

// An SMB share as this computer has mounted it.
struct SMBShare {
    std::string host;        // percent-decoded, no user or port; an IPv6 host keeps its brackets
    std::string share;       // the first path component of the mount source, case kept
    std::string mountPoint;  // as the file system reports it
    std::string subPath;     // the mounted folder below the share; empty when the share itself is mounted

    // The share's identity everywhere in the NAS helper: the host lower-cased
    // (full Unicode lower-casing, independent of the locale), "/", the share.
    std::string shareKey() const;

    friend bool operator==(const SMBShare&, const SMBShare&) = default;
};

// "//[user@]host[:port]/share[/folders]", percent-encoded, read into a share.
std::optional<SMBShare> parseMountSource(const std::string& mountSource, const std::string& mountPoint);

// The mounted file system that holds a path (platform::mountedVolume, or a
// table injected by tests).
using MountLookup = std::function<std::optional<platform::MountedVolume>(const std::string& path)>;
// The share that holds `path`, when it lies on a cifs or smb3 mount.
std::optional<SMBShare> smbShareForPath(const std::string& path, const MountLookup& lookup = platform::mountedVolume);

// The helper settings of one share.
struct NASHelperConfig {
    std::string shareKey;
    std::string host;
    std::int64_t port = 8788;
    std::string deploymentID;  // a lower-case UUID
    bool enabled = false;

    friend bool operator==(const NASHelperConfig&, const NASHelperConfig&) = default;

    static constexpr const char* defaultsKey = "nasHelperConnections";
    static constexpr const char* unreadableCopyKey = "nasHelperConnections.unreadable";

    // Entry by entry: an entry that can't be read is skipped with an error
    // line, and the stored value is first copied aside so the next save
    // loses nothing for good. Never fails.
    static std::map<std::string, NASHelperConfig> loadHelperConfigs(platform::UserDefaults& defaults);
    // Sorted by share key; never fails (failures are logged).
    static void saveHelperConfigs(const std::map<std::string, NASHelperConfig>& configs,
                                  platform::UserDefaults& defaults);
};

// A failure of the keyring.
class KeychainError : public std::runtime_error {
public:
    KeychainError(int code, const std::string& message);
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};

// The access codes of the shares, one keyring item per share key.
namespace NASHelperKeychain {
inline constexpr const char* service = "app.norvale.geminor.nas-helper";

std::optional<std::string> readAccessCode(const std::string& account, const std::string& service,
                                          platform::SecretStore& store);
void deleteAccessCode(const std::string& account, const std::string& service, platform::SecretStore& store);
// Deletes any earlier item, then adds one labelled "Geminor NAS helper (<account>)".
void storeAccessCode(const std::string& code, const std::string& account, const std::string& service,
                     platform::SecretStore& store);
// 32 lower-case hexadecimal characters from 16 random bytes.
std::string makeAccessCode();
}  // namespace NASHelperKeychain

// The application's short version.
std::string appVersion();

}  // namespace geminor
