#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "model/DuplicateGroup.h"

namespace geminor::app {

// Where the menu bar meets the main window: the window writes its selection,
// flags and one closure per command here and announces each synchronisation
// with changed(); the menus re-read every field then, and read a closure
// again when its command is chosen. Main thread only; never released.
class MenuActionBridge : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    static MenuActionBridge& shared();

    std::optional<DuplicatePath> selectedPath;
    std::optional<DuplicateGroup> selectedGroup;
    bool canClean = false;
    bool canPromote = false;
    bool canRename = false;
    Action clean = noAction();
    Action promote = noAction();
    Action copyFilename = noAction();
    Action copyPath = noAction();
    Action rename = noAction();
    Action revealInFinder = noAction();
    Action nextGroup = noAction();
    Action previousGroup = noAction();
    Action nextPath = noAction();
    Action previousPath = noAction();
    Action importHerdline = noAction();
    Action showNASHelper = noAction();
    Action toggleSidebar = noAction();
    bool sidebarVisible = true;
    Action exportDuplicatesReport = noAction();
    Action showCleanupReports = noAction();
    bool hasDuplicates = false;

    // Back to the initial values; for tests that start from a fresh bridge.
    void resetForTesting();

    static Action noAction()
    {
        return [] {};
    }

signals:
    void changed();

private:
    MenuActionBridge() = default;
};

}  // namespace geminor::app
