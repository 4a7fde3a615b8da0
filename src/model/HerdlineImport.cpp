#include "model/HerdlineImport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/LogManager.h"
#include "platform/PathComponents.h"
#include "platform/TextNormalization.h"

namespace geminor::HerdlineImport {

namespace {

constexpr std::size_t maximumNameBytes = 255;

bool isControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
}

// A path lies in a folder when it is the folder or begins with it and "/".
bool liesUnder(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return path.starts_with('/');
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::optional<std::string> realPath(const std::string& path, int& error)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return std::string(resolved.get());
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The disk checks of one resolution: the root's resolved path once, and the
// verdict per parent folder, which the paths of a set mostly share.
class ContainmentCheck {
public:
    explicit ContainmentCheck(const std::string& root)
    {
        int error = 0;
        resolvedRoot_ = realPath(root, error);
    }

    bool allows(const std::string& path)
    {
        const auto parent = parentOf(path);
        if (const auto known = verdicts_.find(parent); known != verdicts_.end())
            return known->second;
        const bool verdict = check(parent);
        verdicts_.emplace(parent, verdict);
        return verdict;
    }

private:
    bool check(const std::string& parent) const
    {
        int error = 0;
        const auto resolved = realPath(parent, error);
        if (!resolved)
            // Nothing there now: no link can lead the path out of the root.
            return error == ENOENT || error == ENOTDIR;
        // The parent exists, so the root does too; without its resolved
        // path nothing can be shown to lie inside it.
        return resolvedRoot_ && liesUnder(*resolved, *resolvedRoot_);
    }

    std::optional<std::string> resolvedRoot_;
    std::unordered_map<std::string, bool> verdicts_;
};

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path)
{
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}

// Drops exact repeats and, among spellings that differ only in Unicode
// normalisation, keeps those that are distinct files on disk: on Linux an NFD
// name is another file than its NFC twin, so neither may be rewritten into
// the other nor both kept when only one exists.
// Each step is a hash look-up, so a set of many paths costs in proportion to
// its size.
std::vector<std::string> distinctFiles(std::vector<std::string>&& paths)
{
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::unordered_set<std::string_view> seen;  // exact spellings, viewing into `paths`
    seen.reserve(paths.size());
    // Per NFC form, in order of first appearance: its spellings as a chain
    // through `next`. An ASCII path is its own NFC form and is looked up as
    // it is; only the others have their form made and kept.
    std::vector<std::string> madeForms;
    std::unordered_map<std::string_view, std::size_t> formIndex;  // NFC form -> its place in `firstOf`
    formIndex.reserve(paths.size());
    std::vector<std::size_t> firstOf;
    std::vector<std::size_t> lastOf;
    std::vector<std::size_t> next(paths.size(), none);
    std::vector<std::size_t> nonASCII;  // indexes of paths whose form is in `madeForms`, in order
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (std::all_of(paths[i].begin(), paths[i].end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        nonASCII.push_back(i);
    }
    madeForms.reserve(nonASCII.size());
    std::size_t nextNonASCII = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const bool ascii = nextNonASCII >= nonASCII.size() || nonASCII[nextNonASCII] != i;
        if (!ascii)
            ++nextNonASCII;
        if (!seen.insert(paths[i]).second)
            continue;
        std::string_view form = paths[i];
        if (!ascii) {
            madeForms.push_back(platform::precomposedForm(paths[i]));
            form = madeForms.back();
        }
        const auto [entry, added] = formIndex.try_emplace(form, firstOf.size());
        if (added) {
            firstOf.push_back(i);
            lastOf.push_back(i);
        } else {
            next[lastOf[entry->second]] = i;
            lastOf[entry->second] = i;
        }
    }
    seen = {};
    formIndex = {};

    std::vector<std::string> kept;
    kept.reserve(firstOf.size());
    std::set<std::pair<dev_t, ino_t>> identities;
    for (std::size_t form = 0; form < firstOf.size(); ++form) {
        const auto first = firstOf[form];
        if (next[first] == none) {
            kept.push_back(std::move(paths[first]));
            continue;
        }
        identities.clear();
        const auto before = kept.size();
        for (auto index = first; index != none; index = next[index]) {
            const auto identity = fileIdentity(paths[index]);
            if (identity && identities.insert(*identity).second)
                kept.push_back(paths[index]);
        }
        if (kept.size() == before)
            kept.push_back(paths[first]);
    }
    return kept;
}

}  // namespace

std::string trimSlashes(std::string_view path, bool keepLeading)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (!keepLeading) {
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
    }
    return std::string(path);
}

std::optional<std::string> normalisedFolder(std::string_view path)
{
    if (std::any_of(path.begin(), path.end(), isControl))
        return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string folder;
    for (const auto component : components) {
        folder += '/';
        folder += component;
    }
    if (folder.empty())
        folder = "/";
    if (folder.size() > PATH_MAX)
        return std::nullopt;
    return folder;
}

