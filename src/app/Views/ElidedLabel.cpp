/*
 * Keeps the whole text apart from the shortened text that QLabel holds. A new text and a resize
 * both end in refit, which cuts the kept text afresh, so a label that widens regains its
 * characters.
 */
#include "app/Views/ElidedLabel.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

#include "app/Views/ViewStyle.h"

namespace geminor::app {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode)
{
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the label narrower than its sizeHint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    full_ = text;
    setToolTip(plainToolTip(text));
    refit();
    // sizeHint measures full_, so the layout must hear of a change even when the shortened text
    // stays the same.
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up: a width rounded down would shorten the very text it measures.
    const int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
    const auto margins = contentsMargins();
    return {width + margins.left() + margins.right(), QLabel::sizeHint().height()};
}

// QLabel's own minimum width would follow the text now shown and keep the label from shrinking
// further.
QSize ElidedLabel::minimumSizeHint() const { return {20, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() { setText(fontMetrics().elidedText(full_, mode_, std::max(0, width()))); }

}  // namespace geminor::app
