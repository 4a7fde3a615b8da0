#pragma once
// Renders for a person to look at, written to build/<preset>/screenshots.

#include <QDir>
#include <QMessageBox>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

#include "AppTestSupport.h"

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

// Waits for the message box shown over `window`, saves it over the window,
// then closes it.
inline void saveMessageBox(QWidget& window, const char* name, double patience = 10.0)
{
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            box = window.findChild<QMessageBox*>();
            return box != nullptr && box->isVisible();
        },
        patience));
    settle(100);
    save(composed(window, {box}), name);
    box->close();
    delete box;
    settle();
}

}  // namespace geminor::test
