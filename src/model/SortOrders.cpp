#include "model/SortOrders.h"

#include <functional>
#include <optional>
#include <string_view>

#include "model/Shards.h"
#include "platform/TextNormalization.h"

namespace geminor {

namespace {

using Field = SortKey::Field;
using Direction = SortKey::Direction;

int tieBreak(const DuplicateGroup& a, const DuplicateGroup& b)
{
    if (int names = plainTextCompare(a.assetName, b.assetName); names != 0)
        return names;
    return plainTextCompare(a.id, b.id);
}

template <class V>
int compareValues(V a, V b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// `nameKeyA` and `nameKeyB` are the names' collation keys when the keys
// name `assetName`; otherwise (null) names are compared directly.
int compareByKey(const DuplicateGroup& a, const DuplicateGroup& b, const SortKey& key,
                 const std::string_view* nameKeyA, const std::string_view* nameKeyB)
{
    int result = 0;
    switch (key.field) {
    case Field::assetName:
        result = nameKeyA ? compareValues(nameKeyA->compare(*nameKeyB), 0)
                          : localizedStandardCompare(a.assetName, b.assetName);
        break;
    case Field::copyCount:
        result = compareValues(a.copyCount, b.copyCount);
        break;
    case Field::totalSize:
        result = compareValues(a.totalSize, b.totalSize);
        break;
    case Field::wastedSize:
        result = compareValues(a.wastedSize, b.wastedSize);
        break;
    }
    return key.direction == Direction::reverse ? -result : result;
}

// Reorders `groups` as `order` lists their indices.
template <class T>
void applyOrder(std::vector<T>& groups, const std::vector<std::size_t>& order)
{
    std::vector<T> sorted;
    sorted.reserve(groups.size());
    for (auto index : order)
        sorted.push_back(std::move(groups[index]));
    groups = std::move(sorted);
}

// The sorts work on pointers, so that a filter pass can order the sets it
// shares with the model without copying them.
using GroupRefs = std::vector<const DuplicateGroup*>;

std::vector<std::size_t> identityOrder(std::size_t count)
{
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    return order;
}

template <Field field>
auto numericField(const DuplicateGroup& group)
{
    if constexpr (field == Field::copyCount)
        return group.copyCount;
    else if constexpr (field == Field::totalSize)
        return group.totalSize;
    else
        return group.wastedSize;
}

std::uint64_t bigEndianPrefix(std::string_view text, std::size_t offset)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = offset + i;
        value = (value << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
    }
    return value;
}

// The tie-break's name order prepared once per set instead of once per
// comparison: the name in its composed form, with its first 16 bytes as two
// integers, so that most ties are settled without reaching the text at all.
// Zero padding keeps the integers in the byte order of the whole text, since
// names hold no NUL bytes worth distinguishing from their end (equal
// prefixes fall through to the full comparison anyway).
struct TieBreakKeys {
    struct Prefix {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        // Text that is not UTF-8 compares with plainTextCompare's own rules,
        // which a per-set key cannot reproduce against every other name.
        bool regular = true;
    };

    std::vector<std::string_view> names;  // composed where the name is regular
    std::vector<std::string> composed;    // storage of names that needed composing
    std::vector<Prefix> prefixes;
    // Identifiers are ASCII as the database makes them, so equal names
    // usually settle by their bytes without a test of their form per call.
    std::vector<std::uint8_t> asciiIDs;

    explicit TieBreakKeys(const GroupRefs& groups)
    {
        names.reserve(groups.size());
        prefixes.reserve(groups.size());
        asciiIDs.reserve(groups.size());
        for (const auto* group : groups)
            asciiIDs.push_back(platform::isASCII(group->id) ? 1 : 0);
        std::vector<std::size_t> pending;  // sets whose name takes its composed copy
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const std::string_view name = groups[i]->assetName;
            Prefix prefix;
            if (!platform::isASCII(name)) {
                if (!platform::isWellFormedUTF8(name)) {
                    prefix.regular = false;
                } else if (!isPlainTextComposed(name)) {
                    pending.push_back(i);
                    composed.push_back(platform::precomposedForm(name));
                }
            }
            names.push_back(name);
            prefixes.push_back(prefix);
        }
        // The composed copies no longer move once all are made.
        for (std::size_t k = 0; k < pending.size(); ++k)
            names[pending[k]] = composed[k];
        for (std::size_t i = 0; i < groups.size(); ++i) {
            prefixes[i].high = bigEndianPrefix(names[i], 0);
            prefixes[i].low = bigEndianPrefix(names[i], 8);
        }
    }

