#pragma once

// Stand-ins for the parts of a removal that tests make fail on purpose: the
// Trash, the busy-flag clearer and the exchange of two items. Everything else
// a removal or replacement does runs for real.

#include "cleanup/CleanupServices.h"
#include "foundation/AppSettings.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

namespace geminor::testing {

// A Trash that always fails like one the volume does not offer.
class FailingTrash final : public platform::Trash {
public:
    platform::TrashMove moveToTrash(const std::string&, const std::string&) override
    {
        ++calls;
        return {platform::FileResult{ENOTSUP, "Trashing not supported on this volume"}, {}, {}};
    }
    std::atomic<int> calls{0};
};

// Refuses as the Trash of a volume whose top only root may write does: no
// Trash of the user's can be made there, and the volume's shared Trash,
// which an administrator could make, is missing. The volume of a path is
// its first `depth` components.
class RootOwnedVolumeTrash final : public platform::Trash {
public:
    explicit RootOwnedVolumeTrash(std::size_t depth) : depth_(depth) {}
    platform::TrashMove moveToTrash(const std::string& path, const std::string&) override
    {
        platform::TrashMove refused{
            platform::FileResult{EACCES, "Unable to find or create trash directory for " + path + ": Permission denied"},
            {}, {}};
        std::string volume;
        std::size_t at = 0;
        for (std::size_t component = 0; component < depth_ && at != std::string::npos; ++component) {
            at = path.find('/', at + 1);
            volume = path.substr(0, at);
        }
        refused.sharedTrash = volume + "/.Trash";
        return refused;
    }

private:
    std::size_t depth_;
};

// Answers as told and counts how often it was asked.
class CountingClearer final : public BusyFlagClearer {
public:
    explicit CountingClearer(bool answer) : answer_(answer) {}
    bool clearBusyFlag(const std::string&) override
    {
        ++calls;
        return answer_;
    }
    std::atomic<int> calls{0};

private:
    bool answer_;
};

inline AppSettings::Preferences preferencesWith(bool recoverSpaceImmediately)
{
    AppSettings::Preferences preferences;
    preferences.recoverSpaceImmediately = recoverSpaceImmediately;
    return preferences;
}

// Services with fixed preferences and the real Trash.
inline CleanupServices servicesWith(bool recoverSpaceImmediately = false)
{
    CleanupServices services;
    services.preferences = CleanupPreferences(preferencesWith(recoverSpaceImmediately));
    return services;
}

}  // namespace geminor::testing
