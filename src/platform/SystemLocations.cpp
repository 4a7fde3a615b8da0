/*
 * Builds the per-user paths from an XDG variable or, failing that, from a default below home(),
 * which itself falls back from HOME to the password database and then to the root folder.
 */
#include "platform/SystemLocations.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace geminor::platform::SystemLocations {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome)
{
    const char* value = std::getenv(variable);
    if (value && value[0] == '/')
        return value;
    return home() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path home()
{
    // An empty HOME counts as unset, since paths built on it would be relative.
    if (const char* value = std::getenv("HOME"); value && value[0])
        return value;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// With HOME=/home/me and XDG_STATE_HOME unset or relative, this gives
// /home/me/.local/state/norvale.
std::filesystem::path logsFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state") / "norvale"; }

std::filesystem::path applicationSupport()
{
    return xdgFolder("XDG_DATA_HOME", ".local/share") / "app.norvale.geminor";
}

std::filesystem::path caches() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path configFolder()
{
    return xdgFolder("XDG_CONFIG_HOME", ".config") / "app.norvale.geminor";
}

std::filesystem::path userDefaultsFile() { return configFolder() / "defaults.json"; }

std::filesystem::path homeTrash() { return xdgFolder("XDG_DATA_HOME", ".local/share") / "Trash"; }

}  // namespace geminor::platform::SystemLocations
