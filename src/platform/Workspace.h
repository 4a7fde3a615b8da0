#pragma once

// Notices that a volume was mounted: the mount table is watched for changes
// and each mount point that was not there before is reported on the main
// executor.

#include <functional>
#include <memory>
#include <string>

namespace geminor::platform {

class Workspace {
public:
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    // `handler` runs on the main executor, once per newly appeared mount
    // point. Destroying the observation stops and joins its thread.
    static std::unique_ptr<Observation> observeMounts(std::function<void(const std::string& mountPoint)> handler);
};

}  // namespace geminor::platform
