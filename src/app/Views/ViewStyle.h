#pragma once
// The few looks the window's views share: the caption fonts, the secondary
// and accent colours of the platform's palette, and tooltips for outside text.

#include "platform/ControlCharacters.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>

namespace geminor::app {

inline QString qtText(const std::string& text) { return QString::fromStdString(text); }

// A name or path from the disk as the window shows it: as the logs and the
// reports write it (ControlCharacters.h), so that two names that differ only
// in bytes that are not text, or in characters that draw nothing, show
// apart ("Caf\xE9" beside "Caf\xE8"), and no name reads as another's. What
// the window stores, scans and copies keeps the bytes.
inline QString shownName(const std::string& bytes)
{
    return QString::fromStdString(platform::escapeControlCharacters(bytes));
}

// Tooltips take rich text when it merely looks like markup: outside text
// (hosts, agent messages, paths) passes through here so it reads literally.
inline QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<qt>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</qt>");
}

// The caption fonts: `steps` points below the widget's own, never below 7.
inline QFont captionFont(const QWidget* widget, int steps = 1, QFont::Weight weight = QFont::Normal)
{
    QFont font = widget->font();
    const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(std::max<qreal>(7.0, size - steps));
    font.setWeight(weight);
    return font;
}

inline QColor secondaryColour(const QWidget* widget)
{
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6f);
    return colour;
}

inline QColor accentColour(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

inline void setForeground(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// A label for outside or composed text: never read as markup.
inline QLabel* plainLabel(QWidget* parent, const QString& text = {})
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A thin horizontal line between rows.
inline QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace geminor::app
