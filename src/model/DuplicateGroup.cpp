/*
 * Builds the immutable data about duplicate sets that lists and filters read. makeDuplicateGroup
 * derives a set's counters once from its copies, and shareEach then moves finished sets behind
 * shared const pointers. extensionCounts relies on the extension stored at that point rather than
 * parsing names again. CopyID::make draws from a generator private to the calling thread, so no
 * function here takes a lock.
 */
#include "model/DuplicateGroup.h"

#include <algorithm>
#include <unordered_map>

#include "model/SearchText.h"
#include "model/SortOrders.h"
#include "platform/Random.h"

namespace geminor {

namespace {

// xoshiro256**: fast, and its 256-bit state makes a repeat within one process
// out of reach. Seeded once per thread so that building copies makes no
// system call.
class CopyIDGenerator {
public:
    CopyIDGenerator()
    {
        // Takes 32 bytes, eight for each state word, and packs them first byte highest.
        auto seed = platform::randomBytes(sizeof(state_));
        for (std::size_t word = 0; word < 4; ++word) {
            std::uint64_t value = 0;
            for (std::size_t byte = 0; byte < 8; ++byte)
                value = (value << 8) | seed[word * 8 + byte];
            state_[word] = value;
        }
        if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0)
            state_[0] = 1;  // the one state the generator cannot leave
    }

    std::uint64_t next()
    {
        // The result comes from the state before it advances, so it must be computed ahead of the
        // XOR steps. Their order matters too, as each uses words the earlier ones have changed.
        const std::uint64_t result = rotate(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotate(state_[3], 45);
        return result;
    }

private:
    // Needs k from 1 to 63, since a shift by 64 would be undefined; the calls here use 7 and 45.
    static std::uint64_t rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

}  // namespace

CopyID CopyID::make()
{
    thread_local CopyIDGenerator generator;
    CopyID id;
    id.high = generator.next();
    id.low = generator.next();
    return id;
}

std::vector<std::shared_ptr<const DuplicateGroup>> shareEach(std::vector<DuplicateGroup> groups)
{
    std::vector<std::shared_ptr<const DuplicateGroup>> shared;
    shared.reserve(groups.size());
    for (auto& group : groups)
        shared.push_back(std::make_shared<const DuplicateGroup>(std::move(group)));
    return shared;
}

std::string fileExtensionOf(const std::string& assetName)
{
    // "." never occurs inside a multi-byte UTF-8 sequence, so the last byte
    // "." is the last character ".".
    const auto dot = assetName.rfind('.');
    // "a.tar.gz" gives "gz", while "name." gives an empty text just like a name without a dot.
    if (dot == std::string::npos)
        return {};
    return lowercased(std::string_view(assetName).substr(dot + 1));
}

DuplicateGroup makeDuplicateGroup(std::string assetID, std::string assetName, std::optional<std::string> primaryPath,
                                  std::vector<DuplicatePath> copies)
{
    DuplicateGroup group;
    std::uint64_t largest = 0;
    for (const auto& copy : copies) {
        group.totalSize += copy.fileSize;
        largest = std::max(largest, copy.fileSize);
        if (!copy.isPrimary && !copy.isClone && copy.protection.kind == DuplicatePath::ProtectionReason::Kind::none)
            ++group.cleanableCount;
    }
    // One copy of the largest size counts as kept: sizes 10, 10 and 8 give a total of 28 and 18
    // wasted. Without copies both are 0, so the subtraction cannot wrap.
    group.wastedSize = group.totalSize - largest;
    group.copyCount = static_cast<std::int64_t>(copies.size());
    group.duplicateCount = group.copyCount - 1;
    // Must read the name before it is moved into the group below.
    group.fileExtension = fileExtensionOf(assetName);
    group.id = std::move(assetID);
    group.assetName = std::move(assetName);
    group.primaryPath = std::move(primaryPath);
    group.paths = std::move(copies);
    return group;
}

std::vector<std::pair<std::string, std::int64_t>> extensionCounts(const std::vector<DuplicateGroup>& groups)
{
    std::vector<std::pair<std::string, std::int64_t>> tally;
    std::unordered_map<std::string, std::size_t> slot;
    for (const auto& group : groups) {
        if (group.fileExtension.empty())
            continue;
        // The map holds positions in the tally, which stay right while the vector grows. Sorting
        // would break them, so it waits until the count is complete.
        auto [at, added] = slot.try_emplace(group.fileExtension, tally.size());
        if (added)
            tally.emplace_back(group.fileExtension, 0);
        ++tally[at->second].second;
    }
    sortTallies(tally);
    return tally;
}

}  // namespace geminor
