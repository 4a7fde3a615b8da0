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
// A spelling in the exact form (see exactSpelling) is read back byte for
// byte, without looking at the disk.
std::string chosenPath(const QString& chosen);

// The path as a text that chosenPath reads back as exactly these bytes:
// UTF-8 where the bytes are UTF-8, and each other byte as the lone low
// surrogate U+DC00 + byte, which no decoded name holds. For answers that
// travel as text (the application's own folder chooser); never shown.
QString exactSpelling(const std::string& path);

}  // namespace geminor::app
