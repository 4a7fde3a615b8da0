/*
 * Translates the paths an agent reports into paths on the local mount, where SMB may show a name
 * in another spelling. NASPathResolver grows a tree of folders, linked by index from the share
 * root at 0, as agent paths are walked component by component. Names that SMB leaves alone are
 * used directly; others are looked up in a cached folder listing, and files have the inode as a
 * last resort. unmatchedSubfolders compares a listing with the tree built so far and caches its
 * answer, so it belongs after the paths have been resolved.
 */
#include "nas/NASPathMapping.h"

#include "foundation/LogManager.h"
#include "platform/TextNormalization.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace geminor {

namespace {

// The set is built on first use and holds 22 upper-case names: the four fixed ones plus COM1 to
// COM9 and LPT1 to LPT9.
const std::set<std::string>& reservedDeviceNames()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> result{"AUX", "CON", "NUL", "PRN"};
        for (char digit = '1'; digit <= '9'; ++digit) {
            result.insert(std::string("COM") + digit);
            result.insert(std::string("LPT") + digit);
        }
        return result;
    }();
    return names;
}

std::string errnoText(int code) { return std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")"; }

// Without a slash the folder part is empty, which stands for the share root, and the whole text is
// the name.
std::pair<std::string, std::string> splitLast(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Lets a unique_ptr close the directory on each way out of a function, early returns included.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string decomposed(std::string_view name) { return platform::decomposedForm(name); }

}  // namespace

// A true result costs the caller a folder listing, while false means the agent's spelling is used
// on the mount without a lookup. A rule missing here would therefore give paths that don't exist
// locally.
bool nameMayChangeOverSMB(std::string_view name)
{
    if (name.empty())
        return false;
    if (name.back() == ' ' || name.back() == '.')
        return true;
    for (unsigned char c : name) {
        // Control characters and everything outside ASCII count, the latter because the same
        // letter can be stored composed or decomposed.
        if (c < 0x20 || c >= 0x7F)
            return true;
        switch (c) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: break;
        }
    }
    // Device names are reserved with an extension too, so only the part before the first dot is
    // compared: "con.txt" gives "CON" and is true, "COM10" has five characters and is false.
    const auto stem = name.substr(0, name.find('.'));
    if (stem.size() == 3 || stem.size() == 4) {
        std::string upper(stem);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return reservedDeviceNames().contains(upper);
    }
    return false;
}

