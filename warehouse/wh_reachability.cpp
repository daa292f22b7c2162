// Reachability: each record opens its own connection on a short-lived worker thread; the
// result reaches the main thread through Qt's queue.
#include "wh_db.h"

#include "app_error.h"
#include "win_utils.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

// One test, shared by its record and its worker. Whichever of the two takes Lock first
// decides how the test ends: the worker by reporting its result into the record, or the
// record by giving the test up, after which the worker touches nothing of the record and
// finds the connection it was given in Orphan, its own to close and free.
struct TWhTestRun {
    std::mutex Lock;
    bool Ended = false;
    bool GivenUp = false;
    std::chrono::steady_clock::time_point Deadline;
    std::unique_ptr<TODBCConnection> Orphan;
};

// ---- TWhDB -------------------------------------------------------------------------------

namespace {

void QueueStatus(const std::shared_ptr<TWhDBToken>& token, unsigned test);

// Runs on the main thread. The record may have been destroyed since its worker queued the
// notice, in which case its token no longer points at it; a newer test may have started on
// it, whose worker writes LastError meanwhile: the old notice is dropped, the newer test
// reports for itself. The worker queues the notice just before it signals: while the record
// still runs that same test, the notice waits for the signal, so the callback always finds
// the test ended.
void DeliverStatus(const std::shared_ptr<TWhDBToken>& token, unsigned test) {
    std::unique_lock<std::mutex> lent(TWhDBList::RecordsLock(), std::try_to_lock);
    if (!lent.owns_lock()) {
        // A worker has the list: the notice comes again a moment later.
        if (QCoreApplication* app = QCoreApplication::instance())
            QTimer::singleShot(10, app, [token, test] { DeliverStatus(token, test); });
        return;
    }
    TWhDB* record = token->Record;
    if (!record || token->Test != test) return;
    record->WaitTestDone();
    if (record->OnStatus) record->OnStatus(record);
}

void QueueStatus(const std::shared_ptr<TWhDBToken>& token, unsigned test) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [token, test] { DeliverStatus(token, test); }, Qt::QueuedConnection);
}

// Runs on the main thread when a test's limit has passed: gives the test up unless it has
// ended, or a newer one runs, or its record is gone.
void EnforceLimit(const std::shared_ptr<TWhDBToken>& token, unsigned test) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::unique_lock<std::mutex> lent(TWhDBList::RecordsLock(), std::try_to_lock);
    if (!lent.owns_lock()) {
        // A worker has the list, and gives up what it waits for itself: a look again later.
        QTimer::singleShot(10, app, [token, test] { EnforceLimit(token, test); });
        return;
    }
    TWhDB* record = token->Record;
    if (!record || token->Test != test) return;
    const int left = record->EnforceTestLimit();
    if (left > 0)
        QTimer::singleShot(left, Qt::PreciseTimer, app,
                           [token, test] { EnforceLimit(token, test); });
}

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

void TWhDB::StartTest() {
    if (IsTesting() || (Conn && Conn->Connected())) return;
    LastError.clear();
    TestDone->ResetEvent();
    const unsigned test = ++FToken->Test;
    auto run = std::make_shared<TWhTestRun>();
    run->Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TestLimitSeconds);
    FRun = run;
    TODBCConnection* conn = Conn.get();
    std::shared_ptr<TManualResetEvent> done = TestDone;
    QString* lastError = &LastError;
    int* lastCode = &LastErrorCode;
    LastErrorCode = 0;
    // A rotation that recorded a new password may have given it to the server already: a
    // login that the server refuses tries that one too.
    const QString pending = PendingPassword;
    std::shared_ptr<TWhDBToken> token = FToken;
    // The record does not give the test up, nor is it destroyed, without taking the run's
    // lock first (the destructor gives the test up): while the worker holds the lock and
    // finds the test not given up, the record, its LastError, its connection and the
    // application object are there for it. Otherwise the connection is in run->Orphan,
    // which the worker keeps alive until it is done with it.
    auto worker = [conn, run, done, lastError, lastCode, pending, token, test]() noexcept {
        QString error;
        int code = 0;
        const auto open = [&] {
            error.clear();
            code = 0;
            try {
                conn->Open();
            } catch (const EDatabaseError& e) {
                code = e.ErrorCode();
                error = ErrorText(std::current_exception());
            } catch (...) {
                error = ErrorText(std::current_exception());
            }
        };
        open();
        if (code == kLoginRefused && !pending.isEmpty() && pending != conn->Password) {
            conn->Password = pending;
            open();
        }
        std::unique_ptr<TODBCConnection> orphan;
        {
            const std::lock_guard<std::mutex> guard(run->Lock);
            if (!run->GivenUp) {
                run->Ended = true;
                *lastError = error;
                *lastCode = code;
                try {
                    QueueStatus(token, test);
                } catch (...) {
                }
                done->SetEvent();
                return;
            }
            orphan = std::move(run->Orphan);
        }
        // Too late: the record has gone on without this connection, which goes here.
        orphan.reset();
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::exception&) {
        // No worker: the test ends here, failed, and reports like any other.
        run->Ended = true;
        LastError = ErrorText(std::current_exception());
        TestDone->SetEvent();
        QueueStatus(token, test);
        return;
    }
    // The limit is kept on the main thread, whose event loop turns while the window waits.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const auto deadline = run->Deadline;
        QMetaObject::invokeMethod(
            app,
            [token, test, deadline] {
                QTimer::singleShot(MsUntil(deadline), Qt::PreciseTimer,
                                   QCoreApplication::instance(),
                                   [token, test] { EnforceLimit(token, test); });
            },
            Qt::QueuedConnection);
    }
}

