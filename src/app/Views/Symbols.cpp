/*
 * Turns the views' symbol names into icons. A name is looked up in one table for its freedesktop
 * name, which is then tried in the desktop's icon theme and after that among the SVG drawings in
 * the application's resources. Both icon functions make sure a usable theme is set before they ask
 * for an icon, as the answers depend on it. A name outside the table ends early with an empty icon
 * and leaves the theme alone.
 */
#include "app/Views/Symbols.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <array>
#include <utility>

namespace geminor::app {
namespace {

// Symbol name → freedesktop icon name. Kept sorted by symbol name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 68> kSymbols{{
    {"app.badge", "applications-other"},
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down.circle", "go-down"},
    {"arrow.triangle.branch", "emblem-shared"},
    {"arrow.up.forward.app", "document-open"},
    {"books.vertical", "accessories-dictionary"},
    {"checkmark.circle", "emblem-ok"},
    {"checkmark.circle.fill", "emblem-ok"},
    {"checkmark.seal", "emblem-default"},
    {"checkmark.shield", "security-high"},
    {"circle", "media-record"},
    {"circle.dotted", "content-loading"},
    {"clock.arrow.circlepath", "document-open-recent"},
    {"desktopcomputer", "user-desktop"},
    {"doc", "text-x-generic"},
    {"doc.on.clipboard", "edit-paste"},
    {"doc.on.doc", "edit-copy"},
    {"doc.on.doc.fill", "edit-copy"},
    {"doc.text.magnifyingglass", "document-properties"},
    {"ellipsis.circle", "view-more"},
    {"exclamationmark.arrow.triangle.2.circlepath", "view-refresh"},
    {"exclamationmark.circle", "dialog-error"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"externaldrive", "drive-harddisk"},
    {"externaldrive.badge.xmark", "network-offline"},
    {"eye", "view-reveal"},
    {"eye.slash", "view-conceal"},
    {"film", "video-x-generic"},
    {"folder", "folder"},
    {"folder.badge.gearshape", "folder-open"},
    {"folder.badge.minus", "list-remove"},
    {"folder.badge.plus", "folder-new"},
    {"folder.fill", "folder"},
    {"gearshape", "preferences-system"},
    {"hourglass", "appointment-soon"},
    {"info.circle", "dialog-information"},
    {"internaldrive", "drive-harddisk"},
    {"line.3.horizontal.decrease.circle", "view-list"},
    {"line.3.horizontal.decrease.circle.fill", "view-list"},
    {"link", "insert-link"},
    {"list.bullet.rectangle", "view-list-bullet"},
    {"list.clipboard", "edit-paste"},
    {"lock.circle", "changes-prevent"},
    {"lock.fill", "changes-prevent"},
    {"magnifyingglass", "edit-find"},
    {"magnifyingglass.circle", "system-search"},
    {"music.note", "emblem-music"},
    {"pencil", "document-edit"},
    {"pencil.circle", "document-edit"},
    {"person.2", "system-users"},
    {"photo", "image-x-generic"},
    {"photo.on.rectangle", "emblem-photos"},
    {"play.fill", "media-playback-start"},
    {"plus.circle", "list-add"},
    {"plus.circle.fill", "list-add"},
    {"sidebar.left", "sidebar-show"},
    {"sidebar.squares.right", "view-dual"},
    {"sparkles", "edit-clear-all"},
    {"star", "non-starred"},
    {"star.circle", "starred"},
    {"star.fill", "starred"},
    {"stop.fill", "media-playback-stop"},
    {"textformat", "insert-text"},
    {"trash", "user-trash"},
    {"trash.circle", "user-trash"},
    {"tray.full", "drive-multidisk"},
    {"xmark.circle.fill", "edit-clear"},
}};

}  // namespace

// A plain scan for an exact, case-sensitive match, so the result doesn't depend on the table's
// order. "folder.badge.plus" gives "folder-new". The returned view points at a string literal and
// stays valid for the whole run; the caller's name is not kept.
std::string_view themeIconName(std::string_view symbolName) {
    for (const auto& [symbol, theme] : kSymbols) {
        if (symbol == symbolName) return theme;
    }
    return {};
}

namespace {

// A session that names no icon theme (offscreen, a bare window manager)
// draws with the one the application installs.
void chooseIconTheme() {
    // The static's initialiser runs once, at the first known symbol asked for. A theme name that
    // changes later is not looked at again here.
    static const bool themeChosen = [] {
        const QString current = QIcon::themeName();
        // "hicolor" is the freedesktop fallback theme that other themes build on, so it counts the
        // same as no theme named at all.
        if (!current.isEmpty() && current != QStringLiteral("hicolor")) return true;
        QStringList paths = QIcon::themeSearchPaths();
        // Every "icons" folder under the standard data locations joins the search paths, after
        // those already there and without duplicates, so that the theme named below can be found
        // in them.
        for (const QString& folder : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                               QStringLiteral("icons"), QStandardPaths::LocateDirectory)) {
            if (!paths.contains(folder)) paths << folder;
        }
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)themeChosen;
}

}  // namespace

// Tries the plain theme icon first, then the symbolic one, then the bundled drawing. For
// "folder.badge.plus" these are "folder-new", "folder-new-symbolic" and
// ":/symbols/folder-new-symbolic.svg".
QIcon symbolIcon(std::string_view symbolName) {
    const std::string_view theme = themeIconName(symbolName);
    if (theme.empty()) return {};
    chooseIconTheme();
    // A string_view need not end in a null character, so its length is passed along.
    const QString name = QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size()));
    // Current themes ship many actions only in their symbolic form.
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    const QString symbolic = name + QStringLiteral("-symbolic");
    if (QIcon::hasThemeIcon(symbolic)) return QIcon::fromTheme(symbolic);
    // A theme without it: the application's own drawing, where it has one.
    const QString bundled = QStringLiteral(":/symbols/") + symbolic + QStringLiteral(".svg");
    // Checked first, so that a missing drawing ends as an empty icon the caller can test for.
    if (QFile::exists(bundled)) return QIcon(bundled);
    return {};
}

// Turns symbolIcon's order round: the one-colour drawings, from the theme and then from the
// resources, come before the full-colour icon.
QIcon symbolicIcon(std::string_view symbolName) {
    const std::string_view theme = themeIconName(symbolName);
    if (theme.empty()) return {};
    chooseIconTheme();
    const QString symbolic = QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size())) +
                             QStringLiteral("-symbolic");
    if (QIcon::hasThemeIcon(symbolic)) return QIcon::fromTheme(symbolic);
    const QString bundled = QStringLiteral(":/symbols/") + symbolic + QStringLiteral(".svg");
    if (QFile::exists(bundled)) return QIcon(bundled);
    // Both one-colour sources have failed by now and would fail again in symbolIcon, so this can
    // only add the theme's plain icon, or end empty.
    return symbolIcon(symbolName);
}

QColor namedColour(std::string_view name) {
    if (name == "cool") return QColor(0x3a, 0x7b, 0xc8);
    return {};
}

}  // namespace geminor::app
