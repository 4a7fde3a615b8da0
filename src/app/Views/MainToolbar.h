#pragma once

#include <QToolBar>
#include <QWidget>

#include <cstdint>
#include <string>

#include "foundation/AppSettings.h"

class QToolButton;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

struct WindowState;

// What one toolbar item shows.
struct ToolbarItemState {
    QString title;
    std::string symbol;
    QString toolTip;
    bool enabled = true;
    friend bool operator==(const ToolbarItemState&, const ToolbarItemState&) = default;
};

// The toolbar as a pure function of the model and the window's state.
struct ToolbarState {
    ToolbarItemState sidebar;
    ToolbarItemState folders;
    ToolbarItemState scan;
    ToolbarItemState watch;
    ToolbarItemState cleanUp;
    ToolbarItemState activity;
    ToolbarItemState settings;
    ToolbarItemState preview;
    std::int64_t unreadErrors = 0;

    // `cleanupModeLabel` is "Trash", "Symlink" or "Clone".
    static ToolbarState of(const GeminorModel& model, const WindowState& state, const QString& cleanupModeLabel);
};

// The red count on the Activity button, shown only above 0.
class ErrorCountBadge : public QWidget {
    Q_OBJECT
public:
    explicit ErrorCountBadge(QWidget* parent = nullptr);
    void setCount(std::int64_t count);
    std::int64_t count() const { return count_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t count_ = 0;
};

// The main window's toolbar: text under the icons, the actions' titles,
// tooltips and enabled states from `ToolbarState`.
class MainToolbar : public QToolBar {
    Q_OBJECT
public:
    explicit MainToolbar(QWidget* parent = nullptr);
    ~MainToolbar() override;

    void apply(const ToolbarState& state);

    QAction* sidebarAction() const { return sidebar_; }
    QAction* foldersAction() const { return folders_; }
    QAction* scanAction() const { return scan_; }
    QAction* watchAction() const { return watch_; }
    QAction* cleanUpAction() const { return cleanUp_; }
    QAction* activityAction() const { return activity_; }
    QAction* settingsAction() const { return settings_; }
    QAction* previewAction() const { return preview_; }
    QToolButton* foldersButton() const;
    ErrorCountBadge* errorBadge() const { return badge_; }

signals:
    // The cleanup mode in effect changed (picked in Settings, or the default
    // followed the source folders): the Clean Up label names the old one.
    void cleanupModeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* add(const char* name);
    void placeBadge();
    void noteCleanupMode();

    std::uint64_t settingsToken_ = 0;
    std::uint64_t defaultModeToken_ = 0;
    AppSettings::CleanupMode cleanupMode_ = AppSettings::CleanupMode::trash;

    QAction* sidebar_ = nullptr;
    QAction* folders_ = nullptr;
    QAction* scan_ = nullptr;
    QAction* watch_ = nullptr;
    QAction* cleanUp_ = nullptr;
    QAction* activity_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* preview_ = nullptr;
    ErrorCountBadge* badge_ = nullptr;
};

}  // namespace geminor::app
