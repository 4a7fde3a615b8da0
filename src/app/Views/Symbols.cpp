#include "app/Views/Symbols.h"

#include <QString>
#include <array>
#include <utility>

namespace geminor::app {
namespace {

// Symbol name → freedesktop icon name. Kept sorted by symbol name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kSymbols{{
    {"arrow.clockwise", "view-refresh"},
    {"doc.on.doc", "edit-copy"},
    {"eye", "view-preview"},
    {"folder", "folder"},
    {"folder.badge.minus", "list-remove"},
    {"folder.badge.plus", "folder-new"},
    {"gearshape", "preferences-system"},
    {"info.circle", "dialog-information"},
    {"magnifyingglass", "edit-find"},
    {"play.fill", "media-playback-start"},
    {"sidebar.left", "sidebar-show"},
    {"stop.fill", "media-playback-stop"},
    {"trash", "user-trash"},
    {"xmark.circle.fill", "edit-clear"},
    {"checkmark.circle.fill", "emblem-default"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"internaldrive", "drive-harddisk"},
}};

}  // namespace

std::string_view themeIconName(std::string_view symbolName) {
    for (const auto& [symbol, theme] : kSymbols) {
        if (symbol == symbolName) return theme;
    }
    return {};
}

QIcon symbolIcon(std::string_view symbolName) {
    const std::string_view theme = themeIconName(symbolName);
    if (theme.empty()) return {};
    return QIcon::fromTheme(QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size())));
}

QColor namedColour(std::string_view name) {
    if (name == "cool") return QColor(0x3a, 0x7b, 0xc8);
    return {};
}

}  // namespace geminor::app
