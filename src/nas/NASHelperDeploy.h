#pragma once

// The agent's builds (downloaded, verified and cached on this computer) and
// their deployment onto a share: the hidden folder with the builds, the
// filled-in install script and this computer's manifest, the start and
// uninstall commands the user runs on the device, and removal.

#include "nas/NASHelperShares.h"
#include "platform/Expected.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// One downloadable build of the agent.
struct NASHelperArtifact {
    std::string platform;  // "linux" or "macos"
    std::string arch;      // "x86_64", "aarch64" or "universal"
    std::string fileName;  // "geminor-helper-<version>-<platform>-<arch>.gz"
    std::string sha256;    // 64 lower-case hexadecimal characters
    std::int64_t size = 0;

    friend bool operator==(const NASHelperArtifact&, const NASHelperArtifact&) = default;
    friend auto operator<=>(const NASHelperArtifact&, const NASHelperArtifact&) = default;
};

namespace NASHelperDeploy {

inline constexpr const char* helperVersion = "1.3.3";
inline constexpr const char* hiddenFolderName = ".geminor-helper";
inline constexpr const char* portRange = "8788-8797";

// The builds of helperVersion with their digests and lengths that this
// application was built with; empty when it carries none.
const std::vector<NASHelperArtifact>& artifacts();
// The builds named by `text`, a table of one line per build, "<file name>
// <size in bytes> <SHA-256>" (blank lines and lines beginning with "#" are
// left out): either none, or each build of helperVersion the install script
// names (linux x86_64, linux aarch64, macos universal) once. The error names
// the first line or build that is wrong.
platform::Expected<std::vector<NASHelperArtifact>, std::string> parseBuildTable(std::string_view text);
// "This build of Geminor carries no NAS helper builds…": a deployment's
// refusal when the table is empty.
std::string noBuildsMessage();

// The failure of a deployment step that has a text of its own.
class DeployError : public std::runtime_error {
public:
    explicit DeployError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// What a deployment uses besides its arguments; tests replace parts of it.
struct Options {
    // None: artifacts().
    std::optional<std::vector<NASHelperArtifact>> table;
    // "https://host[:port]"; empty: the user default "nasHelperDownloadServer", else the build's.
    std::string server;
    // A PEM file of authorities to trust instead of the system's.
    std::string certificateAuthorityFile;
    // Where the caches folder lies; empty: platform::SystemLocations::caches().
    std::filesystem::path cachesFolder;
    // The install-script template; unset: the one built in. A loader that
    // gives nothing means the template is missing.
    std::function<std::optional<std::string>()> templateLoader;

    const std::vector<NASHelperArtifact>& artifactTable() const { return table ? *table : artifacts(); }
};

using Builds = std::map<NASHelperArtifact, std::filesystem::path>;

// Blocks. All rows of the table, each verified in the cache; downloads the
// missing or altered ones, reporting "Downloading the helper (i of n)…".
Builds prepareArtifacts(const std::string& appVersion, const std::function<void(const std::string&)>& progress,
                        const Options& options = {});
std::filesystem::path cacheDirectory(const std::string& version, const Options& options = {});
// "https://host[:port]/downloads/nas-helper/" for the configured server.
std::string downloadURL(const Options& options = {});
// Blocks. The body of `url` in a new file of `folder` (mode 0600, named by an
// upper-case UUID); at most `maxBytes` are kept, one more means the body was
// longer and is cut off there.
std::filesystem::path downloadArtifact(const std::string& url, const std::filesystem::path& folder,
                                       std::uint64_t maxBytes, const Options& options = {});
std::string sha256OfFile(const std::filesystem::path& file);
// The sha256 of the first row of `table` for the platform and arch.
std::string artifact(const std::string& platform, const std::string& arch, const std::vector<NASHelperArtifact>& table,
                     const std::string& version);

// Blocks. Writes the builds, install.sh and the manifest; gives install.sh's SHA-256.
std::string deployHelper(const SMBShare& share, const NASHelperConfig& config, const Builds& builds,
                         const std::string& version, const Options& options = {});
std::string renderInstallScript(const NASHelperConfig& config, const std::string& version,
                                const std::vector<NASHelperArtifact>& table, const Options& options = {});
// Copies in 4 MiB pieces and flushes; with `expectedSHA256`, a copy of other
// content is refused and the destination removed.
void copyFileToShare(const std::filesystem::path& source, const std::filesystem::path& destination,
                     const std::optional<std::string>& expectedSHA256 = std::nullopt);
// None when a value spliced into it is not of its form (settings damaged).
std::optional<std::string> startCommand(const NASHelperConfig& config, const std::string& version,
                                        const std::string& installDigest, const std::string& accessCode);
std::optional<std::string> uninstallCommand(const NASHelperConfig& config);
// Blocks. Removes this computer's manifest, and the hidden folder when no
// other deployment's manifest is left.
void removeDeployment(const SMBShare& share, const NASHelperConfig& config);

// "The NAS helper settings of <key> are damaged. Deploy the helper again."
std::string damagedSettingsMessage(const std::string& shareKey);
// The forms of the values that reach a command or a share path.
bool isLowerCaseUUID(const std::string& text);
bool isVersionName(const std::string& text);
bool isLowerHex(const std::string& text, std::size_t length);

}  // namespace NASHelperDeploy

}  // namespace geminor