// Decomposes a name one scalar at a time, leaving some ranges as they are: "é" (U+00E9) becomes
// "e" plus U+0301, while U+212B stays whole. If ICU fails, the text concerned is kept unchanged
// instead of being lost.
std::string smbNameKey(const std::string& name)
{
    // Pure ASCII has no decomposition, so such names skip ICU altogether.
    if (std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return name;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return name;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    icu::UnicodeString key;
    for (int32_t at = 0; at < text.length();) {
        const UChar32 scalar = text.char32At(at);
        // A scalar above U+FFFF takes two UTF-16 units, and the index must move past both.
        const int32_t width = U16_LENGTH(scalar);
        const icu::UnicodeString piece(text, at, width);
        if ((scalar >= 0x2000 && scalar <= 0x2FFF) || (scalar >= 0xF900 && scalar <= 0xFAFF) ||
            (scalar >= 0x2F800 && scalar <= 0x2FAFF)) {
            key += piece;
        } else {
            UErrorCode pieceStatus = U_ZERO_ERROR;
            icu::UnicodeString normal = nfd->normalize(piece, pieceStatus);
            key += U_SUCCESS(pieceStatus) ? normal : piece;
        }
        at += width;
    }
    std::string out;
    key.toUTF8String(out);
    return out;
}

// Tells folders (true) from other entries using only what readdir reports, without a stat for
// each. An entry missing from the map has an unknown kind; if the folder can't be opened, that
// goes for all of them.
std::map<std::string, bool> directoryEntryKinds(const std::string& folder)
{
    std::map<std::string, bool> kinds;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return kinds;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // A link says nothing about the kind of its target, so it is left out like an unknown type
        // and the caller has to examine it.
        if (name == "." || name == ".." || entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
            continue;
        kinds[name] = entry->d_type == DT_DIR;
    }
    return kinds;
}

NASMappingFileSystem NASMappingFileSystem::real()
{
    NASMappingFileSystem fileSystem;
    fileSystem.list = [](const std::string& folder) {
        Listing listing;
        DirHandle dir(::opendir(folder.c_str()));
        if (!dir) {
            listing.error = errnoText(errno);
            return listing;
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is therefore cleared before each call, since the work in the loop body may have set
        // it.
        errno = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                listing.names.push_back(name);
            errno = 0;
        }
        if (errno != 0) {
            listing.error = errnoText(errno);
            // A listing that broke off midway is dropped, so that names it didn't reach aren't
            // taken for absent ones.
            listing.names.clear();
        }
        return listing;
    };
    fileSystem.status = [](const std::string& path) -> std::optional<Status> {
        struct stat info {};
        // stat follows symbolic links, so a link to a folder is reported as a directory with the
        // inode of its target.
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        return Status{static_cast<std::uint64_t>(info.st_ino), S_ISDIR(info.st_mode)};
    };
    fileSystem.entryKinds = directoryEntryKinds;
    return fileSystem;
}

NASPathResolver::NASPathResolver(std::string macShareRoot, NASMappingFileSystem fileSystem, Charge charge)
    : macShareRoot_(std::move(macShareRoot)), fileSystem_(std::move(fileSystem)), charge_(std::move(charge))
{
    folders_.emplace_back();  // the top, whose path is the share root
}

void NASPathResolver::charge(std::size_t bytes) const
{
    if (charge_)
        charge_(bytes);
}

// Climbs from the folder to the top, then joins the names in reverse. With the root "/mnt/nas",
// the folder Films/Action adds 7 + 6 characters to the 8 of the root, so 21 are reserved at once.
std::string NASPathResolver::pathOf(std::size_t folder) const
{
    std::vector<const std::string*> names;
    std::size_t length = 0;
    for (std::size_t at = folder; at != 0; at = folders_[at].parent) {
        names.push_back(&folders_[at].name);
        length += 1 + folders_[at].name.size();
    }
    std::string path;
    path.reserve(macShareRoot_.size() + length);
    path += macShareRoot_;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path.append(1, '/').append(**name);
    return path;
}

// Finds a folder already in the tree and adds nothing, so a path that no agent folder has resolved
// to gives none.
std::optional<std::size_t> NASPathResolver::folderAt(const std::string& path) const
{
    if (path == macShareRoot_)
        return 0;
    // The added slash keeps "/mnt/nas2/x" from counting as a path below "/mnt/nas".
    if (!path.starts_with(macShareRoot_ + "/"))
        return std::nullopt;
    std::size_t folder = 0;
    for (std::size_t start = macShareRoot_.size() + 1;;) {
        const auto slash = path.find('/', start);
        const auto name = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                        : slash - start);
        const auto& children = folders_[folder].children;
        auto found = children.find(name);
        if (found == children.end())
            return std::nullopt;
        folder = found->second;
        if (slash == std::string::npos)
            return folder;
        start = slash + 1;
    }
}

// Lists each folder at most once, keyed by decomposed name with the mount's own spelling as the
// value. A failure is cached too, as an empty listing, and its text goes into listingErrors_,
// which is how a failed folder differs from an empty one.
const std::map<std::string, std::string>& NASPathResolver::listing(std::size_t folder)
{
    auto found = listingCache_.find(folder);
    if (found != listingCache_.end())
        return found->second;
    const auto path = pathOf(folder);
    auto listed = fileSystem_.list(path);
    std::map<std::string, std::string> names;
    if (listed.error) {
        charge(2 * bytesPerEntry + path.size() + listed.error->size());
        listingErrors_[path] = *listed.error;
    } else {
        std::size_t bytes = bytesPerEntry;
        // The name counts twice because the map holds it as key and as value. Charging comes
        // before storing, so a callback that throws leaves nothing in the cache.
        for (const auto& name : listed.names)
            bytes += bytesPerEntry + 2 * name.size();
        charge(bytes);
        // When two names have the same decomposition, emplace keeps the one listed first.
        for (auto& name : listed.names)
            names.emplace(decomposed(name), std::move(name));
    }
    return listingCache_.emplace(folder, std::move(names)).first->second;
}

