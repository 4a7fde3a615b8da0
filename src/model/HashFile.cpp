#include "model/HashFile.h"

#include <cmath>

#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"
#include "foundation/XPCService.h"
#include "nas/NASHelperHash.h"
#include "platform/Digest.h"
#include "platform/PathComponents.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor {

namespace {

// The helper reads a whole file; a large one on a slow disk takes a while.
constexpr double helperFullHashTimeout = 120;

std::optional<platform::DigestValue> digestOfBuffer(const ByteBuffer& data, HashKind kind)
{
    auto bytes = kind == HashKind::md5 ? platform::Digest::md5(data.data(), data.size())
                                       : platform::Digest::sha256(data.data(), data.size());
    return platform::DigestValue::fromBytes(bytes);
}

// The hash the file's NAS agent computed on the storage device, with the
// stamp its answer carried; none when the agent did not hash it.
std::optional<std::pair<platform::DigestValue, std::optional<FileStamp>>> hashOnAgent(const RemoteHashTarget& target,
                                                                                     const std::string& path,
                                                                                     HashKind kind)
{
    std::optional<std::pair<platform::DigestValue, std::optional<FileStamp>>> result;
    const std::vector<HashingEngine::One> files{{path, target}};
    const HashingEngine engine(hashThroughAgent);
    engine.hashThroughHelper<HashingEngine::One>(
        files, target.source.client, target.source.localMountRoot, kind, 3, 1, /*hashRefusedOverSMB=*/false, {},
        [&result](const HashingEngine::One&, std::optional<platform::DigestValue> hash, std::optional<FileStamp> stamp) {
            if (hash)
                result.emplace(std::move(*hash), stamp);
        });
    return result;
}

}  // namespace

std::optional<HashKind> fullHashKind(AppSettings::HashVerification method)
{
    switch (method) {
    case AppSettings::HashVerification::sha256: return HashKind::sha256;
    case AppSettings::HashVerification::md5: return HashKind::md5;
    case AppSettings::HashVerification::multisample: break;
    }
    return std::nullopt;
}

std::string_view hashMethodLabel(AppSettings::HashVerification method)
{
    switch (method) {
    case AppSettings::HashVerification::sha256: return "SHA-256";
    case AppSettings::HashVerification::md5: return "MD5";
    case AppSettings::HashVerification::multisample: break;
    }
    return "";
}

bool helperMayReadPath(const std::string& path, const std::vector<std::string>& roots)
{
    // A path that climbs out of its folder through ".." would pass the
    // prefix test while naming a file elsewhere.
    if (path.empty() || path.front() != '/' || path.find("/../") != std::string::npos || path.ends_with("/.."))
        return false;
    return containingSourceRoot(path, roots).has_value();
}

std::optional<platform::DigestValue> hashWholeFile(const std::string& path, HashKind kind, bool helperAllowed)
{
    auto hash = kind == HashKind::md5 ? FileServices::calculateFullMD5(path) : FileServices::calculateFullSHA256(path);
    if (hash || !helperAllowed || !isHelperAvailable.load())
        return hash;
    auto reply = kind == HashKind::md5 ? XPCService::calculateFullMD5(path, helperFullHashTimeout)
                                       : XPCService::calculateFullSHA256(path, helperFullHashTimeout);
    if (!replySucceeded(reply))
        return std::nullopt;
    return platform::DigestValue::fromHex(reply->hash);
}

std::optional<platform::DigestValue> hashFile(const std::string& path, AppSettings::HashVerification method,
                                              bool usePrivilegedHelper, ProcessedFilesDatabase& database,
                                              const HashingEngine::RemoteRoots& remoteRoots,
                                              const std::optional<PreRead>& preRead,
                                              const std::vector<std::string>& helperRoots)
{
    const auto kind = fullHashKind(method);
    if (!kind)
        return std::nullopt;
    const std::string label(hashMethodLabel(method));
    const std::string name = platform::lastPathComponent(path);
    const auto stamp = currentStamp(path);

    auto store = [&](const platform::DigestValue& hash, const FileStamp& storedStamp) {
        database.queueWrite([&database, kind = *kind, hash, storedStamp, path] {
            database.storeVerifyHash(kind, hash, storedStamp, path);
        });
        return hash;
    };

    if (stamp) {
        if (auto stored = database.storedVerifyHash(path, *kind); stored && stampsMatch(stored->stamp, *stamp)) {
            LogManager::debug("Hash reused (" + label + "): " + name);
            return stored->hash;
        }
    }

    if (preRead) {
        if (stamp && stampsMatch(preRead->stamp, *stamp)) {
            // A hash of another kind (an imported set's SHA-256 checks in an
            // MD5 run) says nothing here: the file is read again.
            if (preRead->hash && preRead->hash->kind == *kind) {
                LogManager::debug("Hash from buffer (" + label + "): " + name);
                return store(preRead->hash->digest, *stamp);
            }
            if (!preRead->hash) {
                LogManager::debug("Hash from buffer (" + label + "): " + name);
                if (auto hash = digestOfBuffer(preRead->data, *kind))
                    return store(*hash, *stamp);
            }
        } else {
            LogManager::debug("Read-ahead buffer is stale, reading again: " + name);
        }
    }

    if (stamp) {
        if (auto target = HashingEngine::remoteTarget(path, *stamp, std::nullopt, remoteRoots)) {
            if (auto answer = hashOnAgent(*target, path, *kind)) {
                LogManager::debug("Hash computed on the NAS (" + label + "): " + name);
                // The agent's stamp describes the file it read; without one the
                // stamp it was asked to match is the same file. The agent gives
                // no status-change time: the one seen here before it read the
                // file is kept, and any change since then shows as another.
                auto agentStamp = answer->second.value_or(*stamp);
                agentStamp.changeTime = stamp->changeTime;
                return store(answer->first, agentStamp);
            }
            LogManager::warning("NAS helper didn't hash " + path + " (" + label + ") \u2014 reading it over SMB instead");
        }
    }

    LogManager::debug("Hash computing (" + label + "): " + name);
    auto hash = hashWholeFile(path, *kind, usePrivilegedHelper && helperMayReadPath(path, helperRoots));
    if (!hash)
        return std::nullopt;
    if (!stamp)
        return hash;
    return store(*hash, *stamp);
}

}  // namespace geminor
