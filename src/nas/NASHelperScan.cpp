/*
 * Lists a folder through the share's agent and turns the agent's share-relative paths into paths
 * on this computer. Files with plain names are mapped while the reply streams in; the others wait
 * in `state.files` until it has ended and been checked for completeness, then go through the
 * resolver together. Folders the agent couldn't read and names that couldn't be matched become
 * kept folders, whose existing results stay. Files and the resolver's caches draw on one byte
 * budget in `state`. A failure or cancellation gives no files and keeps the whole root.
 */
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

// Paths are compared as text further down, so both sides need the same resolved spelling. A path
// that can't be resolved is used as given.
std::string canonical(const std::string& path) { return platform::realPath(path).value_or(path); }

bool isAtOrBelow(const std::string& path, const std::string& folder)
{
    // The added slash keeps siblings apart: "/Volumes/data2" starts with "/Volumes/data" but isn't
    // below it.
    return path == folder || path.starts_with(folder + "/");
}

std::string lastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeping the root protects the existing results of everything scanned. An empty `message` stands
// for a cancellation, which isn't reported as an error.
NASDiscovery failed(const std::string& root, std::optional<std::string> message)
{
    return NASDiscovery{{}, {root}, std::move(message)};
}

// One walk down rather than a resolution of each parent in turn: an agent
// folder may be thousands deep.
std::string nearestResolvedFolder(const std::string& agentFolder, NASPathResolver& resolver)
{
    return resolver.nearestResolvedFolder(agentFolder);
}

// Finds the narrowest folders that cover an agent folder whose content is unknown here. If "a/b/c"
// resolves, that folder is the answer. If only "a" does, the answer is the subfolders of "a" that
// match no agent name, as "b" may be one of them under another spelling. The list can be empty,
// for example when each such subfolder is excluded.
std::vector<std::string> foldersKeepingResults(const std::string& agentFolder, NASPathResolver& resolver,
                                               const std::string& root, const std::vector<std::string>& exclusions)
{
    if (auto resolved = resolver.resolveDirectory(agentFolder))
        return {*resolved};
    const auto nearest = nearestResolvedFolder(agentFolder, resolver);
    // The walk can stop above the scanned folder. The root is then kept instead, so that nothing
    // outside this scan is named.
    if (!isAtOrBelow(nearest, root))
        return {root};
    auto subfolders = resolver.unmatchedSubfolders(nearest);
    // Without a list of subfolders the choice can't be narrowed, so the whole nearest folder is
    // kept.
    if (!subfolders)
        return {nearest};
    std::vector<std::string> kept;
    for (auto& folder : *subfolders)
        if (std::find(exclusions.begin(), exclusions.end(), folder) == exclusions.end())
            kept.push_back(std::move(folder));
    return kept;
}

// Up to this many nearest folders of unmatched files get an activity each;
// more are counted in one, which names the first few.
constexpr std::size_t kUnmatchedFoldersNamedApart = 10;
constexpr std::size_t kUnmatchedFoldersNamed = 5;

