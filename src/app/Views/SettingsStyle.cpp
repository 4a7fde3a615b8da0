/*
 * Supplies the fonts, colours, small widgets and icons from which the settings window is put
 * together. font() scales a base font by role, label() applies it, and colouredLabel() builds on
 * label() by replacing one palette colour. Icons pass from symbol(), which tries the theme and
 * then the style, to tintedSymbol(), which recolours the result or draws a dot when there is none.
 * TintedPanel paints its own background when asked to, so it can follow the palette.
 */
#include "SettingsStyle.h"

#include "Symbols.h"

#include <QApplication>
#include <QFrame>
#include <QStyle>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace geminor::app::settings {

QFont font(TextStyle style, const QFont& base)
{
    QFont result = base;
    // pointSizeF() is not positive for a font sized in pixels, and 10 points stand in then. From a
    // 10 point base, headline becomes 10.5, caption 9 and caption2 8.5. Body returns the base
    // untouched.
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::headline:
        result.setPointSizeF(size * 1.05);
        result.setWeight(QFont::DemiBold);
        break;
    case TextStyle::subheadline:
        result.setPointSizeF(size * 0.95);
        result.setWeight(QFont::Medium);
        break;
    case TextStyle::callout:
        result.setPointSizeF(size * 0.95);
        break;
    case TextStyle::caption:
        result.setPointSizeF(size * 0.9);
        break;
    case TextStyle::caption2:
        result.setPointSizeF(size * 0.85);
        break;
    }
    return result;
}

QColor orange()
{
    return {0xE6, 0x7E, 0x00};
}

QColor green()
{
    return {0x2E, 0xA0, 0x43};
}

QColor red()
{
    return {0xD3, 0x2F, 0x2F};
}

QLabel* label(const QString& text, TextStyle style, bool secondary, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    // Without this QLabel guesses the format, and text that looks like markup would be rendered
    // instead of shown.
    result->setTextFormat(Qt::PlainText);
    result->setFont(font(style, result->font()));
    if (secondary)
        result->setForegroundRole(QPalette::PlaceholderText);
    // Captions wrap by default. The other styles stay on one line until the caller turns wrapping
    // on.
    if (style == TextStyle::caption || style == TextStyle::caption2)
        result->setWordWrap(true);
    return result;
}

QLabel* colouredLabel(const QString& text, TextStyle style, const QColor& colour, QWidget* parent)
{
    // Secondary must be false here: a secondary label draws with the PlaceholderText role and
    // would ignore the WindowText colour set below.
    auto* result = label(text, style, false, parent);
    QPalette colours = result->palette();
    colours.setColor(QPalette::WindowText, colour);
    result->setPalette(colours);
    return result;
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QIcon symbol(std::string_view name)
{
    QIcon icon = symbolIcon(name);
    if (!icon.isNull())
        return icon;
    static const std::pair<std::string_view, QStyle::StandardPixmap> fallbacks[] = {
        {"info.circle", QStyle::SP_MessageBoxInformation},
        {"exclamationmark.triangle.fill", QStyle::SP_MessageBoxWarning},
        {"checkmark.circle.fill", QStyle::SP_DialogApplyButton},
        {"xmark.circle.fill", QStyle::SP_LineEditClearButton},
        {"folder.badge.minus", QStyle::SP_DirIcon},
        {"doc.on.doc", QStyle::SP_FileIcon},
        {"internaldrive", QStyle::SP_DriveHDIcon},
        {"trash", QStyle::SP_TrashIcon},
    };
    // Names must match exactly. An unknown one yields a null icon, which tintedSymbol() turns into
    // a dot.
    for (const auto& [known, pixmap] : fallbacks) {
        if (known == name)
            return QApplication::style()->standardIcon(pixmap);
    }
    return {};
}

QIcon tintedSymbol(std::string_view name, const QColor& colour, int size)
{
    const QIcon source = symbol(name);
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents, and the tint below depends on the alpha already in it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    if (!source.isNull()) {
        source.paint(&painter, QRect(0, 0, size, size));
        // SourceIn keeps the fill only where the symbol left opaque pixels, so its shape survives
        // and its own colours are replaced.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
    } else {
        // Without the theme's picture a dot in the colour still says which state it is.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(2, 2, size - 4, size - 4));
    }
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

QToolButton* infoButton(const QString& accessibleName, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(tintedSymbol("info.circle", namedColour("cool"), 16));
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

TintedPanel::TintedPanel(QColor colour, double opacity, int radius, QWidget* parent)
    : QWidget(parent), colour_(colour), opacity_(opacity), radius_(radius)
{
}

void TintedPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The palette is read at paint time, so a panel without a colour changes with the appearance.
    // `opacity_` then replaces whatever alpha the colour had.
    QColor fill = colour_.isValid() ? colour_ : palette().color(QPalette::WindowText);
    fill.setAlphaF(static_cast<float>(opacity_));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(path, fill);
}

}  // namespace geminor::app::settings
