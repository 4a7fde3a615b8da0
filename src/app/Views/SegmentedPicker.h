#pragma once

#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;

namespace geminor::app {

// A row of joined, exclusive segments (checkable tool buttons in one button
// group). `segmentClicked` is only the user's choice; setCurrent() shows a
// value without telling anyone. No segment is chosen for an unknown id.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedPicker(const QString& accessibleName, QWidget* parent = nullptr);

    void addSegment(const QString& title, int id);
    void setCurrent(int id);
    // The chosen segment's id, -1 when none is.
    int current() const;
    QAbstractButton* segment(int id) const;

signals:
    void segmentClicked(int id);

private:
    QButtonGroup* group_;
    QHBoxLayout* layout_;
};

}  // namespace geminor::app
