#pragma once

#include "nas/NASHelperClient.h"

#include <cstdint>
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
class NASPathResolver {
public:
    explicit NASPathResolver(std::string macShareRoot, NASMappingFileSystem fileSystem = NASMappingFileSystem::real());

    struct Mapping {
        std::vector<std::pair<NASHelperFile, std::string>> mapped;  // (file, local path)
        std::vector<NASHelperFile> unmatched;
    };
    Mapping mapRemoteFiles(const std::vector<NASHelperFile>& files);
    std::optional<std::string> resolveDirectory(const std::string& agentFolder);
    // The names a folder holds; empty when it can't be listed.
    const std::map<std::string, std::string>& listing(const std::string& folder);
    // The subfolders of `folder` that no agent folder was matched to; none
    // when that can't be told (the caller then keeps the whole folder).
    std::optional<std::vector<std::string>> unmatchedSubfolders(const std::string& folder);

    const std::string& macShareRoot() const { return macShareRoot_; }
    const std::map<std::string, std::string>& listingErrors() const { return listingErrors_; }
    std::int64_t unmatchedFolderStats() const { return unmatchedFolderStats_; }

    static constexpr std::size_t maximumUnknownEntries = 200;

private:
    // The listing entry canonically equivalent to `name`, as the folder spells it.
    std::optional<std::string> listedName(const std::string& folder, const std::string& name);

    std::string macShareRoot_;
    NASMappingFileSystem fileSystem_;
    std::map<std::string, std::optional<std::string>> directoryCache_;
    // Folder -> (canonical decomposition of a name -> the name as listed).
    std::map<std::string, std::map<std::string, std::string>> listingCache_;
    std::map<std::string, std::set<std::string>> matchedFolderNames_;  // decomposed names
    std::map<std::string, std::optional<std::vector<std::string>>> unmatchedFolderCache_;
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
