#pragma once

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QDialog>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Views/ActionMenu.h"
#include "app/Views/ActivityLogFilter.h"
#include "foundation/UILogEvent.h"
#include "platform/Date.h"

class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace geminor::app {

class FileRevealer;

// A filter button: the title and, when its count is above 0, a capsule badge.
class ActivityFilterButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ActivityFilterButton(QWidget* parent = nullptr);
    void setContent(const ActivityLogFilter::Button& content);
    const ActivityLogFilter::Button& content() const { return content_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ActivityLogFilter::Button content_;
};

// The filtered events as list rows; the row's text is plain, drawn by the
// delegate. The rows point into the sheet's own copy of the list, so a list
// of thousands is not copied again for each filter.
class ActivityListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { eventTypeRole = Qt::UserRole + 1, ageRole, pathRole };
    explicit ActivityListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    // The events must outlive the rows, until the next call.
    void setEvents(std::vector<const UILogEvent*> events, platform::Date now);
    const UILogEvent& event(int row) const { return *events_[static_cast<std::size_t>(row)]; }
    // The ages are redrawn against this clock.
    void setNow(platform::Date now);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<const UILogEvent*> events_;
    platform::Date now_;
};

// The activity log sheet: the activity list copied from the log manager when
// it comes on screen (then marked seen) and on every "UILogUpdated" (copied
// only), narrowed by severity; Clear empties it. Made anew for each
// presentation, so it opens on "All".
class ActivityLogView : public QDialog {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<FileRevealer> revealer;
        std::function<platform::Date()> now;  // the system clock when none
        // Runs on a worker: whether a file or folder stands at the path.
        std::function<bool(const std::string&)> exists;
        // How long the row menu waits for that answer.
        int menuDeadlineMilliseconds = 200;
    };

    explicit ActivityLogView(Services services, QWidget* parent = nullptr);
    ~ActivityLogView() override;

    const std::vector<UILogEvent>& events() const { return events_; }
    const ActivityLogFilter& filter() const { return filter_; }
    void setSeverityFilter(std::optional<UIActivitySeverity> severity);
    // Copies made of the activity list so far.
    std::uint64_t copies() const { return copies_; }
    void clear();

    // The row's menu items, once it is known whether its file exists; none
    // (an empty list) when the answer does not come within the deadline.
    void requestMenuItems(int row, std::function<void(std::vector<ActionMenuItem>)> ready);

    QPushButton* clearButton() const { return clear_; }
    QPushButton* doneButton() const { return done_; }
    QListView* list() const { return list_; }
    QLabel* emptyLabel() const { return empty_; }
    const std::vector<ActivityFilterButton*>& filterButtons() const { return filterButtons_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void copyEvents();
    void refresh();
    void showRowMenu(const QPoint& position);

    Services services_;
    std::vector<UILogEvent> events_;
    ActivityLogFilter filter_;
    std::uint64_t copies_ = 0;
    bool shownOnce_ = false;
    ActivityListModel* model_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* done_ = nullptr;
    std::vector<ActivityFilterButton*> filterButtons_;
    QTimer ageTimer_;
    std::uint64_t notificationToken_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