    // tieBreak's answer, negative, 0 or positive.
    int compare(const GroupRefs& groups, std::size_t a, std::size_t b) const
    {
        const auto& x = prefixes[a];
        const auto& y = prefixes[b];
        if (!x.regular || !y.regular)
            return tieBreak(*groups[a], *groups[b]);
        if (x.high != y.high)
            return x.high < y.high ? -1 : 1;
        if (x.low != y.low)
            return x.low < y.low ? -1 : 1;
        if (int order = names[a].compare(names[b]); order != 0)
            return order < 0 ? -1 : 1;
        if (asciiIDs[a] && asciiIDs[b]) {
            const int order = std::string_view(groups[a]->id).compare(groups[b]->id);
            return order < 0 ? -1 : (order > 0 ? 1 : 0);
        }
        return plainTextCompare(groups[a]->id, groups[b]->id);
    }
};

// The start of the tie-break beside a set's sort key, so that sets of equal
// keys are mostly settled without a look at the sets themselves. Names of at
// most 16 bytes with equal prefixes are equal (names hold no NUL), and then
// the first 8 bytes of ASCII identifiers usually settle the tie.
struct TiePrefix {
    std::uint64_t nameHigh;
    std::uint64_t nameLow;
    std::uint64_t idHigh;
    std::uint32_t index;
    bool regular;
    bool settledByPrefixes;  // regular, a name of at most 16 bytes, an ASCII identifier

    static TiePrefix of(const GroupRefs& groups, const TieBreakKeys& ties, std::size_t i)
    {
        const auto& prefix = ties.prefixes[i];
        const bool settled = prefix.regular && ties.names[i].size() <= 16 && ties.asciiIDs[i];
        return {prefix.high, prefix.low, settled ? bigEndianPrefix(groups[i]->id, 0) : 0,
                static_cast<std::uint32_t>(i), prefix.regular, settled};
    }

    // Whether `a` comes first by the tie-break.
    static bool precedes(const TiePrefix& a, const TiePrefix& b, const GroupRefs& groups, const TieBreakKeys& ties)
    {
        if (a.regular && b.regular) {
            if (a.nameHigh != b.nameHigh)
                return a.nameHigh < b.nameHigh;
            if (a.nameLow != b.nameLow)
                return a.nameLow < b.nameLow;
            if (a.settledByPrefixes && b.settledByPrefixes && a.idHigh != b.idHigh)
                return a.idHigh < b.idHigh;
        }
        return ties.compare(groups, a.index, b.index) < 0;
    }
};

// The positions of sorted records that hold a TiePrefix `tie`.
template <class Keyed>
std::vector<std::size_t> positionsOf(const std::vector<Keyed>& order)
{
    std::vector<std::size_t> indices;
    indices.reserve(order.size());
    for (const auto& keyed : order)
        indices.push_back(keyed.tie.index);
    return indices;
}

template <Field field, Direction direction>
std::vector<std::size_t> orderByNumericKey(const GroupRefs& groups)
{
    // The keys sit beside the indices with the start of the tie-break, so the
    // comparisons read one compact array.
    using Value = decltype(numericField<field>(*groups.front()));
    const TieBreakKeys ties(groups);
    struct Keyed {
        Value value;
        TiePrefix tie;
    };
    std::vector<Keyed> order;
    order.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        order.push_back({numericField<field>(*groups[i]), TiePrefix::of(groups, ties, i)});
    std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.value != b.value)
            return direction == Direction::forward ? a.value < b.value : a.value > b.value;
        return TiePrefix::precedes(a.tie, b.tie, groups, ties);
    });
    return positionsOf(order);
}

