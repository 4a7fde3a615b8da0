#pragma once

// The full hash of one file for verification and for the checks a cleanup
// makes before it touches a file. It reads the file only when nothing else
// answers: a hash stored for the file's current stamp, then the bytes or the
// hash a read-ahead took at that stamp, then the NAS agent of the file's
// share, then the file itself (through the privileged helper when the
// application cannot read it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppSettings.h"
#include "platform/DigestValue.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"
#include "scan/engine/HashingEngine.h"

namespace geminor {

class ProcessedFilesDatabase;

// The hash kind of a full-hash method; none for multisample.
std::optional<HashKind> fullHashKind(AppSettings::HashVerification method);
// "SHA-256" or "MD5"; empty for multisample.
std::string_view hashMethodLabel(AppSettings::HashVerification method);

// The whole file hashed here in 1 MiB chunks and, when that fails and
// `helperAllowed` holds and the helper is available, by the privileged helper
// (120 s). Nothing is logged or stored. Any thread; blocks.
std::optional<platform::DigestValue> hashWholeFile(const std::string& path, HashKind kind, bool helperAllowed);

// Whether the privileged helper may be sent `path`: only paths in one of
// `roots` (the current source folders, or a cleanup's roots), so that the
// helper never serves as a reader of arbitrary files.
bool helperMayReadPath(const std::string& path, const std::vector<std::string>& roots);

// The full hash of `path` by `method`; none for multisample, and none when the
// file could be read neither here nor (when `usePrivilegedHelper` is on and
// the path lies in `helperRoots`) by the privileged helper. A hash computed
// for a file whose stamp is known is queued for storing in `database`, not
// waited for. Reads no model state: callable from any thread; blocks for as
// long as the file, the agent or the helper take.
std::optional<platform::DigestValue> hashFile(const std::string& path, AppSettings::HashVerification method,
                                              bool usePrivilegedHelper, ProcessedFilesDatabase& database,
                                              const HashingEngine::RemoteRoots& remoteRoots,
                                              const std::optional<PreRead>& preRead,
                                              const std::vector<std::string>& helperRoots);

}  // namespace geminor
