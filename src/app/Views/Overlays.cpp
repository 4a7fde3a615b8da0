/*
 * Keeps two mouse-transparent widgets in place over a parent by filtering that parent's events.
 * The border copies the pane's rectangle and paints only while active. The toast is driven by
 * setMessage(), which sets showing_ before it calls animate(); the end of a slide-out and the
 * resize filter both read that flag to decide what to do. One animation group at a time moves and
 * fades the toast, and a resize repositions it directly only when no group is running.
 */
#include "app/Views/Overlays.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include "app/Views/ViewStyle.h"

namespace geminor::app {

FocusBorder::FocusBorder(QWidget* pane) : QWidget(pane)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    pane->installEventFilter(this);
    setGeometry(pane->rect());
    raise();
}

void FocusBorder::setActive(bool active)
{
    if (active_ == active)
        return;
    active_ = active;
    update();
}

void FocusBorder::paintEvent(QPaintEvent*)
{
    if (!active_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Stroked inside the edge: the pen's middle runs 1 px in.
    painter.setPen(QPen(accentColour(this), 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

bool FocusBorder::eventFilter(QObject* watched, QEvent* event)
{
    // A child added later is stacked above its older siblings, so the border raises itself again
    // then and not just on a resize.
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

Toast::Toast(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    // Room for the shadow round the capsule's padding of 12/6.
    layout->setContentsMargins(12 + 4, 6 + 4, 12 + 4, 6 + 4);
    label_ = plainLabel(this);
    label_->setFont(captionFont(this, 1, QFont::Medium));
    layout->addWidget(label_);
    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(0.0);
    setGraphicsEffect(opacity_);
    parent->installEventFilter(this);
    hide();
}

// Goes empty as soon as a slide-out starts, although the label keeps its text until the capsule is
// gone.
QString Toast::message() const { return showing_ ? label_->text() : QString(); }

void Toast::setMessage(const std::optional<QString>& message)
{
    if (message) {
        label_->setText(*message);
        // The size must be settled first, since animate() works out the centred position from it.
        adjustSize();
        showing_ = true;
        animate(true);
    } else if (showing_) {
        showing_ = false;
        animate(false);
    }
}

QPoint Toast::restingPosition() const
{
    const QWidget* host = parentWidget();
    // The capsule is painted 4 px inside the widget, so adding 4 leaves 12 px below the capsule
    // itself. With a host 600 high and a toast 36 high, y is 556, the widget ends at 592 and the
    // capsule at 588.
    return {(host->width() - width()) / 2, host->height() - height() - 12 + 4};
}

void Toast::animate(bool in)
{
    if (animation_)
        animation_->stop();
    const QPoint rest = restingPosition();
    const QPoint below(rest.x(), parentWidget()->height());
    auto* group = new QParallelAnimationGroup(this);
    auto* slide = new QPropertyAnimation(this, "pos", group);
    slide->setDuration(250);
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    // A slide-out starts from the current position, so a slide-in cut short turns back from where
    // it is. A new message comes up from below the edge each time, even over one already showing.
    slide->setStartValue(in ? below : pos());
    slide->setEndValue(in ? rest : below);
    auto* fade = new QPropertyAnimation(opacity_, "opacity", group);
    fade->setDuration(250);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    // Starting from the present opacity avoids a jump when one animation replaces another.
    fade->setStartValue(opacity_->opacity());
    fade->setEndValue(in ? 1.0 : 0.0);
    group->addAnimation(slide);
    group->addAnimation(fade);
    if (!in)
        connect(group, &QParallelAnimationGroup::finished, this, [this] {
            // Hides only if no new message has been set since this slide-out began.
            if (!showing_)
                hide();
        });
    animation_ = group;
    if (in) {
        // Placed below the edge before show(), or it could appear for a moment at its old
        // position.
        move(below);
        show();
        raise();
    }
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void Toast::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(4, 4, -4, -4);
    const qreal radius = capsule.height() / 2;
    // A soft black shadow (0.33 at its core) round the capsule, no offset.
    for (int ring = 4; ring >= 1; --ring) {
        // Each ring is filled whole, widest first, so the alphas add up towards the capsule: 5, 7,
        // 10 and 21 of 255. The 4 px margin has just enough room for the widest.
        QPainterPath shadow;
        shadow.addRoundedRect(capsule.adjusted(-ring, -ring, ring, ring), radius + ring, radius + ring);
        painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(0.33 * 255 / 4 / ring)));
    }
    QPainterPath path;
    path.addRoundedRect(capsule, radius, radius);
    QColor background = palette().color(QPalette::Window);
    background.setAlphaF(0.92f);
    painter.fillPath(path, background);
}

bool Toast::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && showing_ &&
        (!animation_ || animation_->state() != QAbstractAnimation::Running))
        move(restingPosition());
    return QWidget::eventFilter(watched, event);
}

}  // namespace geminor::app
