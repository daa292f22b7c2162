#include "workflow.h"

#include "app_error.h"
#include "app_globals.h"
#include "busy_cursor.h"
#include "manual_reset_event.h"
#include "scope_exit.h"
#include "sqldb_ex.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <exception>
#include <thread>

namespace {

// How often a wait looks at its condition when nothing wakes it earlier.
constexpr int kPollMs = 10;
// How long the window's thread turns its loop between two looks at a worker that has not
// said it ended (it does say so; this only bounds a missed wake-up).
constexpr int kWorkerSliceMs = 100;

bool OnWindowThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

}  // namespace

TWorkflow::TWorkflow(TWorkflowHost& host) : Host(host), FContext(std::make_unique<QObject>()) {}

TWorkflow::~TWorkflow() = default;

void TWorkflow::Cancel() {
    FCancel = true;
}

bool TWorkflow::Cancelled() const {
    return FCancel.load() || TerminationRequested();
}

void TWorkflow::CheckPoint() const {
    if (Cancelled()) throw EOperationCancelled();
}

void TWorkflow::StopPoint() const {
    if (FCancel.load()) throw EOperationCancelled();
}

void TWorkflow::TurnEventLoop(int ms) {
    QEventLoop loop;
    QEventLoop* const outer = FLoop;
    FLoop = &loop;
    TScopeExit restore([this, outer] { FLoop = outer; });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (loop.exec() < 0) {
        // The application is ending: its loops no longer run. Events still move, and the
        // caller, which stops at its next safe point, does not spin meanwhile.
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

TLauncherLock::~TLauncherLock() {
    win_utils::ReleaseFileLock(FLock);
}

bool TLauncherLock::TryTake(std::uint32_t waitMs) {
    if (FLock == 0) FLock = win_utils::AcquireFileLock(FPath.toStdString(), waitMs);
    return FLock != 0;
}

bool TWorkflow::TakeLauncherLock(TLauncherLock& lock, std::int64_t waitMs,
                                 const QString& waitText) {
    if (lock.TryTake(0)) return true;
    // In pieces that a cancellation can end between.
    constexpr std::uint32_t kSliceMs = 200;
    Host.ShowBusyPrompt(waitText);
    TScopeExit hidePrompt([this] { Host.ShowBusyPrompt(QString()); });
    bool taken = false;
    Background([&] {
        QElapsedTimer clock;
        clock.start();
        while (!(taken = lock.TryTake(kSliceMs)) && clock.elapsed() < waitMs) StopPoint();
    });
    return taken;
}

void TWorkflow::Background(const std::function<void()>& work) {
    CheckPoint();
    {
        const std::lock_guard<std::mutex> lock(FProgressLock);
        FLastFormat.clear();
        FLastPercent = -1;
        FQueuedProgress.reset();
    }
    struct TRun {
        std::exception_ptr Error;
        TManualResetEvent Done;
    };
    auto run = std::make_shared<TRun>();
    QObject* const context = FContext.get();
    std::thread worker([this, run, context, &work]() noexcept {
        try {
            work();
        } catch (...) {
            run->Error = std::current_exception();
        }
        // The work may have used the master connection: the client library's state of this
        // thread goes with it, or unloading the library would wait for the thread.
        TMySQL56Connection::ThreadEnd();
        run->Done.SetEvent();
        try {
            QMetaObject::invokeMethod(
                context,
                [this] {
                    if (FLoop) FLoop->quit();
                },
                Qt::QueuedConnection);
        } catch (...) {
        }
    });
    while (!run->Done.Signalled()) {
        // The work learns of a cancellation, or of the ending program, at its next stop point.
        if (TerminationRequested()) FCancel = true;
        TurnEventLoop(kWorkerSliceMs);
    }
    worker.join();
    // What the worker reported before it ended reaches the window before the next step.
    QCoreApplication::sendPostedEvents(context, QEvent::MetaCall);
    if (run->Error) {
        // Work that failed or stopped half-way ends the percentage it was showing.
        bool showing = false;
        {
            const std::lock_guard<std::mutex> lock(FProgressLock);
            showing = FLastPercent >= 0 && FLastPercent < 100;
        }
        if (showing) Host.EndProgress();
        std::rethrow_exception(run->Error);
    }
}

TProgressEvent TWorkflow::Progress() {
    return [this](const QString& format, int percent) {
        StopPoint();
        const bool onWindowThread = OnWindowThread();
        std::shared_ptr<TQueuedProgress> queued;
        {
            const std::lock_guard<std::mutex> lock(FProgressLock);
            if (percent == FLastPercent && format == FLastFormat) return;
            FLastFormat = format;
            FLastPercent = percent;
            if (!onWindowThread) {
                // Each report repaints the window: a transfer reports faster than that, and
                // a queue of them would hold the window's thread until all were shown.
                if (FQueuedProgress && FQueuedProgress->Format == format && percent < 100) {
                    FQueuedProgress->Percent = percent;
                    return;
                }
                queued = std::make_shared<TQueuedProgress>(TQueuedProgress{format, percent});
                FQueuedProgress = percent < 100 ? queued : nullptr;
            }
        }
        if (onWindowThread) {
            Host.ShowProgress(format, percent);
            return;
        }
        QMetaObject::invokeMethod(
            FContext.get(),
            [this, queued] {
                TQueuedProgress shown;
                {
                    const std::lock_guard<std::mutex> lock(FProgressLock);
                    if (FQueuedProgress == queued) FQueuedProgress.reset();
                    shown = *queued;
                }
                Host.ShowProgress(shown.Format, shown.Percent);
            },
            Qt::QueuedConnection);
    };
}

bool TWorkflow::WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs) {
    CheckPoint();
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs) break;
        TurnEventLoop(pollMs);
        CheckPoint();
    }
    return done();
}

