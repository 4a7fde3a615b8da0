/*
 * Shows a title as literal text in bold, a tenth larger than the font the label starts with.
 */
#include "HeaderView.h"

namespace geminor::app {

HeaderView::HeaderView(const QString& title, QWidget* parent) : QLabel(title, parent)
{
    setTextFormat(Qt::PlainText);
    QFont headline = font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    setFont(headline);
    setForegroundRole(QPalette::WindowText);
}

}  // namespace geminor::app
