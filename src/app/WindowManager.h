#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPalette>
#include <QPointer>

#include <functional>

#include "app/ContentView.h"
#include "foundation/AppSettings.h"

namespace geminor::app {

class AppMenus;

// The main window: closing only hides it, so its view state and model live
// as long as the application.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Tells the window manager first: while QWidget's destructor runs, focus
    // changes still ask the manager about its window, which must then be gone.
    ~MainWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// A focused widget that answers Edit ▸ Copy with its own text.
class CopyTextSource {
public:
    virtual ~CopyTextSource() = default;
    virtual QString copyText() const = 0;
};

// Owns the one main window: makes it on the first show and brings the same
// window back afterwards; applies the appearance setting. Main thread only.
class WindowManager : public QObject {
    Q_OBJECT
public:
    static WindowManager& shared();

    // What the window is made with; set before the first show (tests give
    // their own presenters and database, the program the desktop's).
    std::function<ContentView::Services()> makeServices;
    // Installs the menu bar on the new window.
    std::function<void(QMainWindow&)> installMenus;

    void showMainWindow();
    MainWindow* mainWindow() const { return window_; }
    ContentView* contentView() const { return content_; }

    // The main window is active and none of its widgets has the keyboard focus.
    bool isMainWindowKey() const;
    // Edit ▸ Copy without a focused text: the selected file's path.
    void copySelectedPath();
    // Edit ▸ Copy as a whole: a focused text widget takes Ctrl+C before this;
    // a widget that offers its own copy text gives it; else the selected path.
    void copy();
    bool canCopy() const;

    // Applied on a later turn to every top-level widget; the automatic mode
    // restores the style and palette the application started with.
    static void applyAppearance(AppSettings::AppearanceMode mode);

    // Drops the window; for tests that need a fresh one.
    void resetForTesting();

    // The user default that keeps the window's place and size across starts:
    // {"x", "y", "width", "height"}, the frame's corner and the content's size
    // it has when not maximised, and "maximized": true while it is.
    static constexpr const char* windowFrameKey = "app.norvale.geminor.mainWindowFrame";

private:
    friend class MainWindow;
    WindowManager();
    void applyStoredAppearance();
    void windowIsGoing(MainWindow* window);
    void rememberFrame(MainWindow* window);
    void placeNewWindow(int defaultHeight);

    QPointer<MainWindow> window_;
    QPointer<ContentView> content_;
    QString startStyle_;
    QPalette startPalette_;
};

}  // namespace geminor::app
