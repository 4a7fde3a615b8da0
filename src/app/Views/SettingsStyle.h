#pragma once

// The settings window's look in one place: its fonts by role, its semantic
// colours, the rounded card and tinted boxes, and its label helpers.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QWidget>

#include <string_view>

class QToolButton;

namespace geminor::app::settings {

enum class TextStyle { body, headline, subheadline, callout, caption, caption2 };

QFont font(TextStyle style, const QFont& base);

QColor orange();
QColor green();
QColor red();

// A label in `style`; secondary ones take the palette's secondary text role,
// so they follow a change of appearance.
QLabel* label(const QString& text, TextStyle style, bool secondary = false, QWidget* parent = nullptr);
// A label drawn in a fixed colour (orange warnings, red notes).
QLabel* colouredLabel(const QString& text, TextStyle style, const QColor& colour, QWidget* parent = nullptr);
// A horizontal divider line.
QWidget* divider(QWidget* parent = nullptr);
// A symbol from the theme, or the style's nearest standard icon when the
// desktop has no icon theme (a bare session, the offscreen renders).
QIcon symbol(std::string_view name);
// A symbol drawn in one colour, at `size` pixels.
QIcon tintedSymbol(std::string_view symbol, const QColor& colour, int size = 16);
// A borderless "info.circle" button in the colour "cool".
QToolButton* infoButton(const QString& accessibleName, QWidget* parent = nullptr);

// A rounded panel filled with a translucent colour: `colour` at `opacity`,
// or the text colour of the palette when `colour` is invalid (so a card
// follows the appearance).
class TintedPanel : public QWidget {
public:
    TintedPanel(QColor colour, double opacity, int radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    double opacity_;
    int radius_;
};

}  // namespace geminor::app::settings
