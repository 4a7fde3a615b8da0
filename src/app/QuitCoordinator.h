#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "app/Presenters.h"

class QSocketNotifier;

namespace geminor {
class CleanupFileGate;
class GeminorModel;
class ProcessedFilesDatabase;
}  // namespace geminor

namespace geminor::app {

// The one way the application quits, whatever asks (the Quit command, the
// tray, SIGTERM or SIGINT, the session's end): a running scan or cleanup
// asks the user first; an agreed quit waits for the work to stop; every
// quit ends, off the main thread, with the cleanup's file in hand finished
// (a further request, such as the quit bar's "Quit Now", no longer waits for
// the rest of the run) and the database's queue drained, then the event loop
// exits with 0. Main thread only.
class QuitCoordinator : public QObject {
    Q_OBJECT
public:
    enum class State { running, asking, waiting, flushing };

    struct Services {
        std::shared_ptr<AlertPresenter> alerts;
        // The live model, when one exists.
        std::function<std::shared_ptr<GeminorModel>()> model;
        // The database whose queue is drained; the shared one when none.
        ProcessedFilesDatabase* database = nullptr;
        // What ends the program once the database is flushed.
        std::function<void()> exit;
        double pollInterval = 0.25;
        // The cleanup's file in hand is finished before the program ends,
        // waited for at most this long; the shared gate when none.
        CleanupFileGate* cleanupGate = nullptr;
        double cleanupFileWait = 10.0;
    };

    explicit QuitCoordinator(Services services, QObject* parent = nullptr);
    ~QuitCoordinator() override;

    void requestQuit();
    State state() const { return state_; }

    // SIGTERM and SIGINT request a quit through a pipe the event loop reads.
    // One coordinator a process.
    void handleTerminationSignals();

    static Alert questionFor(int interruption);

signals:
    void stateChanged(State state);

private:
    void setState(State state);
    void startWaiting(const std::shared_ptr<GeminorModel>& model);
    void checkWait();
    void flush();
    static bool workRunning(const GeminorModel& model);

    Services services_;
    State state_ = State::running;
    QTimer waitTimer_;
    std::shared_ptr<GeminorModel> waitingModel_;
    QSocketNotifier* signalNotifier_ = nullptr;
    int signalPipe_[2] = {-1, -1};
};

}  // namespace geminor::app
