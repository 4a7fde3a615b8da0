#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/Presenters.h"
#include "app/WindowState.h"
#include "cleanup/CleanupReport.h"
#include "platform/Date.h"
#include "platform/DesktopNotifications.h"

class QLabel;

namespace geminor {
class GeminorModel;
class ProcessedFilesDatabase;
}  // namespace geminor

namespace geminor::app {

class ModelAdapter;

// The root widget of the main window. It owns the window's model and state,
// keeps the menu bridge in step with them and runs the menu's actions on the
// current selection. Main thread only.
class ContentView : public QWidget {
    Q_OBJECT
public:
    struct Services {
        Presenters presenters;
        // The database of the model; the shared one when none.
        ProcessedFilesDatabase* database = nullptr;
        // Makes the window's model; by default one over the database with the
        // stored preferences, which loads the recorded sets at once.
        std::function<std::shared_ptr<GeminorModel>(ProcessedFilesDatabase&)> makeModel;
        // The desktop's notices and launcher badge; none leaves them out.
        std::shared_ptr<platform::DesktopNotifications> notifications;
    };

    explicit ContentView(Services services, QWidget* parent = nullptr);
    ~ContentView() override;

    GeminorModel& model() const { return *model_; }
    const std::shared_ptr<GeminorModel>& sharedModel() const { return model_; }
    WindowState& state() { return state_; }
    ModelAdapter& adapter() const { return *adapter_; }

    // The selected set among the listed ones, and its selected copy; none when
    // the filter hides the set, whatever ids are kept.
    const DuplicateGroup* selectedGroup() const;
    const DuplicatePath* selectedPath() const;

    void syncMenuBridge();

    void cleanSelectedDuplicate();
    void promoteSelectedPath();
    void copySelectedFilename();
    void copySelectedFullPath();
    void renameSelectedPath();
    void revealSelectedPath();
    void moveGroupSelection(int step);
    void movePathSelection(int step);

    // A widget that edits text: it keeps keys such as Ctrl+Backspace for itself.
    static bool editsText(const QWidget* widget);

    // The icon of a file type, looked up by name only and kept for the process.
    static QIcon iconForExtension(const QString& extension);

    // Texts of the cleanup mode in the stored preferences, read at each call.
    static QString cleanupModeDescription();
    static QString cleanupModeShortLabel();
    static QString cleanupActionLabel();

    static std::string stopScanMessage(std::optional<platform::Date> scanStartedAt, platform::Date now);
    static std::string replaceImportMessage(const std::vector<std::string>& sourceFolders);
    static std::string cleanupReportMessage(const std::optional<CleanupReport>& report);

private:
    void selectionChanged();
    void showLoadedCount();

    Services services_;
    std::shared_ptr<GeminorModel> model_;
    WindowState state_;
    ModelAdapter* adapter_ = nullptr;
    QLabel* body_ = nullptr;

    // id → position in the listed sets; rebuilt after each publication.
    mutable std::unordered_map<std::string, std::size_t> groupIndex_;
    mutable bool groupIndexStale_ = true;
    std::uint64_t filteredToken_ = 0;
};

}  // namespace geminor::app
