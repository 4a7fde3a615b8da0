/*
 * Creates the main window, restores and records its place, answers Copy and applies the light,
 * dark or automatic look. The first show builds the window in order: content, toolbar, menus,
 * minimum size, stored place, appearance; later shows only bring it back. The window's move,
 * resize and state events report to the manager, which writes the frame to the user defaults. Its
 * destructor reports too, so that the manager's pointers are cleared before the base class is
 * taken down.
 */
#include "app/WindowManager.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMenuBar>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "app/MenuActionBridge.h"
#include "app/Views/MainToolbar.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "platform/UserDefaults.h"

namespace geminor::app {

namespace {

// The default height is for the content alone; showMainWindow adds the menu bar and the toolbar to
// it. The minimum height is used for the window as it stands.
constexpr int contentWidth = 1024;
constexpr int contentHeight = 650;
constexpr int minimumWidth = 1024;
constexpr int minimumHeight = 580;

// setColor without a group sets the colour for all groups, so the Disabled entries have to come
// last or they would be overwritten. The dark palette follows the same order.
QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(239, 239, 239));
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(247, 247, 247));
    palette.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Button, QColor(239, 239, 239));
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, QColor(0, 100, 200));
    palette.setColor(QPalette::Highlight, QColor(48, 140, 198));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(128, 128, 128));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(160, 160, 160));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(160, 160, 160));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(160, 160, 160));
    return palette;
}

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 45));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    palette.setColor(QPalette::Base, QColor(30, 30, 30));
    palette.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
    palette.setColor(QPalette::ToolTipBase, QColor(60, 60, 60));
    palette.setColor(QPalette::ToolTipText, QColor(230, 230, 230));
    palette.setColor(QPalette::Text, QColor(230, 230, 230));
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    palette.setColor(QPalette::BrightText, QColor(255, 90, 90));
    palette.setColor(QPalette::Link, QColor(90, 160, 240));
    palette.setColor(QPalette::Highlight, QColor(42, 110, 180));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    return palette;
}