template <Field field>
std::vector<std::size_t> orderByNumericKey(const GroupRefs& groups, Direction direction)
{
    if (direction == Direction::forward)
        return orderByNumericKey<field, Direction::forward>(groups);
    return orderByNumericKey<field, Direction::reverse>(groups);
}

// The collation key of every name, made once per sort by a few threads: a
// key costs far more than a comparison of two keys, and a sort compares each
// name some 17 times for 100,000 sets. The keys of a shard lie one after the
// other in one text of its own, so that making them allocates little.
// `alongside`, when given, runs meanwhile on a thread of its own (after the
// keys, when they take one shard).
class NameKeys {
public:
    explicit NameKeys(const GroupRefs& groups, const std::function<void()>& alongside = {}) : where_(groups.size())
    {
        const auto shards = shardCountFor(groups.size(), 10'000);
        texts_.resize(shards);
        const bool apart = alongside && shards > 1;
        runShards(apart ? shards + 1 : shards, [&](std::size_t shard) {
            if (shard == shards) {
                alongside();
                return;
            }
            const auto range = shardRange(groups.size(), shard, shards);
            auto& text = texts_[shard];
            std::size_t bytes = 0;
            for (auto i = range.begin; i < range.end; ++i)
                bytes += groups[i]->assetName.size() * 2 + 8;
            text.reserve(bytes);
            for (auto i = range.begin; i < range.end; ++i) {
                const auto start = text.size();
                appendLocalizedSortKey(text, groups[i]->assetName);
                where_[i] = {static_cast<std::uint32_t>(shard), start, text.size() - start};
            }
        });
        if (alongside && !apart)
            alongside();
    }

    // The key of set `i`; the texts no longer move once all keys are made.
    std::string_view operator[](std::size_t i) const
    {
        const auto& at = where_[i];
        return std::string_view(texts_[at.shard]).substr(at.start, at.length);
    }

private:
    struct Place {
        std::uint32_t shard = 0;
        std::size_t start = 0;
        std::size_t length = 0;
    };
    std::vector<std::string> texts_;
    std::vector<Place> where_;
};

// The name order alone: the keys' first 16 bytes sit beside the indices with
// the start of the tie-break, as for the numeric keys, so most comparisons
// reach a key's text only when the prefixes agree. The prefixes keep the
// keys' byte order, since a key holds no 0 byte before its end.
template <Direction direction>
std::vector<std::size_t> orderByName(const GroupRefs& groups)
{
    // The tie-break's keys read every set as the collation keys do, and
    // neither needs the other: they are made meanwhile.
    std::optional<TieBreakKeys> madeTies;
    const NameKeys keys(groups, [&] { madeTies.emplace(groups); });
    const TieBreakKeys& ties = *madeTies;
    struct Keyed {
        std::uint64_t keyHigh;
        std::uint64_t keyLow;
        TiePrefix tie;
    };
    std::vector<Keyed> order;
    order.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        order.push_back({bigEndianPrefix(keys[i], 0), bigEndianPrefix(keys[i], 8), TiePrefix::of(groups, ties, i)});
    auto before = [](auto a, auto b) { return direction == Direction::forward ? a < b : b < a; };
    std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.keyHigh != b.keyHigh)
            return before(a.keyHigh, b.keyHigh);
        if (a.keyLow != b.keyLow)
            return before(a.keyLow, b.keyLow);
        if (int names = keys[a.tie.index].compare(keys[b.tie.index]); names != 0)
            return before(names, 0);
        return TiePrefix::precedes(a.tie, b.tie, groups, ties);
    });
    return positionsOf(order);
}

std::vector<std::size_t> orderGeneral(const GroupRefs& groups, const std::vector<SortKey>& keys, bool withNameKeys)
{
    std::optional<NameKeys> nameKeys;
    if (withNameKeys)
        nameKeys.emplace(groups);
    const TieBreakKeys ties(groups);
    auto order = identityOrder(groups.size());
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        std::string_view nameKeyA;
        std::string_view nameKeyB;
        if (nameKeys) {
            nameKeyA = (*nameKeys)[i];
            nameKeyB = (*nameKeys)[j];
        }
        for (const auto& key : keys) {
            if (int result = compareByKey(*groups[i], *groups[j], key, nameKeys ? &nameKeyA : nullptr,
                                          nameKeys ? &nameKeyB : nullptr);
                result != 0)
                return result < 0;
        }
        return ties.compare(groups, i, j) < 0;
    });
    return order;
}