void TWorkflow::WaitForTest(const TWhDB& record) {
    // Bounded by the test's own limit, at which the record gives it up (through the event
    // loop this turns); a cancellation ends the wait at once.
    WaitUntil([&record] { return !record.IsTesting(); });
}

void TWorkflow::MasterWork(const QString& waitText, const std::function<void()>& work) {
    // Long enough that a master that answers shows no flicker.
    constexpr int kPromptDelayMs = 300;
    bool shown = false;
    QTimer prompt;
    prompt.setSingleShot(true);
    QObject::connect(&prompt, &QTimer::timeout, [this, &shown, &waitText] {
        shown = true;
        Host.ShowBusyPrompt(waitText);
    });
    prompt.start(kPromptDelayMs);
    TScopeExit hide([this, &prompt, &shown] {
        prompt.stop();
        if (shown) Host.ShowBusyPrompt(QString());
    });
    Background(work);
}

TMasterRead::TMasterRead(TWorkflowHost& host, QString waitText)
    : TWorkflow(host), FWaitText(std::move(waitText)) {}

void TMasterRead::Run(const std::function<void()>& read) {
    MasterWork(FWaitText, read);
}

void TWorkflow::WithListInBackground(const std::function<void()>& work) {
    Background([&work] {
        const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
        work();
    });
}

void TWorkflow::CheckNetwork(TWhDBList& list, const std::function<bool()>& stopTest) {
    Host.ShowProgressText(QStringLiteral("正在检测网络"));
    TBusyCursor cursor;
    TScopeExit restore([this] {
        Host.ShowBusyPrompt(QString());
        Host.ShowProgressText(QString());
    });
    Host.ShowBusyPrompt(QStringLiteral("正在检测网络..."));
    // Closing the connections and the pause after starting the tests happen off the window.
    WithListInBackground([&list] { list.RetestAll(); });
    WaitUntil([&] { return list.AllTestsDone() || (stopTest && stopTest()); });
}
