#pragma once
// What the asset record sheet shows of one database record: the asset's grid
// rows and one card per path. Qt-free, so tables test every condition.

#include <functional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor::app {

struct AssetRecordRow {
    std::string label;
    std::string value;
    bool monospaced = false;

    friend bool operator==(const AssetRecordRow&, const AssetRecordRow&) = default;
};

struct AssetPathCard {
    std::string path;
    std::vector<std::string> badges;  // "PRIMARY", then "CLONE"
    std::vector<AssetRecordRow> details;
};

struct AssetRecordContent {
    std::vector<AssetRecordRow> asset;
    std::string pathsHeading;  // "Paths (N)"
    std::vector<AssetPathCard> paths;
};

// The one formatter every date of the sheet goes through.
using DateText = std::function<std::string(platform::Date)>;

// "—" stands for a missing name, path or date.
inline constexpr const char* kMissingValue = "\u2014";

AssetRecordContent assetRecordRows(const ProcessedFilesDatabase::AssetRecord& record, const DateText& dateText);

}  // namespace geminor::app
