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

namespace geminor {

namespace {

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

std::pair<std::string, std::string> splitLast(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string decomposed(const std::string& name) { return platform::decomposedForm(name); }

}  // namespace

bool nameMayChangeOverSMB(std::string_view name)
{
    if (name.empty())
        return false;
    if (name.back() == ' ' || name.back() == '.')
        return true;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F)
            return true;
        switch (c) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: break;
        }
    }
    const auto stem = name.substr(0, name.find('.'));
    if (stem.size() == 3 || stem.size() == 4) {
        std::string upper(stem);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return reservedDeviceNames().contains(upper);
    }
    return false;
}

std::string smbNameKey(const std::string& name)
{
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

std::map<std::string, bool> directoryEntryKinds(const std::string& folder)
{
    std::map<std::string, bool> kinds;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return kinds;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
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
        errno = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                listing.names.push_back(name);
            errno = 0;
        }
        if (errno != 0) {
            listing.error = errnoText(errno);
            listing.names.clear();
        }
        return listing;
    };
    fileSystem.status = [](const std::string& path) -> std::optional<Status> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        return Status{static_cast<std::uint64_t>(info.st_ino), S_ISDIR(info.st_mode)};
    };
    fileSystem.entryKinds = directoryEntryKinds;
    return fileSystem;
}

NASPathResolver::NASPathResolver(std::string macShareRoot, NASMappingFileSystem fileSystem)
    : macShareRoot_(std::move(macShareRoot)), fileSystem_(std::move(fileSystem))
{
    directoryCache_[""] = macShareRoot_;
}

const std::map<std::string, std::string>& NASPathResolver::listing(const std::string& folder)
{
    auto found = listingCache_.find(folder);
    if (found != listingCache_.end())
        return found->second;
    std::map<std::string, std::string> names;
    auto listed = fileSystem_.list(folder);
    if (listed.error)
        listingErrors_[folder] = *listed.error;
    else
        for (auto& name : listed.names)
            names.emplace(decomposed(name), std::move(name));
    return listingCache_.emplace(folder, std::move(names)).first->second;
}

std::optional<std::string> NASPathResolver::listedName(const std::string& folder, const std::string& name)
{
    const auto& names = listing(folder);
    auto found = names.find(decomposed(smbNameKey(name)));
    return found == names.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> NASPathResolver::resolveDirectory(const std::string& agentFolder)
{
    if (auto cached = directoryCache_.find(agentFolder); cached != directoryCache_.end())
        return cached->second;
    const auto [parent, name] = splitLast(agentFolder);
    std::optional<std::string> result;
    if (auto parentFolder = resolveDirectory(parent)) {
        std::optional<std::string> local;
        if (name.empty() || name == "." || name == "..")
            local = std::nullopt;
        else if (!nameMayChangeOverSMB(name))
            local = name;
        else
            local = listedName(*parentFolder, name);
        if (local) {
            result = *parentFolder + "/" + *local;
            matchedFolderNames_[*parentFolder].insert(decomposed(*local));
        }
    }
    directoryCache_[agentFolder] = result;
    return result;
}

NASPathResolver::Mapping NASPathResolver::mapRemoteFiles(const std::vector<NASHelperFile>& files)
{
    std::map<std::string, std::vector<const NASHelperFile*>> groups;
    for (const auto& file : files)
        groups[splitLast(file.relativePath).first].push_back(&file);
    Mapping mapping;
    for (const auto& [parent, members] : groups) {
        const auto folder = resolveDirectory(parent);
        if (!folder) {
            for (const auto* file : members)
                mapping.unmatched.push_back(*file);
            continue;
        }
        std::vector<const NASHelperFile*> waiting;
        for (const auto* file : members) {
            const auto name = splitLast(file->relativePath).second;
            if (nameMayChangeOverSMB(name))
                waiting.push_back(file);
            else
                mapping.mapped.emplace_back(*file, *folder + "/" + name);
        }
        if (waiting.empty())
            continue;
        std::vector<const NASHelperFile*> leftover;
        for (const auto* file : waiting) {
            if (auto listed = listedName(*folder, splitLast(file->relativePath).second))
                mapping.mapped.emplace_back(*file, *folder + "/" + *listed);
            else
                leftover.push_back(file);
        }
        if (leftover.empty())
            continue;
        std::map<std::uint64_t, std::string> byInode;
        for (const auto& [key, name] : listing(*folder)) {
            if (auto status = fileSystem_.status(*folder + "/" + name))
                byInode[status->inode] = name;
        }
        for (const auto* file : leftover) {
            auto found = byInode.find(file->inode);
            if (found != byInode.end())
                mapping.mapped.emplace_back(*file, *folder + "/" + found->second);
            else
                mapping.unmatched.push_back(*file);
        }
    }
    return mapping;
}

std::optional<std::vector<std::string>> NASPathResolver::unmatchedSubfolders(const std::string& folder)
{
    if (auto cached = unmatchedFolderCache_.find(folder); cached != unmatchedFolderCache_.end())
        return cached->second;
    const auto& names = listing(folder);
    std::optional<std::vector<std::string>> answer;
    if (!listingErrors_.contains(folder)) {
        const auto& matched = matchedFolderNames_[folder];
        std::vector<std::string> candidates;
        for (const auto& [key, name] : names)
            if (!name.starts_with(".") && !matched.contains(key))
                candidates.push_back(name);
        std::sort(candidates.begin(), candidates.end());
        const auto kinds = fileSystem_.entryKinds(folder);
        std::size_t unknown = 0;
        for (const auto& name : candidates)
            unknown += kinds.contains(name) ? 0 : 1;
        if (unknown > maximumUnknownEntries) {
            LogManager::warning("NAS helper: can't tell which of " + std::to_string(unknown) + " entries in " +
                                folder + " are folders without a stat each — keeping the existing results of the "
                                         "whole folder");
        } else {
            unmatchedFolderStats_ += static_cast<std::int64_t>(unknown);
            std::vector<std::string> subfolders;
            for (const auto& name : candidates) {
                auto kind = kinds.find(name);
                bool isFolder = false;
                if (kind != kinds.end()) {
                    isFolder = kind->second;
                } else {
                    // An entry that can't be examined counts as a folder, so its results are kept.
                    auto status = fileSystem_.status(folder + "/" + name);
                    isFolder = !status || status->isDirectory;
                }
                if (isFolder)
                    subfolders.push_back(folder + "/" + name);
            }
            answer = std::move(subfolders);
        }
    }
    unmatchedFolderCache_[folder] = answer;
    return answer;
}

}  // namespace geminor
