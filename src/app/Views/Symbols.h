#pragma once
// The window's symbols by the names the views use, drawn with the desktop's
// freedesktop icon theme. One table, so a view never spells a theme name.

#include <QColor>
#include <QIcon>
#include <string_view>

namespace geminor::app {

// The themed icon for a symbol name such as "folder.badge.plus"; an empty
// icon for a name the table does not know.
QIcon symbolIcon(std::string_view symbolName);

// The same symbol in the theme's one-colour ("-symbolic") drawing where it
// has one, for a symbol drawn in a text colour: tinting a full-colour icon
// leaves a blot without its details (a folder's "+").
QIcon symbolicIcon(std::string_view symbolName);

// The freedesktop name behind a symbol, empty when unknown.
std::string_view themeIconName(std::string_view symbolName);

// The application's named colours ("cool" for the settings window's info
// buttons); an invalid colour for an unknown name.
QColor namedColour(std::string_view name);

}  // namespace geminor::app
