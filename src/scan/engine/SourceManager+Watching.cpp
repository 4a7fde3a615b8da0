// Which folders a source folder is watched through when other source folders
// are nested directly inside it.

#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "scan/engine/ScanStages.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

namespace geminor::SourceManager {

namespace {

// The folder `path` lies in: the text before its last "/", or "/" when that
// is its first character.
std::string parentFolder(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether `path` is a symbolic link, examined without following it. The
// helper's status follows links, so only the local answer can tell; an entry
// that cannot be examined here is not taken for a link.
bool isSymbolicLink(const std::string& path)
{
    auto status = platform::status(path, false);
    return status && S_ISLNK(status->st_mode);
}

}  // namespace

std::optional<std::vector<std::string>> childFolders(const std::string& path,
                                                     const std::vector<std::string>& exclusions, bool privileged,
                                                     const std::string& label)
{
    std::unordered_set<std::string> excluded;
    for (auto exclusion : exclusions) {
        if (exclusion.size() > 1 && exclusion.ends_with('/'))
            exclusion.pop_back();
        excluded.insert(std::move(exclusion));
    }
    const bool hasDirectNested = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& exclusion) {
        return exclusion != path && parentFolder(exclusion) == path;
    });
    if (!hasDirectNested)
        return std::nullopt;

    auto names = FileOperations::listDirectory(path, privileged);
    if (!names) {
        LogManager::warning("Could not list children of " + path + " — using source directly");
        return std::nullopt;
    }

    std::vector<std::string> children;
    std::int64_t visible = 0;
    for (const auto& name : *names) {
        if (name.starts_with('.'))
            continue;
        ++visible;
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        if (excluded.contains(child)) {
            LogManager::debug(label + ": skipping excluded child: " + child);
            continue;
        }
        if (FileServices::isVolumeLostAndFound(child)) {
            LogManager::debug(label + ": skipping the volume's lost+found: " + child);
            continue;
        }
        if (isSymbolicLink(child)) {
            LogManager::debug(label + ": skipping symlink: " + child);
            continue;
        }
        auto volume = FileOperations::volumeInfo(child, privileged);
        if (volume && volume->isReadOnly) {
            LogManager::debug(label + ": skipping read-only volume dir: " + child);
            continue;
        }
        auto status = FileOperations::stat(child, privileged);
        if (status && S_ISDIR(status->mode))
            children.push_back(child);
    }

    if (children.empty()) {
        LogManager::warning("All children of " + path + " are excluded — nothing to process");
        return children;
    }
    LogManager::info(label + ": processing " + std::to_string(children.size()) + " children of " + path +
                     " (skipped " + std::to_string(visible - static_cast<std::int64_t>(children.size())) +
                     " system/excluded dirs)");
    return children;
}

}  // namespace geminor::SourceManager
