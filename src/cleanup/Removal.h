#pragma once

#include "cleanup/CleanupServices.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// Where a removed item went.
enum class RemovalDisposition : std::uint8_t { trashed, recovered, deleted };

// The outcome of one removal (also of a symbolic-link replacement).
struct RemovalResult {
    bool success = false;
    std::optional<std::string> error;         // on failure only
    std::optional<std::string> recoveryPath;  // when it went to a recovery folder
    std::optional<RemovalDisposition> disposition;  // on success only
    // Where the item lies now when it was kept: its path in the Trash or in
    // the recovery folder. None when it was deleted or not removed.
    std::optional<std::string> location;

    bool operator==(const RemovalResult&) const = default;
};

// Removes one item the way every cleanup removes it: deleted for good when
// the preferences say recoverSpaceImmediately; else moved to the Trash; when
// that fails and `privileged` is on, moved to the "Geminor-Trash" folder of
// the source root (of `roots`) that holds it. An item under no root is left
// in place then: the user chose a removal that can be undone. Never throws;
// synchronous.
RemovalResult trashOrRecover(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                             const CleanupServices& services);

// trashOrRecover, and once more after a cleared stale busy flag; never a
// third time.
RemovalResult removeWithRetry(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                              const CleanupServices& services);
// The same for the original of an in-place replacement, which lies under a
// temporary name at `path` while its replacement holds `originalPath`: it
// goes to the Trash or the recovery folder under the name of `originalPath`,
// and the Trash's record names `originalPath`, so the user finds it by its
// own name and the file manager's Restore puts it back there. A failure's
// text names `originalPath` too, never the temporary name.
RemovalResult removeOriginalWithRetry(const std::string& path, const std::string& originalPath, bool privileged,
                                      const std::vector<std::string>& roots, const CleanupServices& services);

// A refused Trash's error apart from the advice it ends with: what failed;
// what an administrator can do on the volume (none when the error gives no
// advice); and whether it suggests the privileged helper as well. The
// advice is the same for every file of a volume, so that a summary of many
// gives it once.
struct TrashRefusalParts {
    std::string problem;
    std::optional<std::string> volumeAdvice;
    bool helperSuggested = false;
};
TrashRefusalParts trashRefusalParts(const std::string& error);
// The suggestion of the helper that ends such an error's advice, after ", or".
std::string trashHelperSuggestion();

// `text` with every mention of `path` made `knownAs`. The texts about an
// item kept under a hidden temporary name name it as the file the user
// knows, which is the one the report lists, or, when the text names that
// file already, say what the hidden item is ("the new clone").
std::string namedAsKnown(std::string text, const std::string& path, const std::string& knownAs);

// Whether the item itself (not a link's target) has been idle, modified and
// read, for more than a day, and `clearer` then cleared a busy flag on it.
bool clearStaleBusyFlag(const std::string& path, BusyFlagClearer& clearer);

// A file is stale when now is more than this many seconds after both its
// modification and its access time (whole seconds).
inline constexpr long long staleFileSeconds = 86'400;

}  // namespace geminor
