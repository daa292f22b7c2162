// Reachability: each record opens its own connection on a short-lived worker thread; the
// result reaches the main thread through Qt's queue.
#include "wh_db.h"

#include "app_error.h"
#include "win_utils.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <thread>

// ---- TWhDB -------------------------------------------------------------------------------

namespace {

// Runs on the main thread. The record may have been destroyed since its worker queued the
// notice, in which case its token no longer points at it. The worker queues the notice just
// before it signals: while the record still runs that same test, the notice waits for the
// signal, so the callback always finds the test ended.
void DeliverStatus(const std::shared_ptr<TWhDBToken>& token, unsigned test) {
    std::unique_lock<std::mutex> lent(TWhDBList::RecordsLock(), std::try_to_lock);
    if (!lent.owns_lock()) {
        // A worker has the list: the notice comes again a moment later.
        if (QCoreApplication* app = QCoreApplication::instance())
            QTimer::singleShot(10, app, [token, test] { DeliverStatus(token, test); });
        return;
    }
    TWhDB* record = token->Record;
    if (!record) return;
    if (token->Test == test) record->WaitTestDone();
    if (record->OnStatus) record->OnStatus(record);
}

}  // namespace

void TWhDB::StartTest() {
    if (IsTesting() || (Conn && Conn->Connected())) return;
    LastError.clear();
    TestDone->ResetEvent();
    const unsigned test = ++FToken->Test;
    TODBCConnection* conn = Conn.get();
    std::shared_ptr<TManualResetEvent> done = TestDone;
    QString* lastError = &LastError;
    std::shared_ptr<TWhDBToken> token = FToken;
    // Until the worker signals, the record waits for it (its destructor included), so the
    // connection, LastError and the application object are there for it. Signalling is its
    // last use of anything outside its own references: from then on the record may be
    // destroyed at any moment, and the event lives on in `done` until the worker ends.
    auto worker = [conn, done, lastError, token, test]() noexcept {
        QString error;
        try {
            conn->Open();
        } catch (...) {
            error = ErrorText(std::current_exception());
        }
        *lastError = error;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            try {
                QMetaObject::invokeMethod(
                    app, [token, test] { DeliverStatus(token, test); }, Qt::QueuedConnection);
            } catch (...) {
            }
        }
        done->SetEvent();
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::exception&) {
        // No worker: the test ends here, failed, and reports like any other.
        LastError = ErrorText(std::current_exception());
        TestDone->SetEvent();
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [token, test] { DeliverStatus(token, test); }, Qt::QueuedConnection);
    }
}

bool TWhDB::IsTesting() const {
    return !TestDone->WaitFor(0);
}

bool TWhDB::IsConnected() const {
    return !IsTesting() && Conn && Conn->Connected();
}

void TWhDB::WaitTestDone() const {
    while (!TestDone->WaitFor(50)) {
    }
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

void TWhDBList::WaitAllTests() const {
    for (const auto& item : FItems) item->WaitTestDone();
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
