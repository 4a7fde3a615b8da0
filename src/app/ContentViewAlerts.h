#pragma once
// The questions and results around the main window's cleanups, in one place:
// "Clean All Duplicates?", the "Clean Up Duplicates?" sheet, "Cleanup
// Complete", "Operation Failed" and "Clean Selected Duplicate?". Each is
// presented by its flag of the window's state and ends by clearing its
// pending item; "Don't Ask Again" turns its preference off, saves, and still
// cleans. Main thread only.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Presenters.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "cleanup/CleanupReport.h"
#include "cleanup/CleanupSummary.h"
#include "foundation/AppSettings.h"
#include "model/DuplicateGroup.h"

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

class ContentView;

class ContentViewAlerts final : public QObject {
    Q_OBJECT
public:
    struct Services {
        Presenters presenters;
        // Without a mode, the one a cleanup uses now.
        std::function<void(const DuplicateGroup&, std::optional<AppSettings::CleanupMode>)> cleanGroup;
        std::function<void(const std::string& path, const std::string& primaryPath,
                           std::optional<AppSettings::CleanupMode>)>
            cleanPath;
        // The planned batch cleanup, not quick.
        std::function<void(AppSettings::CleanupMode, const CleanupSummary&)> performCleanup;
        // Exports the last finished run's report.
        std::function<void()> exportReport;
        // Opens each folder in the file manager (one window per folder).
        std::function<void(std::vector<std::string>)> showFolders;
        // The sheet's clock and list writer; its presenters are the ones above.
        CleanupConfirmSheet::Services sheet;
    };

    ContentViewAlerts(ContentView& view, Services services);

    // "Clean 2 duplicate(s) of "x.jpg"? The primary copy will be kept."
    static std::string cleanAllMessage(const DuplicateGroup& group);
    // "Clean "x.jpg"? The primary copy will be kept."
    static std::string cleanSelectedMessage(const std::string& path);
    static std::int64_t cleanableCount(const DuplicateGroup& group);

    // The result's title and icon: "Cleanup Complete" only for a run in
    // which something succeeded and nothing failed.
    struct ResultHeading {
        QString title;
        Alert::Icon icon = Alert::Icon::information;
    };
    static ResultHeading cleanupResultHeading(const std::optional<CleanupReport>& report);
    // A quick cleanup's question when the copies' volumes cannot hold the
    // clones asked for: it says so and offers the Trash in their place, for
    // this run only, or Cancel (button 1 and 0). Returns the mode to run in,
    // none when the question stays as it was.
    static std::optional<AppSettings::CleanupMode> offerTrashForClones(const GeminorModel& model, Alert& alert,
                                                                       const std::vector<std::string>& paths);

    // The open "Clean Up Duplicates?" sheet; none when closed.
    CleanupConfirmSheet* cleanupSheet() const { return sheet_; }

private:
    void askCleanAll();
    void presentCleanupSheet();
    void showCleanupResult();
    void showError();
    void askCleanSelected();
    void ask(const Alert& alert, std::function<void(int)> answer);
    static void turnOff(bool AppSettings::Preferences::*preference);

    ContentView& view_;
    Services services_;
    QPointer<CleanupConfirmSheet> sheet_;
    // The error text the open "Operation Failed" shows.
    std::optional<std::string> shownError_;
};

}  // namespace geminor::app
