#pragma once

// The agent's builds as a release's table names them, for tests that deploy:
// the three builds of the application's agent version, with the bodies a test
// chooses and those bodies' real sizes and SHA-256 digests.

#include "nas/NASHelperDeploy.h"
#include "support/UpdateFeedServer.h"

#include <functional>
#include <string>
#include <vector>

namespace geminor::testing {

inline std::vector<NASHelperArtifact> helperBuildTable(
    const std::function<std::string(const NASHelperArtifact&)>& bodyOf)
{
    const std::vector<std::pair<std::string, std::string>> builds = {
        {"linux", "x86_64"}, {"linux", "aarch64"}, {"macos", "universal"}};
    std::vector<NASHelperArtifact> table;
    for (const auto& [platform, arch] : builds) {
        NASHelperArtifact row{platform, arch,
                              "geminor-helper-" + std::string(NASHelperDeploy::helperVersion) + "-" + platform + "-" +
                                  arch + ".gz",
                              "", 0};
        const auto body = bodyOf(row);
        row.sha256 = sha256Hex(body);
        row.size = static_cast<std::int64_t>(body.size());
        table.push_back(std::move(row));
    }
    return table;
}

}  // namespace geminor::testing
