#pragma once

#include "scan/database/FileStamp.h"
#include "platform/HeapOptional.h"
#include "scan/engine/RemoteHashTarget.h"

#include <concepts>
#include <optional>
#include <string>

namespace geminor {

// A candidate's remote target; null: the file is hashed on this machine.
inline const RemoteHashTarget* remoteTargetOf(const std::optional<RemoteHashTarget>& remote)
{
    return remote ? &*remote : nullptr;
}
inline const RemoteHashTarget* remoteTargetOf(const platform::HeapOptional<RemoteHashTarget>& remote)
{
    return remote.get();
}

// Anything the hashing engine can hash: a plain value with the file's full
// path on this machine (through the mount for a file on a share) and, for a
// file that a NAS agent hashes, its remote target.
template <class T>
concept HashCandidate = requires(const T& candidate) {
    { candidate.path } -> std::convertible_to<const std::string&>;
    { remoteTargetOf(candidate.remote) } -> std::same_as<const RemoteHashTarget*>;
};

// A file of a duplicate group whose full hash the verification computes.
struct VerifyFile {
    std::string path;
    bool privileged = false;                  // may be read through the privileged helper
    std::optional<RemoteHashTarget> remote;   // set when the share's agent is connected
    std::optional<FileStamp> localStamp;        // the stamp last seen on this machine
};

}  // namespace geminor
