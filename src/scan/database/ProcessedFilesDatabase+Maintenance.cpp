// Repairs and prunes the tables as a whole: folding split assets into one,
// removing orphaned rows, and purging the paths under no source folder.

#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"

#include "platform/FileIO.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "foundation/LogManager.h"
#include "platform/TextNormalization.h"

namespace geminor {

namespace {

// One asset that shares its merge key with others.
struct SplitAsset {
    std::string assetID;
    std::optional<std::string> md5Hash;
    std::optional<std::string> sha256Hash;
};

// Assets merged into their first member, which keeps its row.
struct Merge {
    std::vector<SplitAsset> members;
    std::optional<std::string> md5Hash;     // the keeper's, once the merge is done
    std::optional<std::string> sha256Hash;

    // Two full hashes that are both known and differ prove the contents differ,
    // whatever the sampled hashes say: merging them would let a cleanup remove
    // the only copy of a file.
    bool accepts(const SplitAsset& asset) const
    {
        auto agrees = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
            return !a || !b || *a == *b;
        };
        return agrees(md5Hash, asset.md5Hash) && agrees(sha256Hash, asset.sha256Hash);
    }

    void add(SplitAsset asset)
    {
        if (!md5Hash)
            md5Hash = asset.md5Hash;
        if (!sha256Hash)
            sha256Hash = asset.sha256Hash;
        members.push_back(std::move(asset));
    }
};

// Splits one group of assets with equal merge keys, keeper candidates first,
// into merges whose members contradict neither each other nor the keeper.
std::vector<Merge> mergesOfGroup(std::vector<SplitAsset>& group)
{
    std::vector<Merge> merges;
    for (SplitAsset& asset : group) {
        auto merge = std::find_if(merges.begin(), merges.end(), [&](const Merge& m) { return m.accepts(asset); });
        if (merge == merges.end())
            merge = merges.emplace(merges.end());
        merge->add(std::move(asset));
    }
    std::erase_if(merges, [](const Merge& m) { return m.members.size() < 2; });
    return merges;
}

}  // namespace

std::int64_t ProcessedFilesDatabase::mergeSplitAssets()
{
    return hop().sync([this]() -> std::int64_t {
        // Assets whose sampled hash another asset shares and whose paths all have
        // one size; the most paths first, then the earliest seen, so each group's
        // first asset is its keeper.
        std::vector<std::vector<SplitAsset>> groups;
        {
            std::unordered_map<std::string, std::size_t> groupOfKey;
            auto candidates = prepare(
                "    SELECT a.multisample_hash || '/' || IFNULL(a.middle_samples, '') || '/' || IFNULL(a.head_hash, '')"
                "           || '/' || IFNULL(a.tail_hash, '') || '/' || MIN(ap.file_size), a.asset_id,"
                "           a.md5_hash, a.sha256_hash"
                "    FROM assets a JOIN asset_paths ap ON ap.asset_id = a.asset_id"
                "    WHERE a.multisample_hash IN ("
                "        SELECT multisample_hash FROM assets WHERE multisample_hash IS NOT NULL"
                "        GROUP BY multisample_hash HAVING COUNT(*) > 1)"
                "    GROUP BY a.asset_id"
                "    HAVING MIN(ap.file_size) = MAX(ap.file_size)"
                "    ORDER BY COUNT(*) DESC, a.first_seen_date ASC;");
            while (candidates && candidates.stepRow()) {
                auto key = candidates.text(0);
                auto assetID = candidates.text(1);
                if (!key || !assetID)
                    continue;
                auto [entry, isNew] = groupOfKey.try_emplace(std::move(*key), groups.size());
                if (isNew)
                    groups.emplace_back();
                groups[entry->second].push_back(SplitAsset{std::move(*assetID), candidates.text(2), candidates.text(3)});
            }
        }
        std::vector<Merge> merges;
        for (auto& group : groups) {
            if (group.size() < 2)
                continue;
            for (Merge& merge : mergesOfGroup(group))
                merges.push_back(std::move(merge));
        }
        if (merges.empty())
            return 0;

        if (!execute("BEGIN TRANSACTION;")) {
            logError("Merging split assets: BEGIN failed, nothing merged: ");
            return 0;
        }
        auto move = prepare("UPDATE asset_paths SET asset_id = ?, is_primary = 0 WHERE asset_id = ?;");
        auto remove = prepare("DELETE FROM assets WHERE asset_id = ?;");
        // The keeper takes over the full hashes it lacks from the assets merged into it.
        auto takeOver = prepare(
            "UPDATE assets SET md5_hash = COALESCE(md5_hash, ?1), sha256_hash = COALESCE(sha256_hash, ?2),"
            " last_action_date = ?3"
            " WHERE asset_id = ?4 AND ((md5_hash IS NULL AND ?1 IS NOT NULL) OR (sha256_hash IS NULL AND ?2 IS NOT NULL));");
        if (!move || !remove || !takeOver) {
            logError("Merging split assets: prepare failed: ");
            move.finalize();
            remove.finalize();
            takeOver.finalize();
            execute("ROLLBACK;");
            return 0;
        }
        const std::int64_t now = nowSeconds();
        std::int64_t merged = 0;
        for (const Merge& merge : merges) {
            const std::string& keeper = merge.members.front().assetID;
            for (std::size_t i = 1; i < merge.members.size(); ++i) {
                const SplitAsset& asset = merge.members[i];
                move.reset();
                remove.reset();
                takeOver.reset();
                move.bindText(1, std::string_view(keeper));
                move.bindText(2, std::string_view(asset.assetID));
                remove.bindText(1, std::string_view(asset.assetID));
                takeOver.bindText(1, asset.md5Hash);
                takeOver.bindText(2, asset.sha256Hash);
                takeOver.bindInt64(3, now);
                takeOver.bindText(4, std::string_view(keeper));
                if (move.stepDone() && takeOver.stepDone() && remove.stepDone()) {
                    ++merged;
                    continue;
                }
                logError("Error merging split asset \u2026" + assetLogID(asset.assetID) + ": ");
                move.finalize();
                remove.finalize();
                takeOver.finalize();
                execute("ROLLBACK;");
                return 0;
            }
        }
        move.finalize();
        remove.finalize();
        takeOver.finalize();
        if (!execute("COMMIT;")) {
            logError("Merging split assets: COMMIT failed, nothing merged: ");
            execute("ROLLBACK;");
            return 0;
        }
        return merged;
    });
}