bool TWhDB::IsTesting() const {
    return !TestDone->WaitFor(0);
}

bool TWhDB::IsConnected() const {
    return !IsTesting() && Conn && Conn->Connected();
}

void TWhDB::WaitTestDone() {
    if (!FRun) return;
    // The deadline is the run's own: a record that is not testing returns at once.
    if (!TestDone->WaitFor(MsUntil(FRun->Deadline))) GiveUpTest();
}

bool TWhDB::WaitTestDoneFor(int timeoutMs) const {
    return TestDone->WaitFor(std::max(0, timeoutMs));
}

bool TWhDB::LeaveTestToWorker() {
    if (!FRun) return false;
    const std::lock_guard<std::mutex> guard(FRun->Lock);
    if (FRun->Ended) return false;
    FRun->Ended = true;
    FRun->GivenUp = true;
    // The worker may be inside this connection's driver call: it is the worker's now.
    FRun->Orphan = std::move(Conn);
    return true;
}

bool TWhDB::GiveUpTest() {
    if (!LeaveTestToWorker()) return false;
    ConfigureConnection();
    LastError = QStringLiteral("服务器 %1 在 %2 秒内没有应答")
                    .arg(ServerColonPort(), QString::number(TestLimitSeconds));
    TestDone->SetEvent();
    QueueStatus(FToken, FToken->Test);
    return true;
}

int TWhDB::EnforceTestLimit() {
    if (!FRun || !IsTesting()) return 0;
    const int left = MsUntil(FRun->Deadline);
    if (left > 0) return left;
    GiveUpTest();
    return 0;
}

QString TWhDB::StatusText() const {
    return QString::fromUtf8(InLan ? "局域网服务器" : "广域网服务器") + QStringLiteral(", ") +
           QString::fromUtf8(IsConnected() ? "可连接" : "无法连接");
}

// ---- TWhDBList ---------------------------------------------------------------------------

std::mutex& TWhDBList::RecordsLock() {
    static std::mutex lock;
    return lock;
}

void TWhDBList::RetestAll() {
    for (const auto& item : FItems) {
        if (item->IsTesting()) continue;
        item->CloseConnection();
        item->StartTest();
    }
    win_utils::SleepMs(50);
}

bool TWhDBList::AllTestsDone() const {
    for (const auto& item : FItems) {
        if (item->IsTesting()) return false;
    }
    return true;
}

void TWhDBList::WaitAllTests() {
    for (const auto& item : FItems) item->WaitTestDone();
}

bool TWhDBList::WaitAllTests(int timeoutMs) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (const auto& item : FItems) {
        if (!item->WaitTestDoneFor(MsUntil(deadline))) return false;
    }
    return true;
}

bool TWhDBList::AllConnected() const {
    for (const auto& item : FItems) {
        if (item->IsTesting() || !item->IsConnected()) return false;
    }
    return true;
}

bool TWhDBList::AnyInLan() const {
    for (const auto& item : FItems) {
        if (item->InLan) return true;
    }
    return false;
}
