#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>

namespace geminor::app {

// Runs the model's main executor on the Qt event loop of the thread that
// makes it: a wake from any thread queues one pump, and a precise timer fires
// for the earliest delayed item. Lives as long as the event loop.
class MainExecutorBinding : public QObject {
    Q_OBJECT
public:
    explicit MainExecutorBinding(QObject* parent = nullptr);
    ~MainExecutorBinding() override;

private:
    void pump();
    void scheduleTimer();

    QTimer timer_;
    std::atomic<bool> pumpQueued_{false};
};

}  // namespace geminor::app
