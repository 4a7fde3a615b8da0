/*
 * Builds a fixed column of icon, title and description once, in the constructor. The texts are
 * held only by the two labels, which the getters read back.
 */
#include "app/Views/EmptyStateWidget.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

EmptyStateWidget::EmptyStateWidget(std::string_view symbol, const QString& title, const QString& description,
                                   QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    // This stretch and the equal one after the description share the spare height, which keeps the
    // column in the vertical middle.
    layout->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    title_ = plainLabel(this, title);
    QFont titleFont = font();
    // Relative to the widget's own font: a 10 point font gives a 13 point title.
    titleFont.setPointSizeF(titleFont.pointSizeF() + 3);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignCenter);
    description_ = plainLabel(this, description);
    description_->setAlignment(Qt::AlignCenter);
    // Without wrapping, a long description would force the pane to be at least as wide as the
    // text.
    description_->setWordWrap(true);
    setForeground(description_, secondaryColour(this));
    layout->addWidget(icon);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addStretch(1);
}

QString EmptyStateWidget::title() const { return title_->text(); }
QString EmptyStateWidget::description() const { return description_->text(); }

}  // namespace geminor::app