// Both sides are decomposed before they are compared, so a composed name from the agent finds a
// decomposed one on the mount. The pointer refers to the cached listing; null means no such entry
// or a failed listing.
const std::string* NASPathResolver::listedName(std::size_t folder, std::string_view name)
{
    const auto& names = listing(folder);
    auto found = names.find(decomposed(smbNameKey(std::string(name))));
    return found == names.end() ? nullptr : &found->second;
}

std::optional<std::size_t> NASPathResolver::resolveName(std::size_t folder, std::string_view name)
{
    // A component "." or ".." never resolves: it ends in a dot and no listing holds it.
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    std::string_view local = name;
    // Other names are accepted without asking the mount, so a resolved folder isn't proof that it
    // exists there.
    if (nameMayChangeOverSMB(name)) {
        const auto* listed = listedName(folder, name);
        if (!listed)
            return std::nullopt;
        local = *listed;
    }
    auto& children = folders_[folder].children;
    // Children are stored under the local spelling, so two agent spellings of one listed folder
    // lead to the same node.
    if (auto known = children.find(local); known != children.end())
        return known->second;
    charge(bytesPerFolder + local.size());
    // The new node's index is the size before it is added. Nodes aren't removed or moved in the
    // code here, so parent and child indices stay valid.
    const std::size_t child = folders_.size();
    folders_.push_back(Folder{folder, std::string(local), {}});
    folders_[folder].children.emplace(folders_.back().name, child);
    return child;
}

// Returns the deepest folder that resolved and whether the whole path did. If "C" fails in
// "A/B/C", the result is the folder B and false, and A and B stay in the tree. An empty component,
// as in "A//B", also stops the walk.
std::pair<std::size_t, bool> NASPathResolver::walk(std::string_view agentFolder)
{
    std::size_t folder = 0;
    if (agentFolder.empty())
        return {folder, true};
    for (std::size_t start = 0;;) {
        const auto slash = agentFolder.find('/', start);
        const auto name = agentFolder.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                     : slash - start);
        const auto child = resolveName(folder, name);
        if (!child)
            return {folder, false};
        folder = *child;
        if (slash == std::string_view::npos)
            return {folder, true};
        start = slash + 1;
    }
}

// All or nothing, unlike nearestResolvedFolder, which accepts the part that did resolve.
std::optional<std::size_t> NASPathResolver::resolveIndex(std::string_view agentFolder)
{
    const auto [folder, whole] = walk(agentFolder);
    return whole ? std::optional(folder) : std::nullopt;
}

std::optional<std::string> NASPathResolver::resolveDirectory(std::string_view agentFolder)
{
    const auto folder = resolveIndex(agentFolder);
    return folder ? std::optional(pathOf(*folder)) : std::nullopt;
}

// When even the first component fails, this is the share root.
std::string NASPathResolver::nearestResolvedFolder(std::string_view agentFolder)
{
    return pathOf(walk(agentFolder).first);
}

// Each file ends up once, in either mapped or unmatched. Within a folder the cheapest way is tried
// first: the agent's name as it is, then the listing, then inodes. The results come out by folder
// and not in input order.
NASPathResolver::Mapping NASPathResolver::mapRemoteFiles(std::vector<NASHelperFile> files)
{
    // Grouped by folder: sorted by it, then taken run by run.
    std::vector<std::size_t> order(files.size());
    for (std::size_t at = 0; at < order.size(); ++at)
        order[at] = at;
    // These views point into the files' own paths, so a group's extent must be settled before any
    // of its files is moved.
    auto parentView = [&](std::size_t at) {
        const std::string_view path = files[at].relativePath;
        const auto slash = path.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return parentView(a) < parentView(b); });
    Mapping mapping;
    for (std::size_t first = 0; first < order.size();) {
        std::size_t end = first + 1;
        while (end < order.size() && parentView(order[end]) == parentView(order[first]))
            ++end;
        // An owned copy of the folder, since the view would dangle or change once the first file
        // of the group is moved out.
        const std::string parent(parentView(order[first]));
        const std::span<const std::size_t> members(order.data() + first, end - first);
        first = end;

        const auto folder = resolveIndex(parent);
        // With no local folder there is nothing to list or compare, so the whole group goes to
        // unmatched.
        if (!folder) {
            for (const auto at : members)
                mapping.unmatched.push_back(std::move(files[at]));
            continue;
        }
        const auto folderPath = pathOf(*folder);
        // The path is complete before the file is moved, and each index is placed only once
        // because the move empties its entry.
        auto place = [&](std::size_t at, std::string_view name) {
            std::string path;
            path.reserve(folderPath.size() + 1 + name.size());
            path.append(folderPath).append(1, '/').append(name);
            mapping.mapped.emplace_back(std::move(files[at]), std::move(path));
        };
        // Setting these names aside means that a folder with only plain file names isn't listed
        // here at all.
        std::vector<std::size_t> waiting;
        for (const auto at : members) {
            const auto name = splitLast(files[at].relativePath).second;
            if (nameMayChangeOverSMB(name))
                waiting.push_back(at);
            else
                place(at, name);
        }
        if (waiting.empty())
            continue;
        std::vector<std::size_t> leftover;
        for (const auto at : waiting) {
            if (const auto* listed = listedName(*folder, splitLast(files[at].relativePath).second))
                place(at, *listed);
            else
                leftover.push_back(at);
        }
        if (leftover.empty())
            continue;
        // Examining every listed entry is costly over a network, so it happens only for files
        // whose name wasn't found. If several entries share an inode, the last in key order is
        // used. A failed listing leaves the map empty, and the files go to unmatched.
        std::map<std::uint64_t, const std::string*> byInode;
        for (const auto& [key, name] : listing(*folder)) {
            if (auto status = fileSystem_.status(folderPath + "/" + name))
                byInode[status->inode] = &name;
        }
        for (const auto at : leftover) {
            auto found = byInode.find(files[at].inode);
            if (found != byInode.end())
                place(at, *found->second);
            else
                mapping.unmatched.push_back(std::move(files[at]));
        }
    }
    return mapping;
}

