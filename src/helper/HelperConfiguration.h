#pragma once

#include "protocol/HelperEndpoints.h"

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace geminor::helper {

// The helper's launch configuration: a JSON file that only root may change,
// since it decides who may use the helper.
//
//   {
//     "socketPath": "/run/app.norvale.geminor/helper.sock",
//     "allowedExecutables": ["/usr/bin/geminor"],
//     "allowedGroups": ["sudo", "wheel", "admin"],
//     "maximumConnections": 32,
//     "maximumConnectionsPerUser": 8,
//     "requestTimeoutSeconds": 30,
//     "workTimeoutSeconds": 180,
//     "replyTimeoutSeconds": 30,
//     "replyMemoryMiB": 512,
//     "defaultsFile": "/var/lib/app.norvale.geminor.helper/defaults.json",
//     "noticeFolder": "/run/app.norvale.geminor",
//     "userHomes": {"1000": "/srv/home/alice"}
//   }
//
// Every key is optional except "allowedExecutables". "allowedGroups" names
// the groups whose members (besides root) the helper serves; the executables
// are only a first filter. "maximumConnections" connections are served at
// once, at most "maximumConnectionsPerUser" of one user (by default a quarter
// of them), each has "requestTimeoutSeconds" to send its request, and the
// work for a request stops after "workTimeoutSeconds" (longer than the
// application waits for any reply), and a reply its client has not taken
// within "replyTimeoutSeconds" (1 to 3600) is dropped. What requests build in proportion
// to what they ask (decoded lists, replies until they are sent, folder
// walks) shares "replyMemoryMiB" for all of them at once, at most half of it
// for one user's. "userHomes" places a
// user's helper log under another folder than the home of the password
// database (test installations use it to keep away from real homes).
struct HelperConfiguration {
    static constexpr const char* defaultPath = protocol::helperConfigurationPath;

    std::filesystem::path socketPath;
    std::vector<std::filesystem::path> allowedExecutables;
    std::vector<std::string> allowedGroups;  // HelperAuthorisation::defaultGroups() when unset
    std::size_t maximumConnections = 32;
    std::size_t maximumConnectionsPerUser = 8;
    double requestTimeoutSeconds = 30;
    double workTimeoutSeconds = 180;
    double replyTimeoutSeconds = 30;
    std::size_t replyMemoryMiB = 512;
    // The helper's own defaults ("enumerationWorkers").
    std::filesystem::path defaultsFile = "/var/lib/app.norvale.geminor.helper/defaults.json";
    std::filesystem::path noticeFolder;
    std::map<uid_t, std::string> userHomes;

    // Reads `file`, which must be a regular file owned by this process's user
    // and writable by nobody else. Throws std::runtime_error saying what is
    // wrong.
    static HelperConfiguration load(const std::filesystem::path& file);
};

}  // namespace geminor::helper
