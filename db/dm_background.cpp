// TfmDM: the queue of master work that nobody waits for. It shares the keep-alive's place on
// the connection: one of the two at a time, never while a workflow holds the connection.
#include "dm.h"

#include <QTimer>

namespace {

// How soon a job that found the connection busy looks again.
constexpr int kRetryMs = 1000;

}  // namespace

void TfmDM::PostBackgroundWork(std::function<void()> work) {
    if (!work || Destroying.load()) return;
    {
        const std::lock_guard<std::mutex> lock(FJobsLock);
        FJobs.push_back(std::move(work));
    }
    // The start is decided on the window's thread, where the keep-alive decides its own.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!Destroying.load() && !tmBackgroundWork->isActive()) tmBackgroundWork->start(0);
        },
        Qt::QueuedConnection);
}

int TfmDM::PendingBackgroundWork() const {
    const std::lock_guard<std::mutex> lock(FJobsLock);
    return int(FJobs.size()) + (BackgroundThread.joinable() ? 1 : 0);
}

bool TfmDM::MasterIsFree() const {
    return MasterLeases.load() == 0 && !FKeepAliveRunning.load() && !Connecting.load() &&
           MasterDB->Connected() && !MasterDBDefaultTrans->Active();
}

void TfmDM::StartBackgroundWork() {
    if (Destroying.load()) return;
    {
        const std::lock_guard<std::mutex> lock(FJobsLock);
        if (FJobs.empty()) return;
    }
    if (!MasterIsFree()) {
        // A connection not (yet) made is waited for too: the start-up connects after the
        // first jobs are posted, and a reconnect comes with the next statement.
        tmBackgroundWork->start(kRetryMs);
        return;
    }
    if (BackgroundThread.joinable()) BackgroundThread.join();
    FKeepAliveRunning = true;
    BackgroundThread = std::thread([this]() noexcept {
        for (;;) {
            std::function<void()> job;
            {
                const std::lock_guard<std::mutex> lock(FJobsLock);
                if (FJobs.empty() || Destroying.load()) break;
                job = std::move(FJobs.front());
                FJobs.pop_front();
            }
            try {
                job();
            } catch (...) {
            }
        }
        TMySQL56Connection::ThreadEnd();
        try {
            QMetaObject::invokeMethod(
                this, [this] { BackgroundWorkDone(); }, Qt::QueuedConnection);
        } catch (...) {
        }
        FKeepAliveRunning = false;
    });
}

void TfmDM::BackgroundWorkDone() {
    if (BackgroundThread.joinable()) BackgroundThread.join();
    if (Destroying.load()) return;
    const std::lock_guard<std::mutex> lock(FJobsLock);
    if (!FJobs.empty() && !tmBackgroundWork->isActive()) tmBackgroundWork->start(0);
}

void TfmDM::RunRemainingBackgroundWork() {
    // At the end of the program: what the launcher still had to report goes out on this
    // thread, each statement bounded by the connection's time-out; nothing without a
    // connection.
    std::deque<std::function<void()>> jobs;
    {
        const std::lock_guard<std::mutex> lock(FJobsLock);
        jobs.swap(FJobs);
    }
    if (!MasterDB->Connected() || MasterDBDefaultTrans->Active()) return;
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
        }
    }
}
