/*
 * Drives a quit through its states up to the flush that ends the program. A request goes straight
 * to the flush when nothing is running, asks the user when the model reports an interruption, or
 * polls on a timer until other work ends. The flush hands the blocking waits to a detached thread,
 * which then posts the exit call back to the main thread. Termination signals join the same route
 * through a pipe, because a signal handler may not call into Qt.
 */
#include "app/QuitCoordinator.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "cleanup/CleanupFileGate.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor::app {

namespace {

// A signal handler gets no context pointer, so its descriptor lives in a global; -1 means there is
// no pipe to write to.
int signalWriteEnd = -1;

// Runs in signal context, where few calls are allowed: it writes one byte and leaves the quit
// itself to the event loop.
extern "C" void onTerminationSignal(int)
{
    // The write may change errno under the code the signal interrupted, so the old value is put
    // back.
    const int saved = errno;
    const char byte = 1;
    if (signalWriteEnd >= 0)
        [[maybe_unused]] auto written = ::write(signalWriteEnd, &byte, 1);
    errno = saved;
}

}  // namespace

QuitCoordinator::QuitCoordinator(Services services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    // Seconds become whole milliseconds: the default 0.25 gives 250.
    waitTimer_.setInterval(static_cast<int>(services_.pollInterval * 1000));
    connect(&waitTimer_, &QTimer::timeout, this, &QuitCoordinator::checkWait);
    if (!services_.exit)
        services_.exit = [] { QCoreApplication::exit(0); };
}

QuitCoordinator::~QuitCoordinator()
{
    // Handlers go before descriptors: a signal after the close would write to a number that may by
    // then belong to another file.
    if (signalPipe_[0] >= 0) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        signalWriteEnd = -1;
        ::close(signalPipe_[0]);
        ::close(signalPipe_[1]);
    }
}

// Any value other than the scan kind gets the cleanup wording. Both variants put the agreeing
// button first, and requestQuit relies on that when it reads index 0 as consent.
Alert QuitCoordinator::questionFor(int interruption)
{
    Alert alert;
    if (interruption == static_cast<int>(GeminorModel::QuitInterruption::scan)) {
        alert.title = QStringLiteral("A scan is running");
        alert.message = QStringLiteral("Stop and Quit stops the scan and saves the files hashed so far, then quits. "
                                       "The rest are hashed the next time you scan.");
        alert.buttons = {{QStringLiteral("Stop and Quit"), Alert::Role::accept},
                         {QStringLiteral("Cancel"), Alert::Role::reject}};
    } else {
        alert.title = QStringLiteral("A cleanup is running");
        alert.message = QStringLiteral("Geminor finishes the file it's working on and saves the cleanup report, then "
                                       "quits. The remaining files aren't cleaned.");
        alert.buttons = {{QStringLiteral("Finish Current File and Quit"), Alert::Role::accept},
                         {QStringLiteral("Cancel"), Alert::Role::reject}};
    }
    alert.defaultButton = 0;
    return alert;
}

void QuitCoordinator::setState(State state)
{
    // Stored before the signal, so a slot that reads state() sees the new value.
    state_ = state;
    emit stateChanged(state);
}

// Work the user is not asked about still finishes before the database is
// flushed: a promotion, a database update, a reset.
bool QuitCoordinator::workRunning(const GeminorModel& model)
{
    return model.isScanning.value() || model.isCleaningUp.value() || model.cleanupReportsSaving > 0 ||
           model.isPromoting.value() || model.isUpdatingDatabase.value() || !model.resetCompletions.empty();
}

void QuitCoordinator::requestQuit()
{
    // A repeated request must not open a second question or start a second flush.
    if (state_ == State::flushing || state_ == State::asking)
        return;
    auto model = services_.model ? services_.model() : nullptr;
    // A further request while waiting does not wait any longer.
    if (!model || model->isQuitting.value() || state_ == State::waiting) {
        flush();
        return;
    }
    const auto interruption = model->quitInterruption();
    if (!interruption) {
        if (workRunning(*model))
            startWaiting(model);
        else
            flush();
        return;
    }
    setState(State::asking);
    // Held weakly, so that an open question does not keep the model alive.
    std::weak_ptr<GeminorModel> weakModel = model;
    const auto kind = *interruption;
    services_.alerts->present(questionFor(static_cast<int>(kind)), [this, weakModel, kind](int button) {
        if (state_ != State::asking)
            return;
        auto asked = weakModel.lock();
        // Cancel goes back to running. If the model has gone meanwhile, there is nothing left to
        // stop and the quit goes ahead whichever button was pressed.
        if (button != 0 || !asked) {
            setState(State::running);
            if (!asked)
                flush();
            return;
        }
        LogManager::info(std::string("Quit during a ") + (kind == GeminorModel::QuitInterruption::scan ? "scan" : "cleanup") +
                         ": waiting for it to stop and save");
        startWaiting(asked);
    });
}

void QuitCoordinator::startWaiting(const std::shared_ptr<GeminorModel>& model)
{
    model->prepareForQuit();
    // Sharing ownership keeps the polled flags alive until flush() lets go of the model.
    waitingModel_ = model;
    setState(State::waiting);
    waitTimer_.start();
}

void QuitCoordinator::checkWait()
{
    if (waitingModel_ && workRunning(*waitingModel_))
        return;
    waitTimer_.stop();
    flush();
}

void QuitCoordinator::flush()
{
    if (state_ == State::flushing)
        return;
    waitTimer_.stop();
    waitingModel_.reset();
    setState(State::flushing);
    // What the thread needs is copied out here, so it never touches the coordinator, which may be
    // destroyed first. The database and the gate are plain pointers and must outlive the thread.
    auto* database = services_.database ? services_.database : &ProcessedFilesDatabase::shared();
    auto* gate = services_.cleanupGate ? services_.cleanupGate : &CleanupFileGate::shared();
    const double fileWait = services_.cleanupFileWait;
    auto exit = services_.exit;
    std::thread([database, gate, fileWait, exit] {
        // The file's own database edits are queued before the flush below.
        if (!gate->closeAndWait(fileWait))
            LogManager::warning("Quitting while the cleanup is still on a file: it did not finish within " +
                                std::to_string(static_cast<int>(fileWait)) + " s");
        // The empty block is a barrier: sync returns once the work queued ahead of it has run.
        database->databaseQueue().sync([] {});
        LogManager::info("DB writes flushed, proceeding with quit");
        QMetaObject::invokeMethod(
            qApp, [exit] { exit(); }, Qt::QueuedConnection);
    }).detach();
}

void QuitCoordinator::handleTerminationSignals()
{
    // A second call changes nothing, and if the pipe cannot be made the signals keep their
    // previous handling.
    if (signalPipe_[0] >= 0 || ::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Set before the handlers are installed, or an early signal would find -1 and be lost.
    signalWriteEnd = signalPipe_[1];
    signalNotifier_ = new QSocketNotifier(signalPipe_[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // The read end does not block, so the loop ends when the pipe is empty. Several signals
        // waiting there become one request.
        while (::read(signalPipe_[0], buffer, sizeof buffer) > 0) {
        }
        requestQuit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace geminor::app
