#include "app/Views/StatBadge.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

StatBadge::StatBadge(std::string_view symbol, const QString& label, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    symbol_ = new QLabel(this);
    const QFont small = captionFont(this, 2);
    const int side = QFontMetrics(small).height();
    symbol_->setPixmap(symbolIcon(symbol).pixmap(side, side));
    value_ = plainLabel(this);
    value_->setFont(captionFont(this, 1, QFont::DemiBold));
    label_ = plainLabel(this, label);
    label_->setFont(small);
    setForeground(label_, secondaryColour(this));
    setForeground(symbol_, secondaryColour(this));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    layout->addWidget(value_, 0, Qt::AlignVCenter);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatBadge::setValue(const QString& value)
{
    if (value_->text() != value)
        value_->setText(value);
}

QString StatBadge::value() const { return value_->text(); }
QString StatBadge::label() const { return label_->text(); }

}  // namespace geminor::app
