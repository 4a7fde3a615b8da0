#pragma once

#include <memory>
#include <string>

#include "model/GeminorModel.h"
#include "model/ModelTestSupport.h"

namespace geminor::test {

// A model whose one source folder `tree` is scanned into `store` first, that
// takes files of any size and cleans up in `mode`.
inline std::shared_ptr<GeminorModel> scannedModel(ModelDatabase& store, const std::string& tree,
                                                  AppSettings::CleanupMode mode)
{
    auto cache = std::make_shared<ScanCache>();
    scanFolder(tree, *store.database, *cache);
    store.letTheScanNoticePass();
    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 0;
    preferences.cleanupMode = mode;
    auto model = GeminorModel::create(*store.database, cache, preferences);
    model->setSourceFolders({SourceFolder{"tree", tree, std::nullopt, true}});
    return model;
}

}  // namespace geminor::test