std::int64_t ProcessedFilesDatabase::removeOrphanedPaths()
{
    const std::int64_t removed = hop().sync([this]() -> std::int64_t {
        {
            // Both asset-id indexes walked side by side in their order: a look-up
            // into the assets per path would cost the launch four times as much.
            auto probe = prepare(
                "SELECT asset_id FROM asset_paths WHERE asset_id IS NOT NULL "
                "EXCEPT SELECT asset_id FROM assets ORDER BY 1 LIMIT 1;");
            if (probe && probe.step() == SQLITE_DONE)
                return 0;
        }
        if (!execute("DELETE FROM asset_paths WHERE asset_id NOT IN (SELECT asset_id FROM assets);")) {
            logError("Error removing orphaned paths: ");
            return 0;
        }
        return sqlite3_changes64(database_);
    });
    if (removed > 0)
        LogManager::info("Removed " + std::to_string(removed) + " orphaned paths (no asset row)");
    return removed;
}

std::int64_t ProcessedFilesDatabase::removeOrphanedAssets()
{
    const std::int64_t removed = hop().sync([this]() -> std::int64_t {
        auto statement = prepare("DELETE FROM assets WHERE asset_id NOT IN (SELECT DISTINCT asset_id FROM asset_paths);");
        if (!statement || !statement.stepDone())
            return 0;
        return sqlite3_changes64(database_);
    });
    if (removed > 0)
        LogManager::info("Removed " + std::to_string(removed) + " orphaned assets");
    return removed;
}

std::int64_t ProcessedFilesDatabase::removeAllPaths()
{
    return hop().sync([this]() -> std::int64_t {
        // Without a source folder there is mostly nothing to delete, at every
        // launch; the delete would still write.
        if (!pragmaInteger("SELECT 1 FROM asset_paths LIMIT 1;"))
            return 0;
        if (!execute("DELETE FROM asset_paths;"))
            return 0;
        return sqlite3_changes64(database_);
    });
}

bool ProcessedFilesDatabase::hasPathModifiedAt(platform::Date modificationDate)
{
    return hop().sync([this, modificationDate] {
        auto query = prepare("SELECT 1 FROM asset_paths WHERE file_modification_date = ? LIMIT 1;");
        if (!query)
            return false;
        query.bindDouble(1, modificationDate.timeIntervalSince1970());
        return query.stepRow();
    });
}

