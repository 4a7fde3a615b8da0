/*
 * Holds the single bridge object, created on first use, and the reset that restores its fields and
 * announces them.
 */
#include "app/MenuActionBridge.h"

namespace geminor::app {

MenuActionBridge& MenuActionBridge::shared()
{
    static MenuActionBridge* bridge = new MenuActionBridge();
    return *bridge;
}

void MenuActionBridge::resetForTesting()
{
    selectedPath.reset();
    selectedGroup.reset();
    canClean = canPromote = canRename = hasDuplicates = false;
    sidebarVisible = true;
    // Commands get a callable that does nothing, since calling an empty std::function would throw
    // std::bad_function_call.
    for (Action* action : {&clean, &promote, &copyFilename, &copyPath, &rename, &revealInFinder, &nextGroup,
                           &previousGroup, &nextPath, &previousPath, &importHerdline, &showNASHelper, &toggleSidebar,
                           &exportDuplicatesReport, &showCleanupReports})
        *action = noAction();
    emit changed();
}

}  // namespace geminor::app
