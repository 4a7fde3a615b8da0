/*
 * Turns one database record into plain text rows and path cards, without touching a widget.
 * assetRecordRows is the way in: it builds the asset's grid through assetRows, then one card per
 * path through pathCard. Unset names, paths and dates become the dash on the way, and set dates go
 * through the formatter the caller hands in. Hash rows appear only for values the record holds, so
 * the number of rows varies from record to record.
 */
#include "app/Views/AssetRecordRows.h"

#include "platform/ByteCountFormatter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace geminor::app {

namespace {

// Only an unset value gives the dash; a text that is set but empty comes back empty.
std::string orMissing(const std::optional<std::string>& text)
{
    return text ? *text : std::string(kMissingValue);
}

// The formatter is called only for a set date, and must then hold a function: calling an empty
// std::function throws.
std::string dateOrMissing(const std::optional<platform::Date>& date, const DateText& dateText)
{
    return date ? dateText(*date) : std::string(kMissingValue);
}

// Sizes are counted as signed 64-bit values wherever they are shown, so a
// recorded size above that range reads as the largest one.
std::string byteCount(std::uint64_t size)
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A size of 2^63 is formatted as 2^63 - 1; sizes up to that limit pass unchanged.
    return platform::ByteCountFormatter::string(std::min(size, largest));
}

std::vector<AssetRecordRow> assetRows(const ProcessedFilesDatabase::AssetRecord& record, const DateText& dateText)
{
    const auto& hashes = record.hashes;
    std::vector<AssetRecordRow> rows{
        {"Asset ID", record.assetID, true},
        {"Name", orMissing(record.assetName), false},
        {"Primary Path", orMissing(record.primaryPath), false},
    };
    // Head and tail hashes do not count here: a record with only those two gets this row and then
    // theirs.
    if (!hashes.multisample && !hashes.md5 && !hashes.sha256)
        rows.push_back({"Scan Hashes", "Not computed", false});
    if (hashes.sha256)
        rows.push_back({"SHA-256", hashes.sha256->hex(), true});
    if (hashes.md5)
        rows.push_back({"MD5", hashes.md5->hex(), true});
    if (hashes.head)
        rows.push_back({"Head Hash", hashes.head->hex(), true});
    if (hashes.tail)
        rows.push_back({"Tail Hash", hashes.tail->hex(), true});
    if (hashes.multisample) {
        // With 5 samples recorded the label reads "Middle Hash (5 samples)"; without a sample
        // count the second label is used.
        const std::string label = hashes.samples ? "Middle Hash (" + std::to_string(*hashes.samples) + " samples)"
                                                 : "Multisample Hash (before 1.3.2)";
        rows.push_back({label, hashes.multisample->hex(), true});
    }
    rows.push_back({"First Seen", dateOrMissing(record.firstSeenDate, dateText), false});
    rows.push_back({"Last Action", dateOrMissing(record.lastActionDate, dateText), false});
    return rows;
}

AssetPathCard pathCard(const ProcessedFilesDatabase::PathRecord& path, const DateText& dateText)
{
    AssetPathCard card;
    card.path = path.path;
    if (path.isPrimary)
        card.badges.push_back("PRIMARY");
    if (path.isClone)
        card.badges.push_back("CLONE");
    card.details = {
        {"Size", byteCount(path.fileSize), false},
        {"Modified", dateOrMissing(path.fileModificationDate, dateText), false},
        {"First Seen", dateOrMissing(path.firstSeenDate, dateText), false},
        {"Last Seen", dateOrMissing(path.lastSeenDate, dateText), false},
    };
    // The row needs both the method and the hash; any method other than "sha256" is labelled MD5.
    if (path.verifyMethod && path.verifyHash)
        card.details.push_back({*path.verifyMethod == "sha256" ? "SHA-256" : "MD5", *path.verifyHash, true});
    return card;
}

}  // namespace

AssetRecordContent assetRecordRows(const ProcessedFilesDatabase::AssetRecord& record, const DateText& dateText)
{
    AssetRecordContent content;
    content.asset = assetRows(record, dateText);
    content.pathsHeading = "Paths (" + std::to_string(record.paths.size()) + ")";
    for (const auto& path : record.paths)
        content.paths.push_back(pathCard(path, dateText));
    return content;
}

}  // namespace geminor::app
