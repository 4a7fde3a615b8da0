#pragma once

#include <filesystem>

namespace geminor::platform {

// The per-user folders of the application, decided by HOME and the XDG
// variables alone (read anew on every call), so tests can point them at
// temporary folders. None of these creates the folder.
namespace SystemLocations {

std::filesystem::path home();                 // $HOME, else the password database
std::filesystem::path logsFolder();           // $XDG_STATE_HOME/norvale
std::filesystem::path applicationSupport();   // $XDG_DATA_HOME/app.norvale.geminor
std::filesystem::path caches();               // $XDG_CACHE_HOME
std::filesystem::path configFolder();         // $XDG_CONFIG_HOME/app.norvale.geminor
std::filesystem::path userDefaultsFile();     // configFolder()/defaults.json
std::filesystem::path homeTrash();            // $XDG_DATA_HOME/Trash, the user's trash on the home volume

}  // namespace SystemLocations

}  // namespace geminor::platform
