#include "SegmentedPicker.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

namespace geminor::app {

SegmentedPicker::SegmentedPicker(const QString& accessibleName, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), layout_(new QHBoxLayout(this))
{
    setAccessibleName(accessibleName);
    group_->setExclusive(true);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedPicker::segmentClicked);
}

void SegmentedPicker::addSegment(const QString& title, int id)
{
    auto* button = new QToolButton(this);
    button->setText(title);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    group_->addButton(button, id);
    layout_->addWidget(button);
}

void SegmentedPicker::setCurrent(int id)
{
    if (auto* button = group_->button(id)) {
        button->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; a value outside it shows none.
    group_->setExclusive(false);
    for (auto* button : group_->buttons())
        button->setChecked(false);
    group_->setExclusive(true);
}

int SegmentedPicker::current() const
{
    return group_->checkedId();
}

QAbstractButton* SegmentedPicker::segment(int id) const
{
    return group_->button(id);
}

}  // namespace geminor::app
