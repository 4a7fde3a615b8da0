#pragma once

#include <QString>

#include <string>

namespace geminor::app {

// The path of the item the user picked in a file dialog, as the file system
// names it. Qt reads a name that is not UTF-8 with U+FFFD in place of the
// bytes it cannot decode, and that spelling names nothing on the disk: each
// such component is matched against its folder's entries and taken when
// exactly one entry reads the same. When none does, or several, the spelling
// is kept as it is, and naming nothing it fails where it is used. Lists the
// folders of such a path, and only of such a path.
std::string chosenPath(const QString& chosen);

}  // namespace geminor::app