// Only a real JSON true counts: a missing key, a number or a string reads as not maximised. The
// frame must be a JSON object.
bool storedAsMaximized(const nlohmann::json& frame)
{
    const auto flag = frame.find("maximized");
    return flag != frame.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

void MainWindow::closeEvent(QCloseEvent* event)
{
    LogManager::debug("WindowManager: windowWillClose called");
    // Ignoring the event keeps Qt from closing the window; it is only hidden, and showMainWindow
    // finds the same one again.
    event->ignore();
    hide();
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    WindowManager::shared().rememberFrame(this);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    WindowManager::shared().rememberFrame(this);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Maximising may leave the size as it was (a screen no larger than the window).
    if (event->type() == QEvent::WindowStateChange)
        WindowManager::shared().rememberFrame(this);
}

// The manager is never deleted, so a window destroyed late in the shutdown can still report to it.
WindowManager& WindowManager::shared()
{
    static WindowManager* manager = new WindowManager();
    return *manager;
}

// Records the look that the automatic mode returns to. The first call of shared() must therefore
// come once the QApplication exists and before anything changes its style or palette.
WindowManager::WindowManager()
{
    startStyle_ = QApplication::style() ? QApplication::style()->name() : QString();
    startPalette_ = QApplication::palette();
}

void WindowManager::applyStoredAppearance()
{
    applyAppearance(SettingsManager::shared().settings.value().preferences.appearanceMode);
}

void WindowManager::showMainWindow()
{
    if (window_) {
        applyStoredAppearance();
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    window_ = new MainWindow();
    window_->setWindowTitle(QString());
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    ContentView::Services services;
    if (makeServices) {
        services = makeServices();
    } else {
        // The presenters ask for their parent at each use, and the QPointer makes that null once
        // the window is gone.
        QPointer<MainWindow> parent = window_;
        services.presenters = Presenters::desktop([parent] { return static_cast<QWidget*>(parent.data()); });
    }
    // The content comes before the toolbar, which belongs to it, and before the minimum size,
    // whose width it may raise.
    content_ = new ContentView(std::move(services), window_);
    window_->setCentralWidget(content_);
    window_->addToolBar(Qt::TopToolBarArea, content_->toolbar());
    // Menus are installed before the menu bar is measured, as its height goes into the default
    // size.
    if (installMenus)
        installMenus(*window_);
    const int menuHeight = window_->menuBar()->sizeHint().height();
    const int toolbarHeight = content_->toolbar()->sizeHint().height();
    // The shown columns may raise the width's floor (the content sets it).
    window_->setMinimumSize(std::max(minimumWidth, window_->minimumWidth()), minimumHeight);
    // Needs the minimum size set above, since a stored size is raised to it. With a menu bar of 25
    // and a toolbar of 60, the default height is 650 + 25 + 60 = 735.
    placeNewWindow(contentHeight + menuHeight + toolbarHeight);
    applyStoredAppearance();
    window_->show();
    window_->raise();
    window_->activateWindow();
    QPointer<MainWindow> window = window_;
    QTimer::singleShot(0, window, [window] {
        if (window)
            window->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    });
}

// Where the user last left the window, at the size they gave it, and
// maximised over that when it was; centred at the default size the first
// time, or when no screen shows enough of the stored place (a monitor since
// unplugged).
void WindowManager::placeNewWindow(int defaultHeight)
{
    std::optional<QRect> stored;
    bool maximized = false;
    if (auto frame = platform::UserDefaults::standard().object(windowFrameKey); frame && frame->is_object()) {
        maximized = storedAsMaximized(*frame);
        // Takes whole numbers between -100000 and 100000 only, so the cast to int and the
        // rectangle's sums can't overflow. One bad field, such as a width of 1024.0, drops the
        // whole stored place, but not the maximised flag.
        auto field = [&](const char* key) -> std::optional<int> {
            const auto found = frame->find(key);
            if (found == frame->end() || !found->is_number_integer())
                return std::nullopt;
            const auto value = found->get<std::int64_t>();
            if (value < -100000 || value > 100000)
                return std::nullopt;
            return static_cast<int>(value);
        };
        const auto x = field("x"), y = field("y"), width = field("width"), height = field("height");
        if (x && y && width && height && *width > 0 && *height > 0)
            stored = QRect(*x, *y, *width, *height);
    }
    // With a minimum of 1024 by 580, a stored 800 by 600 becomes 1024 by 600.
    window_->resize(stored ? stored->size().expandedTo(window_->minimumSize()) : QSize(contentWidth, defaultHeight));
    QRect frame(QPoint(0, 0), window_->size());
    bool placed = false;
    if (stored) {
        frame.moveTopLeft(stored->topLeft());
        for (auto* screen : QGuiApplication::screens()) {
            const QRect seen = screen->availableGeometry().intersected(frame);
            // At least 100 by 50 must show on a single screen. On a lone screen 1920 wide, a
            // window stored at x = 1900 shows only 20, so it is centred instead, still at its
            // stored size.
            if (seen.width() >= 100 && seen.height() >= 50)
                placed = true;
        }
    }
    if (!placed) {
        if (auto* screen = QGuiApplication::primaryScreen())
            frame.moveCenter(screen->availableGeometry().center());
    }
    window_->move(frame.topLeft());
    // Comes after the resize and the move, so that leaving the maximised state returns to that
    // place.
    if (maximized)
        window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
}

void WindowManager::rememberFrame(MainWindow* window)
{
    // The window is still hidden while placeNewWindow moves and resizes it, so those events don't
    // overwrite the stored place. Minimised and full-screen frames are not places to come back to.
    if (window != window_.data() || !window->isVisible() || window->isMinimized() || window->isFullScreen())
        return;
    auto& defaults = platform::UserDefaults::standard();
    // A maximised window keeps the place and size it will return to, and
    // that it is maximised.
    if (window->isMaximized()) {
        // Only the flag is added; x, y, width and height stay as last stored. If nothing was
        // stored, the flag stands alone, and the next start uses the centred default size,
        // maximised.
        auto frame = defaults.object(windowFrameKey).value_or(nlohmann::json::object());
        if (!frame.is_object())
            frame = nlohmann::json::object();
        // Already recorded: further moves and resizes while maximised write nothing.
        if (storedAsMaximized(frame))
            return;
        frame["maximized"] = true;
        defaults.set(windowFrameKey, std::move(frame));
        return;
    }
    // pos() is the corner of the outer frame and size() leaves the frame out, which matches the
    // move and resize that placeNewWindow restores them with.
    const QPoint corner = window->pos();
    const QSize size = window->size();
    // Replaces the whole object, and so also removes "maximized" once the window is back to
    // normal.
    defaults.set(windowFrameKey,
                 {{"x", corner.x()}, {"y", corner.y()}, {"width", size.width()}, {"height", size.height()}});
}

MainWindow::~MainWindow()
{
    WindowManager::shared().windowIsGoing(this);
}

void WindowManager::windowIsGoing(MainWindow* window)
{
    // Only the current window clears the pointers. After that, the next showMainWindow builds a
    // new one.
    if (window_.data() != window)
        return;
    window_.clear();
    content_.clear();
}

bool WindowManager::isMainWindowKey() const
{
    if (!window_ || !window_->isActiveWindow())
        return false;
    auto* focus = QApplication::focusWidget();
    return focus == nullptr || focus == window_;
}

void WindowManager::copySelectedPath()
{
    // With the focus in some widget of the window, the selected path is not copied.
    if (!isMainWindowKey())
        return;
    const auto& selected = MenuActionBridge::shared().selectedPath;
    if (!selected)
        return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(selected->path));
}

// Asks in the same order as copy(), so that the menu item's state matches what copying would do.
bool WindowManager::canCopy() const
{
    // A source with nothing to copy disables Copy rather than copying nothing.
    if (auto* source = dynamic_cast<CopyTextSource*>(QApplication::focusWidget()))
        return !source->copyText().isEmpty();
    return isMainWindowKey() && MenuActionBridge::shared().selectedPath.has_value();
}

void WindowManager::copy()
{
    if (auto* source = dynamic_cast<CopyTextSource*>(QApplication::focusWidget())) {
        const auto text = source->copyText();
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        // A focused source ends the matter even when its text is empty: the clipboard is left as
        // it was, and the selected path does not step in.
        return;
    }
    copySelectedPath();
}

void WindowManager::applyAppearance(AppSettings::AppearanceMode mode)
{
    QTimer::singleShot(0, qApp, [mode] {
        // Fetched before any change below, so that the starting style and palette are recorded
        // even if this is the manager's first use.
        auto& manager = shared();
        switch (mode) {
        case AppSettings::AppearanceMode::automatic:
            // The style is replaced only when its name differs, so applying the same mode again
            // doesn't build a new one.
            if (QApplication::style()->name() != manager.startStyle_ && !manager.startStyle_.isEmpty())
                QApplication::setStyle(QStyleFactory::create(manager.startStyle_));
            QApplication::setPalette(manager.startPalette_);
            break;
        case AppSettings::AppearanceMode::light:
        case AppSettings::AppearanceMode::dark:
            // Native styles may ignore parts of a palette, while Fusion draws with it; both fixed
            // modes therefore switch to Fusion before they set their colours.
            if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
                QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            QApplication::setPalette(mode == AppSettings::AppearanceMode::dark ? darkPalette() : lightPalette());
            break;
        }
        for (auto* widget : QApplication::topLevelWidgets())
            widget->update();
    });
}

void WindowManager::resetForTesting()
{
    // Deleted outright, as closing would only hide it. The window's destructor already clears both
    // pointers through windowIsGoing; the recorded style and palette and the two callbacks stay.
    delete window_.data();
    window_ = nullptr;
    content_ = nullptr;
}

}  // namespace geminor::app
