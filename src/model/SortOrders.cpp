#include "model/SortOrders.h"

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

// `nameKeys` holds collation keys parallel to the sets when the keys name
// `assetName`; otherwise names are compared directly.
int compareByKey(const DuplicateGroup& a, const DuplicateGroup& b, const SortKey& key, const std::string* nameKeyA,
                 const std::string* nameKeyB)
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
void applyOrder(std::vector<DuplicateGroup>& groups, const std::vector<std::size_t>& order)
{
    std::vector<DuplicateGroup> sorted;
    sorted.reserve(groups.size());
    for (auto index : order)
        sorted.push_back(std::move(groups[index]));
    groups = std::move(sorted);
}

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

template <Field field, Direction direction>
void sortByNumericKey(std::vector<DuplicateGroup>& groups)
{
    // The keys sit beside the indices, so the comparisons read one compact
    // array and touch the sets themselves only on ties.
    using Value = decltype(numericField<field>(groups.front()));
    struct Keyed {
        Value value;
        std::size_t index;
    };
    std::vector<Keyed> order;
    order.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        order.push_back({numericField<field>(groups[i]), i});
    std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.value != b.value)
            return direction == Direction::forward ? a.value < b.value : a.value > b.value;
        return tieBreak(groups[a.index], groups[b.index]) < 0;
    });
    std::vector<DuplicateGroup> sorted;
    sorted.reserve(groups.size());
    for (const auto& keyed : order)
        sorted.push_back(std::move(groups[keyed.index]));
    groups = std::move(sorted);
}

template <Field field>
void sortByNumericKey(std::vector<DuplicateGroup>& groups, Direction direction)
{
    if (direction == Direction::forward)
        sortByNumericKey<field, Direction::forward>(groups);
    else
        sortByNumericKey<field, Direction::reverse>(groups);
}

void sortGeneral(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys, bool withNameKeys)
{
    std::vector<std::string> nameKeys;
    if (withNameKeys) {
        nameKeys.reserve(groups.size());
        for (const auto& group : groups)
            nameKeys.push_back(localizedSortKey(group.assetName));
    }
    auto order = identityOrder(groups.size());
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        for (const auto& key : keys) {
            const std::string* nameKeyA = withNameKeys ? &nameKeys[i] : nullptr;
            const std::string* nameKeyB = withNameKeys ? &nameKeys[j] : nullptr;
            if (int result = compareByKey(groups[i], groups[j], key, nameKeyA, nameKeyB); result != 0)
                return result < 0;
        }
        return tieBreak(groups[i], groups[j]) < 0;
    });
    applyOrder(groups, order);
}

}  // namespace

bool groupPrecedes(const DuplicateGroup& a, const DuplicateGroup& b, const std::vector<SortKey>& keys)
{
    for (const auto& key : keys)
        if (int result = compareByKey(a, b, key, nullptr, nullptr); result != 0)
            return result < 0;
    return tieBreak(a, b) < 0;
}

void sortGroups(std::vector<DuplicateGroup>& groups, const std::vector<SortKey>& keys)
{
    if (groups.size() < 2)
        return;
    if (keys.size() == 1) {
        switch (keys.front().field) {
        case Field::copyCount:
            return sortByNumericKey<Field::copyCount>(groups, keys.front().direction);
        case Field::totalSize:
            return sortByNumericKey<Field::totalSize>(groups, keys.front().direction);
        case Field::wastedSize:
            return sortByNumericKey<Field::wastedSize>(groups, keys.front().direction);
        case Field::assetName:
            break;
        }
    }
    const bool byName =
        std::any_of(keys.begin(), keys.end(), [](const SortKey& key) { return key.field == Field::assetName; });
    sortGeneral(groups, keys, byName);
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
