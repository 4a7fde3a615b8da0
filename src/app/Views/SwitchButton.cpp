/*
 * Draws a checkable button as a rounded track whose knob sits left when off and right when on.
 * Checked state, clicks and keys come from QAbstractButton; painting only reads that state and the
 * current palette.
 */
#include "SwitchButton.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace geminor::app {

SwitchButton::SwitchButton(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SwitchButton::sizeHint() const
{
    return {30, 18};
}

void SwitchButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    const qreal radius = track.height() / 2;
    const QPalette& colours = palette();
    QColor fill = isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (!isEnabled())
        fill.setAlphaF(0.4f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    // At the hinted 30 by 18 the track is 27 by 15, so the knob is 11 across and its left edge
    // goes from 3.5 when off to 15.5 when on, two pixels inside the track at either end.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    QColor knobColour = colours.color(QPalette::Base);
    if (!isEnabled())
        knobColour.setAlphaF(0.7f);
    painter.setBrush(knobColour);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));

    if (hasFocus()) {
        QPen focus(colours.color(QPalette::Highlight), 1.2);
        painter.setPen(focus);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

}  // namespace geminor::app