// The folders whose results the files that could not be matched keep, in
// order; the user is told of them: an activity for each nearest folder this
// computer resolves (or one for them all when they are many), and one
// warning line. The folders are charged as they are found, before anything
// is told.
std::vector<std::string> keepUnmatched(const std::vector<NASHelperFile>& unmatched, NASPathResolver& resolver,
                                       const std::string& root, const std::vector<std::string>& exclusions,
                                       const NASPathResolver::Charge& charge)
{
    // Views into the paths of `unmatched`, which must stay unchanged while this set is in use. A
    // folder with a thousand unmatched files is resolved once; the empty view stands for the
    // share's top folder.
    std::set<std::string_view> parents;
    for (const auto& file : unmatched) {
        const std::string_view path = file.relativePath;
        const auto slash = path.rfind('/');
        parents.insert(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    }
    std::set<std::string> keptForUnmatched;
    std::set<std::string> nearestFolders;
    // A folder already held costs nothing. For a new one the charge comes before the insertion, so
    // a charge that throws leaves the set as it was.
    auto hold = [&charge](std::set<std::string>& folders, std::string&& folder) {
        if (folders.contains(folder))
            return;
        charge(NASPathResolver::bytesPerEntry + folder.size());
        folders.insert(std::move(folder));
    };
    for (const auto parent : parents) {
        const std::string agentFolder(parent);
        for (auto& folder : foldersKeepingResults(agentFolder, resolver, root, exclusions))
            hold(keptForUnmatched, std::move(folder));
        hold(nearestFolders, nearestResolvedFolder(agentFolder, resolver));
    }
    std::vector<std::string> kept;
    kept.reserve(keptForUnmatched.size());
    // Elements of a set are const, so each node is taken out to let its string be moved rather
    // than copied. Nodes are freed as the vector fills, so the paths aren't held twice.
    while (!keptForUnmatched.empty())
        kept.push_back(std::move(keptForUnmatched.extract(keptForUnmatched.begin()).value()));

    const auto& errors = resolver.listingErrors();
    if (nearestFolders.size() <= kUnmatchedFoldersNamedApart) {
        for (const auto& folder : nearestFolders) {
            auto error = errors.find(folder);
            const std::string detail =
                error != errors.end()
                    ? "This computer can't list this folder over SMB (" + error->second +
                          "), so names here can't be matched — their existing results are kept"
                    : std::string("Some names here couldn't be matched to what this computer sees over SMB — "
                                  "their existing results are kept");
            LogManager::shared().logActivity(UIActivityType::accessDenied, folder,
                                             {{"directory", lastComponent(folder)}, {"error", detail}});
        }
    } else {
        // A listing may name millions of such folders: they are counted in
        // one entry for the root, the first few named.
        std::string named;
        // Only the first folders are named, but `unlisted` is counted over all of them. With 12
        // folders, two of them unlistable, the text says 12, names five and mentions the two.
        std::size_t count = 0;
        std::size_t unlisted = 0;
        for (const auto& folder : nearestFolders) {
            if (count++ < kUnmatchedFoldersNamed)
                named += (named.empty() ? "" : ", ") + folder;
            if (errors.contains(folder))
                ++unlisted;
        }
        std::string detail = "Some names in " + std::to_string(nearestFolders.size()) +
                             " folders here couldn't be matched to what this computer sees over SMB, e.g. " + named;
        if (unlisted > 0)
            detail += "; this computer can't list " + std::to_string(unlisted) + " of them over SMB";
        detail += " — their existing results are kept";
        LogManager::shared().logActivity(
            UIActivityType::accessDenied, root,
            {{"directory", lastComponent(root)}, {"folders", std::to_string(nearestFolders.size())}, {"error", detail}});
    }
    // The examples are in the order of `unmatched`, so several may come from one folder. They are
    // the agent's share-relative paths, unlike the folders in the activities, which are paths on
    // this computer.
    std::string examples;
    for (std::size_t i = 0; i < unmatched.size() && i < 5; ++i)
        examples += (i ? ", " : "") + unmatched[i].relativePath;
    std::string line = "NAS helper: " + std::to_string(unmatched.size()) + " files in " +
                       std::to_string(parents.size()) + " folder(s) couldn't be matched to paths on this computer, e.g. " +
                       examples;
    if (!errors.empty())
        line += " — this computer couldn't list " + std::to_string(errors.size()) + " folder(s) over SMB, e.g. " +
                errors.begin()->first + ": " + errors.begin()->second;
    LogManager::warning(line);
    return kept;
}

}  // namespace