std::optional<std::int64_t> ProcessedFilesDatabase::removePathsNotUnderDirectories(
    const std::vector<std::string>& folders)
{
    if (folders.empty())
        return 0;
    // Other spellings of each folder, resolved here so that the queue does not
    // wait for the file system: the folder reached through its symbolic links,
    // and both Unicode forms of its name.
    std::set<std::string> variants;
    for (const std::string& folder : folders) {
        variants.insert(folder);
        if (auto resolved = platform::realPath(folder))
            variants.insert(std::move(*resolved));
        variants.insert(platform::precomposedForm(folder));
        variants.insert(platform::decomposedForm(folder));
    }
    const std::vector<std::string> prefixes = directoryPrefixes(variants);

    struct Outcome {
        bool failed = false;
        std::int64_t kept = 0;
        std::int64_t purged = 0;
    };
    const Outcome outcome = hop().sync([this, &prefixes] {
        Outcome result;
        if (!hasPathsOutsideDirectories(prefixes))
            return result;

        // The paths outside every folder's byte range: a case-sensitive prefix
        // test (Linux file systems tell "Photos" from "photos"), answered by
        // range scans of the path index.
        const auto gaps = gapsBetween(mergedPathRanges(prefixes));
        std::string sql;
        for (const PathGap& gap : gaps) {
            if (!sql.empty())
                sql += " UNION ALL ";
            sql += "SELECT path, asset_id FROM asset_paths WHERE " + gapCondition(gap);
        }
        sql += ";";
        std::vector<std::pair<std::string, std::string>> candidates;  // (asset id, path)
        {
            auto select = prepare(sql);
            if (!select) {
                logError("removePathsNotUnderDirectories: select failed: ");
                result.failed = true;
                return result;
            }
            int position = 1;
            for (const PathGap& gap : gaps)
                position = bindGap(select, position, gap);
            int step = SQLITE_ROW;
            while ((step = select.step()) == SQLITE_ROW)
                if (auto path = select.text(0))
                    candidates.emplace_back(select.textOrEmpty(1), std::move(*path));
            // A busy or failing read ends the loop too: that is no "nothing to purge".
            if (step != SQLITE_DONE) {
                logError("removePathsNotUnderDirectories: select failed: ");
                result.failed = true;
                return result;
            }
        }

        // A path spelled in another Unicode form than any variant of its folder
        // still lies under it.
        std::vector<std::pair<std::string, std::string>> doomed;
        for (auto& candidate : candidates) {
            bool underFolder = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
                return platform::hasCanonicalPrefix(candidate.second, prefix);
            });
            if (!underFolder)
                doomed.push_back(std::move(candidate));
        }
        // In asset order the deletes walk the table's key and the asset index
        // in order, which halves the pages a small page cache reads and writes.
        std::sort(doomed.begin(), doomed.end());
        result.kept = static_cast<std::int64_t>(candidates.size() - doomed.size());
        if (doomed.empty())
            return result;

        if (!execute("SAVEPOINT purge_paths;")) {
            logError("removePathsNotUnderDirectories: SAVEPOINT failed: ");
            result.failed = true;
            return result;
        }
        bool deleted = false;
        {
            auto remove = prepare("DELETE FROM asset_paths WHERE path = ?;");
            if (remove) {
                deleted = true;
                for (const auto& [assetID, path] : doomed) {
                    remove.bindText(1, std::string_view(path));
                    if (!remove.stepDone()) {
                        deleted = false;
                        break;
                    }
                    result.purged += sqlite3_changes64(database_);
                    remove.reset();
                }
            }
            if (!deleted)
                logError("removePathsNotUnderDirectories: delete failed, nothing removed: ");
        }
        if (deleted && !execute("RELEASE purge_paths;")) {
            logError("removePathsNotUnderDirectories: delete failed, nothing removed: ");
            deleted = false;
        }
        if (!deleted) {
            abortSavepoint("purge_paths");
            result.purged = 0;
            result.failed = true;
        }
        return result;
    });

    if (outcome.failed)
        return std::nullopt;
    if (outcome.kept > 0)
        LogManager::info("Kept " + std::to_string(outcome.kept) +
                         " paths under source folders spelled differently (Unicode form or symlink)");
    if (outcome.purged > 0)
        LogManager::info("Purged " + std::to_string(outcome.purged) + " orphaned paths not under any active source folder");
    return outcome.purged;
}

}  // namespace geminor
