#pragma once
// The window's read-and-act sheets (About, Activity Log, Asset Record, NAS
// Helper) as the factories the main window presents.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ContentView.h"
#include "app/Presenters.h"

namespace geminor::app {

struct SheetContext {
    Presenters presenters;
    std::shared_ptr<GeminorModel> model;
    // The asset of the set whose record is asked for; none: no sheet.
    std::function<std::optional<std::string>()> assetRecordID;
};

// Fills the factories left empty; a test's own stay.
void provideSheets(ContentView::SheetFactories& sheets, SheetContext context);

}  // namespace geminor::app
