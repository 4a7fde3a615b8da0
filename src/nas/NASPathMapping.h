#pragma once

#include "nas/NASHelperClient.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace geminor {

// The file-system calls of the path mapping; tests count them.
struct NASMappingFileSystem {
    struct Status {
        std::uint64_t inode = 0;
        bool isDirectory = false;
    };
    struct Listing {
        std::vector<std::string> names;  // without "." and ".."
        std::optional<std::string> error;  // "strerror (errno N)" when the folder can't be listed
    };
    std::function<Listing(const std::string& folder)> list;
    std::function<std::optional<Status>(const std::string& path)> status;
    // Name -> is a directory, for the entries whose kind readdir gives (not
    // unknown, not a symbolic link); empty when the folder can't be opened.
    std::function<std::map<std::string, bool>(const std::string& folder)> entryKinds;

    // opendir/readdir and stat.
    static NASMappingFileSystem real();
};

// Turns agent paths into paths under this computer's mount of the share. A
// name that cannot change over SMB is trusted as it stands; any other is
// looked up in the mount's listing of its folder (canonical equivalence),
// then by file number. Paths are built from the listing's own bytes. One per
// discovery call, used by one thread; its caches only grow.
//
// The folders agent folders resolved to are kept as a tree of names, never as
// whole paths: an agent names folders thousands deep, and the paths of a
// folder and all its parents take the square of its depth. What the caches
// take is told to the owner's `charge` before it is taken, so that a listing
// counts it against its bound; a charge that throws leaves the caches as they
// were and ends the call with its exception.
class NASPathResolver {
public:
    using Charge = std::function<void(std::size_t bytes)>;

    explicit NASPathResolver(std::string macShareRoot, NASMappingFileSystem fileSystem = NASMappingFileSystem::real(),
                             Charge charge = {});
    // Moved, never copied: a folder's children are views of names the tree
    // holds, and a moved deque keeps its elements where they are, where a
    // copy's views would point into the original.
    NASPathResolver(const NASPathResolver&) = delete;
    NASPathResolver& operator=(const NASPathResolver&) = delete;
    NASPathResolver(NASPathResolver&&) = default;
    NASPathResolver& operator=(NASPathResolver&&) = default;
    ~NASPathResolver() = default;

    struct Mapping {
        std::vector<std::pair<NASHelperFile, std::string>> mapped;  // (file, local path)
        std::vector<NASHelperFile> unmatched;
    };
    // Takes the files: each ends in one of the two lists, not copied.
    Mapping mapRemoteFiles(std::vector<NASHelperFile> files);
    std::optional<std::string> resolveDirectory(std::string_view agentFolder);
    // The local folder of the longest leading part of `agentFolder` that
    // resolves (the share's top at least), found in one walk down.
    std::string nearestResolvedFolder(std::string_view agentFolder);
    // The subfolders of `folder` that no agent folder was matched to; none
    // when that can't be told (the caller then keeps the whole folder), as
    // for a folder no agent folder resolved to.
    std::optional<std::vector<std::string>> unmatchedSubfolders(const std::string& folder);

    const std::string& macShareRoot() const { return macShareRoot_; }
    const std::map<std::string, std::string>& listingErrors() const { return listingErrors_; }
    std::int64_t unmatchedFolderStats() const { return unmatchedFolderStats_; }

    static constexpr std::size_t maximumUnknownEntries = 200;
    // What the caches count for a folder of the tree and for any other entry
    // (a listed name, an error, a path of an answer) besides their text: the
    // nodes that hold them, with the allocator's share.
    static constexpr std::size_t bytesPerFolder = 192;
    static constexpr std::size_t bytesPerEntry = 128;

private:
    // A folder of the mount that an agent folder resolved to; the first is
    // the share's top.
    struct Folder {
        std::size_t parent = 0;
        std::string name;  // as the mount spells it
        // Its subfolders that agent folders resolved to, by name (views of
        // their `name`, which a deque never moves).
        std::map<std::string_view, std::size_t> children;
    };

    // The subfolder of `folder` that the agent's `name` resolves to, added to
    // the tree when it is new.
    std::optional<std::size_t> resolveName(std::size_t folder, std::string_view name);
    // The folder of the longest leading part of `agentFolder` that resolves,
    // and whether that part is the whole.
    std::pair<std::size_t, bool> walk(std::string_view agentFolder);
    std::optional<std::size_t> resolveIndex(std::string_view agentFolder);
    // The tree's folder of the mount path `path`, if it holds one.
    std::optional<std::size_t> folderAt(const std::string& path) const;
    std::string pathOf(std::size_t folder) const;
    // The names a folder holds, by canonical decomposition; empty when it
    // can't be listed.
    const std::map<std::string, std::string>& listing(std::size_t folder);
    // The listing entry canonically equivalent to `name`, as the folder spells it.
    const std::string* listedName(std::size_t folder, std::string_view name);
    void charge(std::size_t bytes) const;

    std::string macShareRoot_;
    NASMappingFileSystem fileSystem_;
    Charge charge_;
    std::deque<Folder> folders_;
    std::map<std::size_t, std::map<std::string, std::string>> listingCache_;
    std::map<std::size_t, std::optional<std::vector<std::string>>> unmatchedFolderCache_;
    std::map<std::string, std::string> listingErrors_;
    std::int64_t unmatchedFolderStats_ = 0;
};

// Whether SMB may show the name spelled otherwise: a trailing space or dot,
// a control or non-ASCII byte, one of " * : < > ? \ |, or a reserved device
// name as its stem.
bool nameMayChangeOverSMB(std::string_view name);
// The name decomposed scalar by scalar, keeping U+2000–2FFF, U+F900–FAFF and
// U+2F800–2FAFF as they are.
std::string smbNameKey(const std::string& name);
// readdir's kinds of a folder's entries (see NASMappingFileSystem::entryKinds).
std::map<std::string, bool> directoryEntryKinds(const std::string& folder);

}  // namespace geminor
