/*
 * Draws one status bar total as a symbol, a value and a caption. StatBadge hands each new value to
 * its TabularDigitsLabel, which measures and paints the text itself, one character at a time. Size
 * hint and painting use the same digit cell, so the width the layout grants matches what is drawn.
 * Font and palette changes arrive through changeEvent, which asks for a new layout or redraws the
 * symbol.
 */
#include "app/Views/StatBadge.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

namespace {

int digitCell(const QFontMetrics& metrics)
{
    int widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    return widest;
}

}  // namespace

TabularDigitsLabel::TabularDigitsLabel(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void TabularDigitsLabel::setText(const QString& text)
{
    // An unchanged value costs neither a new layout nor a repaint.
    if (text == text_)
        return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize TabularDigitsLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int cell = digitCell(metrics);
    int width = 0;
    for (const QChar character : text_)
        width += character.isDigit() ? cell : metrics.horizontalAdvance(character);
    return {width, metrics.height()};
}

void TabularDigitsLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    const int cell = digitCell(metrics);
    // drawText takes the baseline, not the top edge. In a widget 20 high with a line height of 16
    // and an ascent of 12, the baseline is 2 + 12 = 14.
    const int baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    int x = 0;
    for (const QChar character : text_) {
        const int advance = metrics.horizontalAdvance(character);
        if (character.isDigit()) {
            // A digit is centred in its cell: with a cell of 8, a "1" that is 5 wide starts 1
            // pixel in, and the next character still starts 8 further on.
            painter.drawText(x + (cell - advance) / 2, baseline, QString(character));
            x += cell;
        } else {
            painter.drawText(x, baseline, QString(character));
            x += advance;
        }
    }
}

void TabularDigitsLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The cell width comes from the font, so the old size hint no longer holds.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

StatBadge::StatBadge(std::string_view symbol, const QString& label, QWidget* parent)
    : QWidget(parent), symbolName_(symbol)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    symbol_ = new QLabel(this);
    value_ = new TabularDigitsLabel(this);
    value_->setFont(captionFont(this, 1, QFont::DemiBold));
    label_ = plainLabel(this, label);
    label_->setFont(captionFont(this, 2));
    setForeground(label_, secondaryColour(this));
    drawSymbol();
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    layout->addWidget(value_, 0, Qt::AlignVCenter);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// As tall as the caption beside it, in the text's own colour: a tiny
// full-colour picture reads as a smudge.
void StatBadge::drawSymbol()
{
    const int side = QFontMetrics(captionFont(this, 1)).height();
    symbol_->setPixmap(tintedSymbol(symbolName_, palette().color(QPalette::WindowText), side, devicePixelRatioF()));
    symbol_->setFixedSize(side, side);
}

// A change of appearance draws the symbol in the new text colour.
void StatBadge::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The symbol is a pixmap already tinted and scaled, so it follows neither the palette nor the
    // font by itself.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        drawSymbol();
}

void StatBadge::setValue(const QString& value) { value_->setText(value); }

QString StatBadge::value() const { return value_->text(); }
QString StatBadge::label() const { return label_->text(); }

}  // namespace geminor::app
