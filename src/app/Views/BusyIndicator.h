#pragma once

#include <QTimer>
#include <QWidget>

namespace geminor::app {

// An indeterminate spinner, small by default (the platform's regular one
// scaled to 0.6, 12 px); it turns only while shown, so a hidden one costs the
// main thread nothing.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr, int diameter = 12);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
    int diameter_ = 12;
};

}  // namespace geminor::app
