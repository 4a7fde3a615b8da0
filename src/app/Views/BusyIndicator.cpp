/*
 * Draws an arc that circles over a faint ring. A timer moves the angle and asks for a repaint at
 * each tick, and the show and hide events start and stop that timer.
 */
#include "app/Views/BusyIndicator.h"

#include <QPainter>

#include <algorithm>

namespace geminor::app {

BusyIndicator::BusyIndicator(QWidget* parent, int diameter) : QWidget(parent), diameter_(diameter)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Steps of 30 degrees every 80 ms make a full turn in 12 ticks, or 0.96 s.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

QSize BusyIndicator::sizeHint() const { return {diameter_, diameter_}; }

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max<qreal>(2.0, diameter_ / 8.0);
    // A pen straddles its path, so half the stroke must stay inside the widget: diameter 12 gives
    // stroke 2 and inset 1.5.
    const qreal inset = stroke / 2 + 0.5;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.15f);
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(box);
    QColor arc = palette().color(QPalette::WindowText);
    arc.setAlphaF(0.6f);
    painter.setPen(QPen(arc, stroke, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts sixteenths of a degree, counter-clockwise when positive; the minus makes the
    // arc turn clockwise.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    timer_.start();
}

void BusyIndicator::hideEvent(QHideEvent* event)
{
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace geminor::app
