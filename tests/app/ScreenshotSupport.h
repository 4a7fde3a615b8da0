#pragma once
// Renders for a person to look at, written to build/<preset>/screenshots.

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace geminor::test {

// The window with the given top-level widgets (an open menu, a popup, a
// dialog) drawn where they stand over it.
inline QImage composed(QWidget& window, const std::vector<QWidget*>& over)
{
    QImage image = window.grab().toImage();
    QPainter painter(&image);
    for (auto* widget : over) {
        const QPoint at = widget->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0));
        painter.drawPixmap(at, widget->grab());
        // The window manager's frame is not in the grab: a thin line sets it apart.
        painter.setPen(QColor(0, 0, 0, 90));
        painter.drawRect(QRect(at, widget->size()).adjusted(0, 0, -1, -1));
    }
    return image;
}

inline void save(const QImage& image, const char* name)
{
    QDir().mkpath(QStringLiteral(GEMINOR_SCREENSHOT_FOLDER));
    const auto file = QStringLiteral(GEMINOR_SCREENSHOT_FOLDER "/%1.png").arg(QString::fromUtf8(name));
    ASSERT_TRUE(image.save(file)) << file.toStdString();
}

}  // namespace geminor::test
