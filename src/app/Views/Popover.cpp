/*
 * Opens a fixed-width panel beside a button and closes it again, driven by the button's clicks.
 * toggle() settles the height first, because the placement depends on it. openChanged comes from
 * the show and hide events, so it also reports a close that did not go through toggle().
 */
#include "Popover.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace geminor::app {

Popover::Popover(QAbstractButton* anchor, int width)
    : QFrame(anchor, Qt::Popup), anchor_(anchor), content_(new QVBoxLayout(this))
{
    // The press that closes it must not reach its button, or that click would reopen it.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(width);
    content_->setContentsMargins(14, 12, 14, 12);
    QObject::connect(anchor, &QAbstractButton::clicked, this, &Popover::toggle);
}

void Popover::toggle()
{
    if (isVisible()) {
        hide();
        return;
    }
    // Wrapped texts: the height follows from the fixed width.
    content_->activate();
    resize(width(), content_->hasHeightForWidth() ? content_->totalHeightForWidth(width()) : sizeHint().height());
    // Centred under the button: for a button 40 wide and a panel 300 wide, x starts 130 px left of
    // the button.
    QPoint at = anchor_->mapToGlobal(QPoint(anchor_->width() / 2 - width() / 2, anchor_->height() + 2));
    if (auto* screen = anchor_->screen()) {
        const QRect area = screen->availableGeometry();
        // std::max keeps the upper bound from falling below the lower one, which std::clamp
        // requires, when the panel is wider than the screen.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        if (at.y() + height() > area.bottom())
            at.setY(std::max(area.top(), anchor_->mapToGlobal(QPoint(0, 0)).y() - height() - 2));
    }
    move(at);
    show();
}

void Popover::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    emit openChanged(true);
}

void Popover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit openChanged(false);
}

}  // namespace geminor::app
