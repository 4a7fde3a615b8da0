/*
 * Lays out a busy bar, the wait text, a warning and a button in one row. The bar takes no part in
 * the quit itself: a click is only passed on as quitNowRequested, and setCleaningUp() only swaps
 * the wait text.
 */
#include "app/Views/QuitBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "app/Views/ListStatusContent.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

QuitBar::QuitBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("quitBanner"));
    const QFont callout = captionFont(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    bar_ = new QProgressBar(this);
    // An empty range makes QProgressBar show a busy animation instead of a percentage.
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(120);
    bar_->setAccessibleName(tr("Waiting to quit"));
    waitText_ = plainLabel(this);
    waitText_->setFont(callout);
    warning_ = plainLabel(this, QString::fromUtf8(quitNowWarning.data(), static_cast<qsizetype>(quitNowWarning.size())));
    warning_->setFont(callout);
    setForeground(warning_, secondaryColour(this));
    quitNow_ = new QPushButton(QString::fromUtf8(quitNowTitle.data(), static_cast<qsizetype>(quitNowTitle.size())), this);
    quitNow_->setFont(callout);
    // An auto-default button in a dialog could be pressed by Enter.
    quitNow_->setAutoDefault(false);
    row->addWidget(bar_, 0, Qt::AlignVCenter);
    row->addWidget(waitText_);
    row->addStretch(1);
    row->addWidget(warning_);
    row->addWidget(quitNow_);
    // Gives the wait text its first wording, the one for a scan.
    setCleaningUp(false);
    connect(quitNow_, &QPushButton::clicked, this, &QuitBar::quitNowRequested);
}

void QuitBar::setCleaningUp(bool cleaningUp) { waitText_->setText(QString::fromStdString(quitBarText(cleaningUp))); }

// A bar a shade off the window's colour, as the toolbar's own material.
void QuitBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor bar = palette().color(QPalette::Window);
    // Light themes get a slightly darker bar, dark ones a lighter bar: a grey of 240 becomes about
    // 231, one of 40 about 46.
    painter.fillRect(rect(), bar.lightness() > 128 ? bar.darker(104) : bar.lighter(115));
}

}  // namespace geminor::app
