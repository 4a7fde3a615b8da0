#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace geminor::app {

// The bar of an agreed quit that waits for a scan or a cleanup: what the
// quit waits for, and "Quit Now", which asks the quit once more so it stops
// waiting. Shown from the agreement until the application ends.
class QuitBar : public QWidget {
    Q_OBJECT
public:
    explicit QuitBar(QWidget* parent = nullptr);

    // The text follows whether a cleanup (else a scan) is what runs.
    void setCleaningUp(bool cleaningUp);

    // A bar that runs without an end, since the wait has no known length.
    QProgressBar* progressBar() const { return bar_; }
    QLabel* waitText() const { return waitText_; }
    QLabel* warning() const { return warning_; }
    QPushButton* quitNowButton() const { return quitNow_; }

signals:
    void quitNowRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QProgressBar* bar_ = nullptr;
    QLabel* waitText_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* quitNow_ = nullptr;
};

}  // namespace geminor::app
