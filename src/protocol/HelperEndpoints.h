#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// Where the application and its privileged helper meet. Both take it from the
// helper's configuration file, so that an administrator who moves the socket
// or the notice folder there moves them for both.
namespace geminor::protocol {

// The helper's configuration when installed. Only root may change it: it
// decides who may use the helper, and where the application looks for it.
inline constexpr const char* helperConfigurationPath = "/etc/norvale/app.norvale.geminor.helper.json";

struct HelperEndpoints {
    std::filesystem::path socketPath;    // the helper's listening socket
    std::filesystem::path noticeFolder;  // where it posts its notices

    // The built-in places: /run/app.norvale.geminor/helper.sock and the
    // notice folder of platform::SystemNotice.
    static HelperEndpoints builtIn();
    // The places a parsed configuration names ("socketPath", "noticeFolder"),
    // the built-in ones for keys it lacks. Throws std::runtime_error when a
    // key holds anything but an absolute path.
    static HelperEndpoints of(const nlohmann::json& configuration);

    bool operator==(const HelperEndpoints&) const = default;
};

// The text of a configuration file, which must be a regular file (not a link)
// belonging to `owner` that nobody else may write; none when the file does
// not exist. Throws std::runtime_error saying what is wrong otherwise.
std::optional<std::string> readConfigurationFile(const std::filesystem::path& file, uid_t owner);

// The top-level key of a configuration whose value keeps `text` from being
// read as JSON (a number beyond what JSON readers hold, such as 1e400, or
// NaN and Infinity, which JSON lacks); none when the text reads, or fails
// anywhere else.
std::optional<std::string> configurationKeyAtFault(const std::string& text);

// A configuration value that must be an absolute path; throws
// std::runtime_error naming `key` when it is not.
std::filesystem::path configuredAbsolutePath(const nlohmann::json& value, const char* key);

}  // namespace geminor::protocol
