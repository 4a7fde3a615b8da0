#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace geminor {

// Identifies one copy as built for the window; a rebuild gives every copy a new
// one. Unique within the process only: random 128 bits from a per-thread
// generator seeded once from the system.
struct CopyID {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static CopyID make();
    friend bool operator==(const CopyID&, const CopyID&) = default;
};

// One copy of a duplicate set.
struct DuplicatePath {
    // Why a copy may not be cleaned up. The cases keep this order.
    struct ProtectionReason {
        enum class Kind : std::uint8_t { protectedContainer, none, locked };
        Kind kind = Kind::none;
        std::string container;  // the library package's lower-case extension, or "unknown"

        static ProtectionReason none() { return {}; }
        static ProtectionReason locked() { return {Kind::locked, {}}; }
        static ProtectionReason protectedContainer(std::string kind) { return {Kind::protectedContainer, std::move(kind)}; }
        friend bool operator==(const ProtectionReason&, const ProtectionReason&) = default;
    };

    CopyID id;
    std::string path;
    std::uint64_t fileSize = 0;
    bool isPrimary = false;
    bool isClone = false;
    ProtectionReason protection;

    // What a quick cleanup of its set takes: neither the primary, a clone of
    // it, nor protected.
    bool isCleanable() const { return !isPrimary && !isClone && protection.kind == ProtectionReason::Kind::none; }
};

// One duplicate set with the counters derived from its copies.
struct DuplicateGroup {
    std::string id;  // the asset identifier
    std::string assetName;
    std::optional<std::string> primaryPath;
    std::vector<DuplicatePath> paths;
    std::int64_t copyCount = 0;
    std::int64_t duplicateCount = 0;
    std::int64_t cleanableCount = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t wastedSize = 0;
    std::string fileExtension;

    // The copies and the duplicate and cleanable counts take no part.
    friend bool operator==(const DuplicateGroup& a, const DuplicateGroup& b)
    {
        return a.id == b.id && a.assetName == b.assetName && a.fileExtension == b.fileExtension &&
               a.copyCount == b.copyCount && a.totalSize == b.totalSize && a.wastedSize == b.wastedSize &&
               a.primaryPath == b.primaryPath;
    }
};

// The set's counters from its copies. Pure; any thread.
DuplicateGroup makeDuplicateGroup(std::string assetID, std::string assetName, std::optional<std::string> primaryPath,
                                  std::vector<DuplicatePath> copies);

// Each set moved into a copy of its own that no one changes, shared as the
// filtered list shares the sets. Pure; any thread.
std::vector<std::shared_ptr<const DuplicateGroup>> shareEach(std::vector<DuplicateGroup> groups);

// The lower-cased text after the last "." of a name; empty without one.
std::string fileExtensionOf(const std::string& assetName);

// Sets per file extension, most sets first (equal counts in first-seen order);
// sets without an extension are not counted. Pure; any thread.
std::vector<std::pair<std::string, std::int64_t>> extensionCounts(const std::vector<DuplicateGroup>& groups);

}  // namespace geminor

template <>
struct std::hash<geminor::DuplicateGroup> {
    std::size_t operator()(const geminor::DuplicateGroup& group) const noexcept
    {
        return std::hash<std::string>{}(group.id);
    }
};

template <>
struct std::hash<geminor::CopyID> {
    std::size_t operator()(const geminor::CopyID& id) const noexcept
    {
        return static_cast<std::size_t>(id.high ^ (id.low * 0x9E3779B97F4A7C15ULL));
    }
};
