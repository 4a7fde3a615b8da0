#include "nas/NASHelperScan.h"

#include "foundation/LogManager.h"
#include "nas/NDJSONStreamReader.h"
#include "platform/ControlCharacters.h"
#include "platform/FileIO.h"
#include "platform/HeapSettings.h"
#include "platform/TextNormalization.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string_view>

namespace geminor {

namespace {

using nlohmann::json;

std::string canonical(const std::string& path) { return platform::realPath(path).value_or(path); }

std::string parentOf(const std::string& agentPath)
{
    const auto slash = agentPath.rfind('/');
    return slash == std::string::npos ? std::string() : agentPath.substr(0, slash);
}

bool isAtOrBelow(const std::string& path, const std::string& folder)
{
    return path == folder || path.starts_with(folder + "/");
}

std::string lastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

NASDiscovery failed(const std::string& root, std::optional<std::string> message)
{
    return NASDiscovery{{}, {root}, std::move(message)};
}

std::string nearestResolvedFolder(const std::string& agentFolder, NASPathResolver& resolver)
{
    std::string folder = agentFolder;
    for (;;) {
        if (auto resolved = resolver.resolveDirectory(folder))
            return *resolved;
        folder = parentOf(folder);  // the top folder always resolves
    }
}

std::vector<std::string> foldersKeepingResults(const std::string& agentFolder, NASPathResolver& resolver,
                                               const std::string& root, const std::vector<std::string>& exclusions)
{
    if (auto resolved = resolver.resolveDirectory(agentFolder))
        return {*resolved};
    const auto nearest = nearestResolvedFolder(agentFolder, resolver);
    if (!isAtOrBelow(nearest, root))
        return {root};
    auto subfolders = resolver.unmatchedSubfolders(nearest);
    if (!subfolders)
        return {nearest};
    std::vector<std::string> kept;
    for (auto& folder : *subfolders)
        if (std::find(exclusions.begin(), exclusions.end(), folder) == exclusions.end())
            kept.push_back(std::move(folder));
    return kept;
}

}  // namespace

std::optional<std::string> shareRelativePath(const std::string& path, const std::string& shareRoot)
{
    std::string top = shareRoot;
    if (top.size() > 1 && top.back() == '/')
        top.pop_back();
    if (path == top)
        return std::string();
    if (path.starts_with(top + "/"))
        return path.substr(top.size() + 1);
    return std::nullopt;
}

NASDiscovery discoverThroughHelper(const std::string& rootPath, const NASHelperClient& client,
                                   const std::string& macShareRoot, const std::vector<std::string>& excludedPaths,
                                   std::uint64_t minimumFileSize, std::int64_t workers,
                                   const FileServices::ProgressCallback& progress,
                                   const std::function<bool()>& isCancelled, NASMappingFileSystem fileSystem)
{
    std::string shareRoot = canonical(macShareRoot);
    if (shareRoot.size() > 1 && shareRoot.back() == '/')
        shareRoot.pop_back();
    const std::string root = canonical(rootPath);
    const auto rootAgentPath = shareRelativePath(root, shareRoot);
    if (!rootAgentPath)
        return failed(root, root + " is not on the share served by the NAS helper (" + shareRoot + ").");
    // The request is JSON, which holds UTF-8 text only.
    if (!platform::isWellFormedUTF8(*rootAgentPath))
        return failed(root, "The NAS helper can't scan " + platform::escapeControlCharacters(root) +
                                ": its name is not UTF-8 text, which the helper's requests can't carry. Existing "
                                "results are kept.");

    std::vector<std::string> exclusions;  // canonical, below the root
    json sentExclusions = json::array();
    for (const auto& excluded : excludedPaths) {
        const auto path = canonical(excluded);
        if (!path.starts_with(root + "/"))
            continue;
        exclusions.push_back(path);
        // One the request can't carry (not UTF-8) is applied here alone, to
        // the files the reply lists.
        if (auto relative = shareRelativePath(path, shareRoot);
            relative && !relative->empty() && platform::isWellFormedUTF8(*relative))
            sentExclusions.push_back(*relative);
    }

    std::function<void(const FileServices::EnumerationProgress&)> forward;
    if (progress) {
        forward = [&progress, &shareRoot](const FileServices::EnumerationProgress& snapshot) {
            auto copy = snapshot;
            if (copy.oldestInFlightPath)
                copy.oldestInFlightPath = shareRoot + "/" + *copy.oldestInFlightPath;
            progress(copy);
        };
    }
    std::vector<std::string> excludedFolders;  // each with its final "/"
    for (const auto& excluded : exclusions)
        excludedFolders.push_back(excluded + "/");
    NASDiscovery result;
    auto keep = [&](NASHelperFile&& file, std::string&& path) {
        if (std::any_of(excludedFolders.begin(), excludedFolders.end(),
                        [&](const std::string& excluded) { return path.starts_with(excluded); }))
            return;
        FileOperations::FileInfo info;
        info.path = std::move(path);
        info.fileSize = file.fileSize;
        info.modificationDate = file.modificationDate;
        info.isInProtectedContainer = file.isInProtectedContainer;
        info.deviceID = file.deviceID;
        info.inode = file.inode;
        info.remotePath = std::move(file.relativePath);
        result.files.push_back(std::move(info));
    };

    // Files whose folder and name map without asking the file system (the
    // plain names of almost every share) are mapped as their lines arrive,
    // while the agent is still walking; the others wait for the end.
    NASPathResolver resolver(shareRoot, std::move(fileSystem));
    DiscoverReplyState state;
    std::size_t mappedEarly = 0;
    std::string lastFolder;
    std::optional<std::string> lastResolved;
    bool haveLast = false;
    auto takePlain = takePlainFileLine(state);
    auto takeLine = [&](std::string_view line) {
        if (!takePlain(line))
            return false;
        auto& file = state.files.back();
        const auto slash = file.relativePath.rfind('/');
        const std::string_view folder = slash == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(file.relativePath).substr(0, slash);
        const std::string_view name = slash == std::string::npos
                                          ? std::string_view(file.relativePath)
                                          : std::string_view(file.relativePath).substr(slash + 1);
        if (nameMayChangeOverSMB(name))
            return true;
        if (!haveLast || folder != lastFolder) {
            lastFolder = folder;
            lastResolved = resolver.resolveDirectory(lastFolder);
            haveLast = true;
        }
        if (!lastResolved)
            return true;
        std::string path;
        path.reserve(lastResolved->size() + 1 + name.size());
        path.append(*lastResolved).append(1, '/').append(name);
        keep(std::move(file), std::move(path));
        state.files.pop_back();
        ++mappedEarly;
        return true;
    };
    // Nothing of a failed listing is kept, and its memory, up to the list's
    // bound, goes back to the system rather than staying with the heap.
    auto giveBack = [&] {
        if (state.received == 0)
            return;
        platform::releaseStorage(state.files);
        platform::releaseStorage(result.files);
        platform::releaseFreeHeapPages();
    };
    const json body = {{"path", *rootAgentPath},
                       {"excludedPaths", sentExclusions},
                       {"minimumFileSize", minimumFileSize},
                       {"workers", workers}};
    try {
        client.streamRequest("v1/discover", body, isCancelled ? isCancelled : [] { return false; },
                             parseDiscoverLine(state, forward), takeLine);
        const std::size_t count = state.files.size() + mappedEarly;
        const auto received = std::to_string(count);
        if (!state.failed)
            throw NASHelperException(NASHelperError::badResponse("the file list ended early (" + received +
                                                                 " files received)"));
        if (state.cancelled)
            throw NASHelperException(NASHelperError::badResponse("the helper stopped the walk"));
        if (state.announced < 0 || static_cast<std::uint64_t>(state.announced) != count)
            throw NASHelperException(NASHelperError::badResponse(
                "received " + received + " files but the helper sent " + std::to_string(state.announced)));
    } catch (const NASHelperException& exception) {
        giveBack();
        if (exception.error().kind == NASHelperError::Kind::cancelled)
            return failed(root, std::nullopt);
        return failed(root, exception.error().errorDescription());
    } catch (const std::exception& exception) {
        giveBack();
        return failed(root, std::string(exception.what()));
    }

    const auto& failedFolders = *state.failed;
    if (std::find(failedFolders.begin(), failedFolders.end(), *rootAgentPath) != failedFolders.end()) {
        giveBack();
        const std::string what = rootAgentPath->empty() ? "the share's top folder" : *rootAgentPath + " on the share";
        return failed(root, "The NAS helper can't read " + what +
                                " on the server. If the NAS is a Mac, give the helper "
                                "(/usr/local/lib/geminor-helper/1.3.3/geminor-helper) Full Disk Access in System "
                                "Settings \u25B8 Privacy & Security, then restart it. Existing results are kept.");
    }

    auto mapping = resolver.mapRemoteFiles(state.files);
    for (auto& [file, path] : mapping.mapped)
        keep(std::move(file), std::move(path));

    for (const auto& folder : failedFolders) {
        auto kept = foldersKeepingResults(folder, resolver, root, exclusions);
        result.keptFolders.insert(result.keptFolders.end(), kept.begin(), kept.end());
    }
    if (mapping.unmatched.empty())
        return result;

    std::set<std::string> parents;
    for (const auto& file : mapping.unmatched)
        parents.insert(parentOf(file.relativePath));
    std::set<std::string> keptForUnmatched;
    std::set<std::string> nearestFolders;
    for (const auto& parent : parents) {
        for (auto& folder : foldersKeepingResults(parent, resolver, root, exclusions))
            keptForUnmatched.insert(std::move(folder));
        nearestFolders.insert(nearestResolvedFolder(parent, resolver));
    }
    result.keptFolders.insert(result.keptFolders.end(), keptForUnmatched.begin(), keptForUnmatched.end());

    const auto& errors = resolver.listingErrors();
    for (const auto& folder : nearestFolders) {
        auto error = errors.find(folder);
        const std::string detail =
            error != errors.end()
                ? "This computer can't list this folder over SMB (" + error->second +
                      "), so names here can't be matched — their existing results are kept"
                : std::string("Some names here couldn't be matched to what this computer sees over SMB — their "
                              "existing results are kept");
        LogManager::shared().logActivity(UIActivityType::accessDenied, folder,
                                         {{"directory", lastComponent(folder)}, {"error", detail}});
    }
    std::string examples;
    for (std::size_t i = 0; i < mapping.unmatched.size() && i < 5; ++i)
        examples += (i ? ", " : "") + mapping.unmatched[i].relativePath;
    std::string line = "NAS helper: " + std::to_string(mapping.unmatched.size()) + " files in " +
                       std::to_string(parents.size()) + " folder(s) couldn't be matched to paths on this computer, e.g. " +
                       examples;
    if (!errors.empty())
        line += " — this computer couldn't list " + std::to_string(errors.size()) + " folder(s) over SMB, e.g. " +
                errors.begin()->first + ": " + errors.begin()->second;
    LogManager::warning(line);
    return result;
}

}  // namespace geminor
