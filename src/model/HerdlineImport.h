#pragma once

// Maps a Herdline export's root and paths onto a local folder. The exported
// paths are outside text: a path is only ever joined under the chosen folder
// component by component, and one that would leave it (a ".." component, or a
// symbolic link inside the folder that leads out) is rejected, so nothing an
// export says can make the application record, and later clean, rename or
// reveal, a file outside the folder the user chose.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/HerdlineExport.h"

namespace geminor::HerdlineImport {

inline constexpr const char* filespaceKeyPrefix = "app.norvale.geminor.herdlineRoot.filespace.";
inline constexpr const char* posixKeyPrefix = "app.norvale.geminor.herdlineRoot.posix.";

// One local copy of an imported set.
struct ResolvedPath {
    std::string path;
    std::uint64_t fileSize = 0;  // the set's exported size
    bool isPrimary = false;      // the first path of its set only
    friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

// One imported set: at least two pairwise different paths, the primary first.
struct ResolvedGroup {
    std::string assetID;    // "<hash>-<size>"
    std::string assetName;  // last component of the primary path
    std::string primaryPath;
    std::vector<ResolvedPath> paths;
    friend bool operator==(const ResolvedGroup&, const ResolvedGroup&) = default;
};

// What resolveGroups made of the sets.
struct Resolution {
    std::vector<ResolvedGroup> groups;
    // Sets that were duplicates only in their exported spellings (repeats, or
    // names that differ only in Unicode normalisation) and map to one file.
    std::int64_t collapsedCount = 0;
    // Exported paths refused because they would lie outside the local root.
    std::int64_t rejectedCount = 0;
};

// Removes every trailing "/" and, unless `keepLeading`, every leading one.
std::string trimSlashes(std::string_view path, bool keepLeading);
// `path` as a folder the import may use: absolute (a relative path is taken
// from "/"), without empty, "." or ".." components (".." drops the component
// before it, and stays at "/"), without a trailing "/" except for "/" itself.
// None when it holds a control character or is longer than PATH_MAX. Pure.
std::optional<std::string> normalisedFolder(std::string_view path);
// The export's root: the mount without its trailing "/", then "/" and the
// trimmed subpath when that is not empty; normalised as above, so a mount of
// "/" is "/" and a root with ".." names the folder it leads to. "/" when the
// root can't be normalised (a decoded root always can).
std::string rootPath(const HerdlineDuplicateExport::FilesystemRoot& root);
// The user-defaults key under which the local folder of this root is kept.
std::string rootStorageKey(const HerdlineDuplicateExport::FilesystemRoot& root);
// The exported path under `localRoot`, its bytes kept; empty and "."
// components dropped. None when a component is "..", longer than 255 bytes or
// holds a control character. Pure.
std::optional<std::string> localPath(std::string_view localRoot, std::string_view exportedPath);
// The local path of the first exported path that maps, in export order; none
// when no set has one. Pure.
std::optional<std::string> sampleLocalPath(const HerdlineDuplicateExport& export_, std::string_view localRoot);
// The sets mapped under `localRoot`, in export order. Looks at the disk (so
// never on the main thread): a path whose existing parent folder resolves
// outside the root's resolved path is rejected, and of spellings that differ
// only in Unicode normalisation those that are distinct files are kept.
// Once `shouldStop` says so it returns what it has, between two sets.
Resolution resolveGroups(const HerdlineDuplicateExport& export_, std::string_view localRoot,
                         const std::function<bool()>& shouldStop = {});
// The same, giving up each set's exported paths as soon as it is mapped and
// leaving `export_` without sets: the decoded sets are never held whole
// beside the groups made of them.
Resolution resolveGroupsReleasingSets(HerdlineDuplicateExport& export_, std::string_view localRoot,
                                      const std::function<bool()>& shouldStop = {});

}  // namespace geminor::HerdlineImport
