#pragma once

#include <QTimer>
#include <QWidget>

namespace geminor::app {

// A small indeterminate spinner (the platform's, scaled to 0.6); it turns
// only while shown, so a hidden one costs the main thread nothing.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace geminor::app