// The positions of `groups` in the order of the keys.
std::vector<std::size_t> sortedOrder(const GroupRefs& groups, const std::vector<SortKey>& keys)
{
    if (keys.size() == 1) {
        switch (keys.front().field) {
        case Field::copyCount:
            return orderByNumericKey<Field::copyCount>(groups, keys.front().direction);
        case Field::totalSize:
            return orderByNumericKey<Field::totalSize>(groups, keys.front().direction);
        case Field::wastedSize:
            return orderByNumericKey<Field::wastedSize>(groups, keys.front().direction);
        case Field::assetName:
            if (keys.front().direction == Direction::forward)
                return orderByName<Direction::forward>(groups);
            return orderByName<Direction::reverse>(groups);
        }
    }
    const bool byName =
        std::any_of(keys.begin(), keys.end(), [](const SortKey& key) { return key.field == Field::assetName; });
    return orderGeneral(groups, keys, byName);
}

}  // namespace

bool groupPrecedes(const DuplicateGroup& a, const DuplicateGroup& b, const std::vector<SortKey>& keys)
{
    for (const auto& key : keys)
        if (int result = compareByKey(a, b, key, nullptr, nullptr); result != 0)
            return result < 0;
    return tieBreak(a, b) < 0;
}

namespace {

const DuplicateGroup* refTo(const DuplicateGroup& group)
{
    return &group;
}

const DuplicateGroup* refTo(const std::shared_ptr<const DuplicateGroup>& group)
{
    return group.get();
}

// Pointers to the sets of a list held by value or shared, in its order.
template <class T>
GroupRefs refsTo(const std::vector<T>& groups)
{
    GroupRefs refs;
    refs.reserve(groups.size());
    for (const auto& group : groups)
        refs.push_back(refTo(group));
    return refs;
}

}  // namespace

void sortGroups(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys)
{
    if (groups.size() < 2)
        return;
    applyOrder(groups, sortedOrder(refsTo(groups), keys));
}

void sortGroups(std::vector<const DuplicateGroup*>& groups, const std::vector<SortKey>& keys)
{
    if (groups.size() < 2)
        return;
    applyOrder(groups, sortedOrder(groups, keys));
}

void sortGroups(std::vector<std::shared_ptr<const DuplicateGroup>>& groups, const std::vector<SortKey>& keys)
{
    if (groups.size() < 2)
        return;
    applyOrder(groups, sortedOrder(refsTo(groups), keys));
}

ListOrder::ListOrder(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                     const std::vector<SortKey>& keys)
{
    const auto order = groups.size() < 2 ? identityOrder(groups.size()) : sortedOrder(refsTo(groups), keys);
    order_.reserve(order.size());
    for (auto position : order)
        order_.push_back(static_cast<std::uint32_t>(position));
}

std::vector<std::shared_ptr<const DuplicateGroup>> ListOrder::arrange(
    const std::vector<std::shared_ptr<const DuplicateGroup>>& groups, const std::vector<std::uint32_t>& positions) const
{
    std::vector<std::uint8_t> wanted(groups.size(), 0);
    for (auto position : positions)
        wanted[position] = 1;
    std::vector<std::shared_ptr<const DuplicateGroup>> arranged;
    arranged.reserve(positions.size());
    for (auto position : order_)
        if (wanted[position])
            arranged.push_back(groups[position]);
    return arranged;
}

void sortGroupsByComparator(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys)
{
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const DuplicateGroup& a, const DuplicateGroup& b) { return groupPrecedes(a, b, keys); });
}

void sortPathsPrimaryFirst(std::vector<DuplicatePath>& copies)
{
    std::stable_sort(copies.begin(), copies.end(), [](const DuplicatePath& a, const DuplicatePath& b) {
        if (a.isPrimary != b.isPrimary)
            return a.isPrimary;
        return plainTextLess(a.path, b.path);
    });
}

}  // namespace geminor
