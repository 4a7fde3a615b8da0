#include "SegmentedPicker.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace geminor::app {

namespace {

double luminance(const QColor& colour)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor& one, const QColor& other)
{
    const double a = luminance(one) + 0.05;
    const double b = luminance(other) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

// The chosen segment is filled with the accent, taken darker (or lighter,
// under dark text) until its title reads on it at 4.5:1: the style's own
// pressed shade differs from the other segments by little more than 1.3:1.
QColor chosenFill(const QPalette& palette)
{
    QColor fill = palette.color(QPalette::Highlight);
    const QColor text = palette.color(QPalette::HighlightedText);
    const bool lightText = luminance(text) > luminance(fill);
    for (int step = 0; step < 12 && contrast(fill, text) < 4.5; ++step)
        fill = lightText ? fill.darker(110) : fill.lighter(110);
    return fill;
}

// One segment, drawn by hand so that the chosen one stands out in every
// style: the accent behind its title, the others on the button colour,
// rounded only at the row's two ends.
class Segment final : public QToolButton {
public:
    using QToolButton::QToolButton;

    bool first = true;
    bool last = true;

protected:
    void paintEvent(QPaintEvent*) override
    {
        constexpr qreal radius = 5;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        const bool chosen = isChecked();
        QColor fill = chosen ? chosenFill(colours) : colours.color(QPalette::Button);
        if (!chosen && isDown())
            fill = fill.darker(115);
        else if (!chosen && underMouse() && isEnabled())
            fill = fill.darker(105);
        const QColor border = colours.color(QPalette::Mid);

        // Inner ends run past the segment and are cut off by it, so only
        // the row's outer corners are round.
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QRectF shape = bounds;
        if (!first)
            shape.setLeft(bounds.left() - 2 * radius);
        if (!last)
            shape.setRight(bounds.right() + 2 * radius);
        painter.setClipRect(rect());
        QPainterPath outline;
        outline.addRoundedRect(shape, radius, radius);
        painter.setPen(QPen(chosen ? fill : border, 1));
        painter.setBrush(fill);
        painter.drawPath(outline);
        if (!first) {
            painter.setPen(QPen(border, 1));
            painter.drawLine(QPointF(bounds.left(), bounds.top()), QPointF(bounds.left(), bounds.bottom()));
        }
        if (hasFocus()) {
            QColor ring = chosen ? colours.color(QPalette::HighlightedText) : colours.color(QPalette::Highlight);
            painter.setPen(QPen(ring, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(bounds.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
        }

        const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
        painter.setPen(chosen ? colours.color(group, QPalette::HighlightedText) : colours.color(group, QPalette::ButtonText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

}  // namespace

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
    auto* button = new Segment(this);
    button->setText(title);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setAttribute(Qt::WA_Hover);
    if (auto* previous = group_->buttons().isEmpty() ? nullptr : static_cast<Segment*>(group_->buttons().back()))
        previous->last = false;
    button->first = group_->buttons().isEmpty();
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
