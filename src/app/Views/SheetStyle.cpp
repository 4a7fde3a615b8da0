/*
 * Builds the common pieces of the sheets: buttons, header and footer rows, named colours,
 * one-colour symbols and a label that cuts long text in the middle. The free functions keep no
 * state, and the footer gets its button from sheetDefaultButton(). In the label, full_ holds the
 * whole text while QLabel's own text holds only the broken or cut form. linesFor() produces that
 * form for a given width, and the height calculation, the resize handler and setFullText() all go
 * through it, so measured and shown lines agree.
 */
#include "app/Views/SheetStyle.h"

#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"

#include <QBoxLayout>
#include <QPainter>
#include <QResizeEvent>

namespace geminor::app {

QPushButton* sheetButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QPushButton* sheetDefaultButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setAutoDefault(false);
    button->setDefault(true);
    return button;
}

QHBoxLayout* addSheetHeader(QWidget* sheet, QVBoxLayout* column, const QString& title)
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    auto* label = plainLabel(sheet, title);
    QFont titleFont = sheet->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 4);
    titleFont.setWeight(QFont::DemiBold);
    label->setFont(titleFont);
    header->addWidget(label);
    header->addStretch();
    column->addLayout(header);
    return header;
}

QPushButton* addSheetFooter(QWidget* sheet, QVBoxLayout* column, const QString& title)
{
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    footer->addStretch();
    auto* button = sheetDefaultButton(title, sheet);
    footer->addWidget(button);
    column->addLayout(footer);
    return button;
}

// A name not in the list falls through to the widget's secondary colour, just as "secondary" does,
// so a misspelt name raises no error.
QColor standardColour(std::string_view name, const QWidget* widget)
{
    if (name == "blue")
        return QColor(0x1c, 0x71, 0xd8);
    if (name == "green")
        return QColor(0x26, 0xa2, 0x69);
    if (name == "orange")
        return QColor(0xe6, 0x61, 0x00);
    if (name == "purple")
        return QColor(0x91, 0x41, 0xac);
    if (name == "red")
        return QColor(0xc0, 0x1c, 0x28);
    if (name == "teal")
        return QColor(0x21, 0x90, 0xa4);
    if (name == "yellow")
        return QColor(0xc6, 0x8e, 0x00);
    return secondaryColour(widget);
}

QPixmap tintedSymbol(std::string_view symbol, const QColor& colour, int size, qreal devicePixelRatio)
{
    // The side is counted in device pixels and truncated: size 15 at ratio 1.5 gives 22.
    const auto side = static_cast<int>(size * devicePixelRatio);
    QPixmap pixmap = symbolicIcon(symbol).pixmap(QSize(side, side));
    if (pixmap.isNull()) {
        // A theme without the icon still shows the kind's colour.
        pixmap = QPixmap(side, side);
        // A new QPixmap has undefined contents, so it must be cleared before the disc is drawn.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        // The disc fills the middle 60 percent: with a side of 20 it runs from 4 to 16. These are
        // device pixels, which holds only because the ratio has not been set on the pixmap yet.
        painter.drawEllipse(QRectF(side * 0.2, side * 0.2, side * 0.6, side * 0.6));
        pixmap.setDevicePixelRatio(devicePixelRatio);
        return pixmap;
    }
    QPainter painter(&pixmap);
    // SourceIn keeps the alpha already in the pixmap and replaces its colour, so the fill shows
    // only where the symbol has been drawn.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    painter.end();
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

// A limit of zero or less becomes one line. The full text stands unbroken until the first resize
// event supplies a real width.
MiddleElidedLabel::MiddleElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), full_(text), maxLines_(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setWordWrap(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(full_);
}

// The text is broken again here because a new text need not bring a resize event. The size hints
// depend on full_, so the layout is told to ask for them again.
void MiddleElidedLabel::setFullText(const QString& text)
{
    full_ = text;
    setText(linesFor(width() - 2).join(QLatin1Char('\n')));
    updateGeometry();
}

// Breaks the full text first and cuts it only if that takes too many lines. Widths below four
// average characters, including negative ones, are raised to that minimum.
QStringList MiddleElidedLabel::linesFor(int width) const
{
    const QFontMetrics metrics(font());
    width = std::max(width, metrics.averageCharWidth() * 4);
    // Break into lines that fit, character by character.
    const auto breakIntoLines = [&](const QString& text) {
        QStringList lines;
        QString line;
        for (const QChar character : text) {
            // A line takes at least one character even when that character is wider than the line,
            // so no empty lines are pushed.
            if (!line.isEmpty() && metrics.horizontalAdvance(line + character) > width) {
                lines << line;
                line.clear();
            }
            line += character;
        }
        // Empty text still yields one empty line, which keeps the label one line high.
        if (!line.isEmpty() || lines.isEmpty())
            lines << line;
        return lines;
    };
    QStringList lines = breakIntoLines(full_);
    if (lines.size() <= maxLines_)
        return lines;
    // Room for the cut: a little less than the lines could hold, since breaks
    // between characters waste the end of each line.
    int budget = width * maxLines_ - metrics.averageCharWidth() * (maxLines_ + 1);
    // With a width of 200, three lines and an average character of 8, the budget starts at 600 -
    // 32 = 568 and drops by 16 until the elided text fits.
    while (budget > 0) {
        lines = breakIntoLines(metrics.elidedText(full_, Qt::ElideMiddle, budget));
        if (lines.size() <= maxLines_)
            return lines;
        budget -= metrics.averageCharWidth() * 2;
    }
    // If no budget fitted, the text is elided to the width of a single line.
    return {metrics.elidedText(full_, Qt::ElideMiddle, width)};
}

// Asks for at most 60 average characters of width. With an average of 8, a text 800 wide gives 480
// + 2 = 482. The extra 2 is what heightForWidth() takes off again before breaking.
QSize MiddleElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int width = std::min(metrics.horizontalAdvance(full_), metrics.averageCharWidth() * 60) + 2;
    return {width, heightForWidth(width)};
}

// Eight characters by one line, whatever the text, so that a long path does not force its sheet
// wide.
QSize MiddleElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * 8, metrics.lineSpacing()};
}

int MiddleElidedLabel::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    const auto lines = static_cast<int>(linesFor(width - 2).size());
    return lines * metrics.lineSpacing() + 2;
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    const QString shown = linesFor(event->size().width() - 2).join(QLatin1Char('\n'));
    // Setting a text makes QLabel update its geometry, which can lead to another resize. Skipping
    // an unchanged text lets that settle.
    if (shown != text())
        setText(shown);
}

}  // namespace geminor::app
