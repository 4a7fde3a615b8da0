/*
 * Walks a list of menu items once, in order, and adds a separator or an action for each to a new
 * menu. Because that menu deletes itself on closing, callers must not keep the pointer afterwards.
 */
#include "ActionMenu.h"

#include "Symbols.h"

#include <QAction>
#include <QMenu>

namespace geminor::app {

QMenu* makeActionMenu(const std::vector<ActionMenuItem>& items, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : items) {
        if (item.isDivider) {
            menu->addSeparator();
            continue;
        }
        auto* action = menu->addAction(item.title);
        if (!item.symbol.empty())
            action->setIcon(symbolIcon(item.symbol));
        if (!item.shortcut.isEmpty()) {
            // Shown, not bound: the window's own keys already run these commands.
            action->setShortcut(item.shortcut);
            action->setShortcutContext(Qt::WidgetShortcut);
        }
        action->setEnabled(item.enabled);
        // An entry may have no closure; calling an empty std::function would throw, so nothing is
        // connected.
        if (item.action)
            QObject::connect(action, &QAction::triggered, menu, item.action);
    }
    return menu;
}

}  // namespace geminor::app
