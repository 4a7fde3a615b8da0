/*
 * Supplies the dialog factories that the main window calls to open its sheets. Each factory builds
 * a new dialog per call from one shared context, handing on just the services that sheet needs.
 */
#include "app/Views/Sheets.h"

#include "app/Views/AboutView.h"
#include "app/Views/ActivityLogView.h"
#include "app/Views/AssetRecordSheet.h"
#include "app/Views/NASHelperSheet.h"
#include "model/GeminorModel.h"

#include <QApplication>

namespace geminor::app {

void provideSheets(ContentView::SheetFactories& sheets, SheetContext context)
{
    // The factories run after this function has returned, so each holds a share of the context,
    // which lives as long as the last of them.
    auto shared = std::make_shared<SheetContext>(std::move(context));
    if (!sheets.about) {
        sheets.about = [shared](QWidget* owner) -> QDialog* {
            AboutView::Services services;
            services.urls = shared->presenters.urls;
            services.icon = QApplication::windowIcon();
            return new AboutView(std::move(services), owner);
        };
    }
    if (!sheets.activityLog) {
        sheets.activityLog = [shared](QWidget* owner) -> QDialog* {
            ActivityLogView::Services services;
            services.revealer = shared->presenters.revealer;
            return new ActivityLogView(std::move(services), owner);
        };
    }
    if (!sheets.nasHelper) {
        sheets.nasHelper = [shared](QWidget* owner) -> QDialog* {
            return new NASHelperSheet(shared->model, shared->presenters.alerts, owner);
        };
    }
    if (!sheets.assetRecord) {
        sheets.assetRecord = [shared](QWidget* owner) -> QDialog* {
            // The id is asked for at each opening, so the record follows the current choice. An
            // unset callback counts as no id, and the caller must accept a null dialog. When there
            // is an id, the model must be set, since its db is read.
            const auto id = shared->assetRecordID ? shared->assetRecordID() : std::nullopt;
            if (!id)
                return nullptr;
            return new AssetRecordSheet(*id, shared->model->db, owner);
        };
    }
}

}  // namespace geminor::app
