#pragma once
// Context and header menus are built as plain lists first, so that what a
// menu offers can be checked without opening it, then turned into a QMenu
// whose actions run the stored closures.

#include <QKeySequence>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace geminor::app {

struct ActionMenuItem {
    QString title;
    std::string symbol;      // a name of the symbol table, empty for none
    QKeySequence shortcut;   // shown beside the title only; the window's keys act
    bool enabled = true;
    bool isDivider = false;
    std::function<void()> action;

    static ActionMenuItem divider()
    {
        ActionMenuItem item;
        item.isDivider = true;
        return item;
    }
};

// A menu of the items, parented to `parent` and deleted when it closes.
QMenu* makeActionMenu(const std::vector<ActionMenuItem>& items, QWidget* parent);

}  // namespace geminor::app
