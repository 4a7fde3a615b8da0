#pragma once

// The freedesktop Trash record of a trashed item, read back.

#include "support/TestFiles.h"

#include <filesystem>
#include <string>

namespace geminor::testing {

// The path the Trash's record beside `location` (an item in a Trash's files
// folder) names, percent escapes decoded; empty when there is no well-formed
// record. A volume's Trash names paths relative to the volume's top folder.
inline std::string trashedPathOf(const std::string& location)
{
    const std::filesystem::path file(location);
    const auto info = file.parent_path().parent_path() / "info" / (file.filename().string() + ".trashinfo");
    const auto text = readFile(info.string());
    const auto start = text.find("\nPath=");
    if (text.rfind("[Trash Info]\n", 0) != 0 || start == std::string::npos
        || text.find("\nDeletionDate=") == std::string::npos)
        return {};
    const auto end = text.find('\n', start + 6);
    const auto escaped = text.substr(start + 6, end == std::string::npos ? std::string::npos : end - start - 6);
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            path += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += escaped[i];
        }
    }
    return path;
}

}  // namespace geminor::testing
