#pragma once

#include <QLocale>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Date.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

class BusyIndicator;
class ElidedLabel;
class StatBadge;
class TypeFilterButton;

// The texts of the status bar, as the user reads them.
namespace StatusFormat {
// 1,234 → "1.2K", 12,345 → "12K", 3,400,000 → "3.4M"; below 1,000 the plain number.
QString compactCount(std::int64_t count, const QLocale& locale);
// A stopwatch: "0:42", "12:05", "1:02:03".
QString stopwatch(double seconds);
// An age in at most two units: "45 seconds", "5 minutes", "2 hours, 5 minutes".
QString relativeAge(double seconds);
}  // namespace StatusFormat

// What the status bar shows: a pure function of the model, the clock and the
// moment a discovery was first drawn without a start time.
struct StatusBarContent {
    enum class Activity { none, scanProgress, discovery, loading, verifying, cached };
    struct NASItem {
        enum class Kind { waiting, connected, failing };
        Kind kind = Kind::waiting;
        std::string symbol;
        QString text;
        QString accessibleName;
        QString toolTip;  // plain text, one line per failing share
    };

    QString assets;
    QString dupes;
    QString wasted;
    QString hiddenNote;  // empty: not shown
    Activity activity = Activity::none;
    QString activityText;
    QString stopwatch;  // discovery only
    std::optional<NASItem> nas;
    bool showsTypeMenu = false;

    static StatusBarContent of(const GeminorModel& model, platform::Date now,
                               std::optional<platform::Date> discoveryFirstDrawn, const QLocale& locale = QLocale());
};

// The row at the top of the main window: totals, hidden sets, activity, NAS
// helpers, the filter field and the file-type menu. Redrawn from the model's
// coalesced signals; a 1 s timer runs only while it is shown, for the
// stopwatch and the age. Main thread only.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    StatusBar(std::shared_ptr<GeminorModel> model, QWidget* parent = nullptr);

    void refresh();
    // The filter field's text, from the window's state; no searchTextEdited follows.
    void setSearchText(const QString& text);

    QLineEdit* filterField() const { return filterField_; }
    QToolButton* nasItem() const { return nasItem_; }
    TypeFilterButton* typeMenu() const { return typeMenu_; }
    const StatusBarContent& content() const { return content_; }
    std::uint64_t redraws() const { return redraws_; }
    // Seconds since 1970 for the stopwatch and the age; the system clock by default.
    std::function<platform::Date()> now = [] { return platform::Date::now(); };

signals:
    void searchTextEdited(const QString& text);
    void nasItemClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<GeminorModel> model_;
    StatusBarContent content_;
    std::optional<platform::Date> discoveryFirstDrawn_;
    StatBadge* assets_ = nullptr;
    StatBadge* dupes_ = nullptr;
    StatBadge* wasted_ = nullptr;
    QLabel* hiddenNote_ = nullptr;
    QWidget* activity_ = nullptr;
    BusyIndicator* spinner_ = nullptr;
    QLabel* cachedIcon_ = nullptr;
    ElidedLabel* activityText_ = nullptr;
    QLabel* stopwatch_ = nullptr;
    QToolButton* nasItem_ = nullptr;
    QLineEdit* filterField_ = nullptr;
    TypeFilterButton* typeMenu_ = nullptr;
    QTimer clock_;
    std::uint64_t redraws_ = 0;
};

}  // namespace geminor::app
