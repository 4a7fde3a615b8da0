#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

// The model seen from Qt: each observed published value re-emits as a
// signal, at most once per turn of the event loop and after the value has
// been stored, so a burst of publications costs the window one reaction.
// Main thread only; unsubscribes when destroyed.
class ModelAdapter : public QObject {
    Q_OBJECT
public:
    explicit ModelAdapter(std::shared_ptr<GeminorModel> model, QObject* parent = nullptr);
    ~ModelAdapter() override;

signals:
    void filteredGroupsChanged();
    void duplicateGroupsChanged();
    void sidebarChanged();
    void runningActionsChanged();
    void scanningChanged();
    void quittingChanged();
    void foldersModeChanged();
    // Anything the status bar, toolbar and folder list show besides the above.
    void statusChanged();
    void toastChanged();
    void errorChanged();
    void cleanupReportChanged();
    // The cleanup card's bar and line.
    void cleanupProgressChanged();

private:
    enum Change : std::uint32_t {
        filteredGroups = 1u << 0,
        duplicateGroups = 1u << 1,
        sidebar = 1u << 2,
        runningActions = 1u << 3,
        scanning = 1u << 4,
        quitting = 1u << 5,
        foldersMode = 1u << 6,
        status = 1u << 7,
        toast = 1u << 8,
        error = 1u << 9,
        cleanupReport = 1u << 10,
        cleanupProgress = 1u << 11,
    };
    void mark(Change change);
    void flush();

    std::shared_ptr<GeminorModel> model_;
    std::vector<std::function<void()>> unsubscribers_;
    std::uint32_t pending_ = 0;
};

}  // namespace geminor::app