std::string rootPath(const HerdlineDuplicateExport::FilesystemRoot& root)
{
    auto path = trimSlashes(root.workerMount, true);
    const auto subpath = trimSlashes(root.subpath, false);
    if (!subpath.empty())
        path += "/" + subpath;
    return normalisedFolder(path).value_or("/");
}

std::string rootStorageKey(const HerdlineDuplicateExport::FilesystemRoot& root)
{
    if (root.filespace && !root.filespace->empty())
        return filespaceKeyPrefix + *root.filespace;
    return posixKeyPrefix + rootPath(root);
}

std::optional<std::string> localPath(std::string_view localRoot, std::string_view exportedPath)
{
    const auto root = trimSlashes(localRoot, true);
    std::string joined = root;
    std::size_t start = 0;
    while (start <= exportedPath.size()) {
        auto end = exportedPath.find('/', start);
        if (end == std::string_view::npos)
            end = exportedPath.size();
        const auto component = exportedPath.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == ".." || component.size() > maximumNameBytes ||
            std::any_of(component.begin(), component.end(), isControl))
            return std::nullopt;
        joined += '/';
        joined += component;
    }
    if (joined.empty())
        joined = "/";
    // Holds by construction; kept as the last word on what may be recorded.
    if (!liesUnder(joined, root.empty() ? std::string_view("/") : std::string_view(root)))
        return std::nullopt;
    return joined;
}

std::optional<std::string> sampleLocalPath(const HerdlineDuplicateExport& export_, std::string_view localRoot)
{
    for (const auto& set : export_.sets) {
        for (const auto& path : set.paths) {
            if (auto local = localPath(localRoot, path))
                return local;
        }
    }
    return std::nullopt;
}

namespace {

// With `Sets` not const, each set's exported texts are given up as soon as
// the set is mapped, so that the decoded export and the sets made of it are
// never held whole at once.
template <class Sets>
Resolution resolve(Sets& sets, std::string_view localRoot, const std::function<bool()>& shouldStop)
{
    constexpr bool releasing = !std::is_const_v<Sets>;
    Resolution resolution;
    // Recorded paths begin with the root as it is written: with a ".." in
    // it, they would name files outside the folder they seem to lie in.
    const auto normalised = normalisedFolder(localRoot);
    if (!normalised)
        return resolution;
    const auto& root = *normalised;
    ContainmentCheck containment(root);
    constexpr std::int64_t namedRejectingSets = 5;
    std::int64_t rejectingSets = 0;
    // At most one group per set: reserved, the list is never copied as it grows.
    resolution.groups.reserve(sets.size());
    for (auto& set : sets) {
        if (shouldStop && shouldStop())
            break;
        if (set.paths.size() < 2)
            continue;
        std::vector<std::string> mapped;
        std::int64_t rejected = 0;
        for (const auto& exported : set.paths) {
            auto local = localPath(root, exported);
            if (!local || !containment.allows(*local)) {
                ++rejected;
                continue;
            }
            mapped.push_back(std::move(*local));
        }
        if constexpr (releasing)
            std::vector<std::string>().swap(set.paths);
        if (rejected > 0) {
            resolution.rejectedCount += rejected;
            // The first few sets by name; an export made of nothing else
            // must not write one line per set.
            if (++rejectingSets <= namedRejectingSets)
                LogManager::warning("Herdline import: " + std::to_string(rejected) + " path(s) of set " +
                                    set.hash +
                                    " pointed outside the chosen folder and were skipped");
        }
        const auto accepted = mapped.size();
        auto kept = distinctFiles(std::move(mapped));
        if (kept.size() < 2) {
            if (accepted >= 2)
                ++resolution.collapsedCount;
            continue;
        }
        ResolvedGroup group;
        group.assetID = set.hash + "-" + std::to_string(set.size);
        group.assetName = platform::lastPathComponent(kept.front());
        group.primaryPath = kept.front();
        for (auto& path : kept)
            group.paths.push_back({std::move(path), set.size, group.paths.empty()});
        resolution.groups.push_back(std::move(group));
    }
    if (rejectingSets > namedRejectingSets)
        LogManager::warning("Herdline import: " + std::to_string(resolution.rejectedCount) + " path(s) of " +
                            std::to_string(rejectingSets) +
                            " sets pointed outside the chosen folder and were skipped in all");
    resolution.groups.shrink_to_fit();
    return resolution;
}

}  // namespace

Resolution resolveGroups(const HerdlineDuplicateExport& export_, std::string_view localRoot,
                         const std::function<bool()>& shouldStop)
{
    return resolve(export_.sets, localRoot, shouldStop);
}

Resolution resolveGroupsReleasingSets(HerdlineDuplicateExport& export_, std::string_view localRoot,
                                      const std::function<bool()>& shouldStop)
{
    auto resolution = resolve(export_.sets, localRoot, shouldStop);
    std::vector<HerdlineDuplicateExport::DuplicateSet>().swap(export_.sets);
    return resolution;
}

}  // namespace geminor::HerdlineImport