// An empty string and none mean different things: with the share at "/Volumes/nas/", the path
// "/Volumes/nas" gives "", "/Volumes/nas/films" gives "films", and "/Volumes/nas2" gives none.
// Callers must test for a value before testing for emptiness.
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
    // Both the share and the scanned folder are resolved before they are compared, so a root
    // reached through a symbolic link is still recognised as lying on the share.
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
        // Exclusions elsewhere on the computer don't concern this listing. One equal to the root
        // is passed over too, since it doesn't begin with the root and a slash.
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
        // The agent reports paths relative to the share, so the path is rewritten in a copy before
        // the caller sees it. `forward` stays empty when the caller wants no progress.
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
    // Both routes, early mapping and the resolver at the end, pass through here, so the exclusions
    // are applied to the final local path whichever way it was found. An excluded file is dropped
    // without a message.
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

    // Every byte the listing holds counts against its bound: the files as
    // they arrive, and what mapping their paths keeps, charged before it is
    // taken; past the bound the listing ends with the bound's error.
    DiscoverReplyState state;
    // The bound is set before the resolver exists, since the resolver charges against the same
    // `state`. `state` is also declared first, so it outlives the resolver that refers to it
    // through `charge`.
    state.maximumBytes = client.limits().listingBytes;
    // The refusal is thrown so that it leaves the resolver or the line handler from any depth; the
    // handlers at the end then turn it into a failed listing.
    auto charge = [&state](std::size_t bytes) {
        if (auto refused = holdListingBytes(state, bytes))
            throw NASHelperException(*refused);
    };
    // Files whose folder and name map without asking the file system (the
    // plain names of almost every share) are mapped as their lines arrive,
    // while the agent is still walking; the others wait for the end.
    std::optional<NASPathResolver> resolver(std::in_place, shareRoot, std::move(fileSystem), charge);
    std::size_t mappedEarly = 0;
    // Remembers the last folder, so a run of files from one folder is resolved once; a folder that
    // didn't resolve is remembered as well. `haveLast` is needed because files at the share's top
    // have the folder "", which equals the initial `lastFolder`.
    std::string lastFolder;
    std::optional<std::string> lastResolved;
    bool haveLast = false;
    auto takePlain = takePlainFileLine(state);
    // False means only that the line wasn't taken as a plain file. True covers two cases: the file
    // was mapped and removed from `state.files`, or it was left there for mapRemoteFiles.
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
            lastResolved = resolver->resolveDirectory(lastFolder);
            haveLast = true;
        }
        if (!lastResolved)
            return true;
        // `name` is a view into the file's relative path, which `keep` moves away, so the full
        // path has to be built first.
        std::string path;
        path.reserve(lastResolved->size() + 1 + name.size());
        path.append(*lastResolved).append(1, '/').append(name);
        keep(std::move(file), std::move(path));
        // The entry's path has been moved out or its file excluded, so it must not reach the final
        // mapping. `file` refers to this entry and can't be used after this line.
        state.files.pop_back();
        // Counted even if `keep` dropped the file as excluded, because the total is compared with
        // the number the agent says it sent.
        ++mappedEarly;
        return true;
    };
    // Nothing of a failed listing is kept, and its memory, up to the list's
    // bound, goes back to the system rather than staying with the heap.
    auto giveBack = [&] {
        // The resolver is dropped even when nothing was received. Dropping it again after an
        // earlier reset does no harm, so a handler may run this at any stage.
        resolver.reset();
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
                             parseDiscoverLine(state, forward), takeLine,
                             NASHelperClient::Progress{[&state] { return state.received; }, "file record"});
        // Taken before `state.files` is moved from. With 990 files mapped early and 10 waiting,
        // the count is 1,000 and must equal the announced number.
        const std::size_t count = state.files.size() + mappedEarly;
        const auto received = std::to_string(count);
        // The list of failed folders doubles as the sign that the reply was finished. This test
        // must precede the use of `*state.failed` below, and a listing cut short must not pass as
        // complete, or files not yet sent would look absent.
        if (!state.failed)
            throw NASHelperException(NASHelperError::badResponse("the file list ended early (" + received +
                                                                 " files received)"));
        if (state.cancelled)
            throw NASHelperException(NASHelperError::badResponse("the helper stopped the walk"));
        // The sign is tested first: cast to unsigned, -1 would become a huge number and the
        // comparison would no longer show that no count was given.
        if (state.announced < 0 || static_cast<std::uint64_t>(state.announced) != count)
            throw NASHelperException(NASHelperError::badResponse(
                "received " + received + " files but the helper sent " + std::to_string(state.announced)));

        const auto& failedFolders = *state.failed;
        // If the scanned folder itself couldn't be read, the listing says nothing about its
        // content. It therefore becomes a failure with advice, not a success with one kept folder.
        if (std::find(failedFolders.begin(), failedFolders.end(), *rootAgentPath) != failedFolders.end()) {
            giveBack();
            const std::string what =
                rootAgentPath->empty() ? "the share's top folder" : *rootAgentPath + " on the share";
            return failed(root, "The NAS helper can't read " + what +
                                    " on the server. If the NAS is a Mac, give the helper "
                                    "(/usr/local/lib/geminor-helper/1.3.3/geminor-helper) Full Disk Access in "
                                    "System Settings \u25B8 Privacy & Security, then restart it. Existing results "
                                    "are kept.");
        }

        // Takes the files that were left waiting. Those it maps go through `keep` like the early
        // ones; the rest stay in `mapping.unmatched` and are dealt with after the failed folders.
        auto mapping = resolver->mapRemoteFiles(std::move(state.files));
        for (auto& [file, path] : mapping.mapped)
            keep(std::move(file), std::move(path));
        platform::releaseStorage(mapping.mapped);

        for (const auto& folder : failedFolders) {
            // One unreadable agent folder can give several kept folders or none. Repeats aren't
            // filtered out here, so `keptFolders` may name a folder more than once.
            for (auto& kept : foldersKeepingResults(folder, *resolver, root, exclusions)) {
                charge(NASPathResolver::bytesPerEntry + kept.size());
                result.keptFolders.push_back(std::move(kept));
            }
        }
        if (!mapping.unmatched.empty()) {
            // These folders aren't charged again: keepUnmatched has charged each of them while
            // collecting it.
            for (auto& kept : keepUnmatched(mapping.unmatched, *resolver, root, exclusions, charge))
                result.keptFolders.push_back(std::move(kept));
        }
        // The caches, up to the list's bound, go back to the system too.
        resolver.reset();
        platform::releaseFreeHeapPages();
        return result;
    } catch (const NASHelperException& exception) {
        giveBack();
        // A stop asked for by the user arrives as an exception too. It keeps the root like a
        // failure but carries no message, so the caller can tell the two apart.
        if (exception.error().kind == NASHelperError::Kind::cancelled)
            return failed(root, std::nullopt);
        return failed(root, exception.error().errorDescription());
    } catch (const std::exception& exception) {
        // Covers errors from outside the agent's protocol, such as std::bad_alloc while the lists
        // grow. They end in the same result, so standard exceptions thrown during the request or
        // the mapping don't reach the caller.
        giveBack();
        return failed(root, std::string(exception.what()));
    }
}

}  // namespace geminor