// None means the question can't be answered: the folder isn't in the tree, its listing failed or
// too many kinds are unknown. An empty list, by contrast, means every unmatched visible entry is
// known not to be a folder.
std::optional<std::vector<std::string>> NASPathResolver::unmatchedSubfolders(const std::string& path)
{
    const auto folder = folderAt(path);
    if (!folder)
        return std::nullopt;
    if (auto cached = unmatchedFolderCache_.find(*folder); cached != unmatchedFolderCache_.end())
        return cached->second;
    // This call has to come before the test of listingErrors_, because it is what records the
    // error.
    const auto& names = listing(*folder);
    std::optional<std::vector<std::string>> answer;
    if (!listingErrors_.contains(path)) {
        // The names agent folders matched here, by canonical decomposition,
        // as the listing is keyed.
        std::set<std::string> matched;
        for (const auto& [name, child] : folders_[*folder].children)
            matched.insert(decomposed(name));
        std::vector<std::string> candidates;
        for (const auto& [key, name] : names)
            if (!name.starts_with(".") && !matched.contains(key))
                candidates.push_back(name);
        std::sort(candidates.begin(), candidates.end());
        // One pass over the directory settles most kinds where the file system reports them; just
        // the remaining names count towards the limit on stat calls.
        const auto kinds = fileSystem_.entryKinds(path);
        std::size_t unknown = 0;
        for (const auto& name : candidates)
            unknown += kinds.contains(name) ? 0 : 1;
        if (unknown > maximumUnknownEntries) {
            LogManager::warning("NAS helper: can't tell which of " + std::to_string(unknown) + " entries in " +
                                path + " are folders without a stat each — keeping the existing results of the "
                                       "whole folder");
        } else {
            // Counts the stat calls about to be made, one for each candidate without a kind.
            unmatchedFolderStats_ += static_cast<std::int64_t>(unknown);
            std::vector<std::string> subfolders;
            for (const auto& name : candidates) {
                auto kind = kinds.find(name);
                bool isFolder = false;
                if (kind != kinds.end()) {
                    isFolder = kind->second;
                } else {
                    // An entry that can't be examined counts as a folder, so its results are kept.
                    auto status = fileSystem_.status(path + "/" + name);
                    isFolder = !status || status->isDirectory;
                }
                if (isFolder)
                    subfolders.push_back(path + "/" + name);
            }
            answer = std::move(subfolders);
        }
    }
    std::size_t bytes = bytesPerEntry;
    if (answer)
        for (const auto& subfolder : *answer)
            bytes += bytesPerEntry + subfolder.size();
    charge(bytes);
    // An answer of none is cached as well, so a folder over the limit isn't read and logged again.
    unmatchedFolderCache_[*folder] = answer;
    return answer;
}

}  // namespace geminor
