/*
 * A number with an up and a down arrow that moves in steps of one between two limits. Arrow
 * buttons and arrow keys both end in stepUp() or stepDown(), which change the value, redraw
 * through refresh() and then emit stepped(). setValue() redraws too but emits nothing, so setting
 * the value from code does not come back as a user's step.
 */
#include "Stepper.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace geminor::app {

Stepper::Stepper(std::int64_t minimum, std::int64_t maximum, const QString& accessibleName, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), value_(minimum), label_(new QLabel(this)),
      up_(new QToolButton(this)), down_(new QToolButton(this))
{
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(label_, 1);
    auto* arrows = new QVBoxLayout();
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setAccessibleName(tr("Increment"));
    down_->setAccessibleName(tr("Decrement"));
    for (auto* button : {up_, down_}) {
        button->setFocusPolicy(Qt::NoFocus);  // the stepper itself takes the keys
        button->setFixedSize(18, 11);
        // Holding an arrow down repeats its clicked signal, and so the step.
        button->setAutoRepeat(true);
        arrows->addWidget(button);
    }
    row->addLayout(arrows);
    connect(up_, &QToolButton::clicked, this, &Stepper::stepUp);
    connect(down_, &QToolButton::clicked, this, &Stepper::stepDown);
    refresh();
}

void Stepper::setValue(std::int64_t value)
{
    // Stored as given, even outside the limits; the next step brings it back.
    value_ = value;
    refresh();
}

QString Stepper::text() const
{
    return label_->text();
}

void Stepper::stepUp()
{
    if (value_ >= maximum_)
        return;
    // From below the range a step lands on the minimum: with limits 1 and 10, -5 goes to 1, while
    // 3 goes to 4.
    value_ = value_ < minimum_ ? minimum_ : value_ + 1;
    refresh();
    emit stepped(value_);
}

void Stepper::stepDown()
{
    if (value_ <= minimum_)
        return;
    value_ = value_ > maximum_ ? maximum_ : value_ - 1;
    refresh();
    emit stepped(value_);
}

void Stepper::keyPressEvent(QKeyEvent* event)
{
    // The arrow keys end here even at a limit, where the step does nothing; other keys go on to
    // QWidget.
    if (event->key() == Qt::Key_Up) {
        stepUp();
        return;
    }
    if (event->key() == Qt::Key_Down) {
        stepDown();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Stepper::refresh()
{
    label_->setText(QString::asprintf("%lld", static_cast<long long>(value_)));
    up_->setEnabled(value_ < maximum_);
    down_->setEnabled(value_ > minimum_);
}

}  // namespace geminor::app
