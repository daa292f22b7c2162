#include "msg_box.h"

#include "app_error.h"
#include "app_globals.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>

namespace MsgBox {

namespace {
THandler& TestHandler() {
    static THandler handler;
    return handler;
}

TImplementation& Implementation() {
    static TImplementation implementation;
    return implementation;
}

// A box belongs to the window's thread. A workflow step on a worker thread asks through the
// event loop and waits for the answer; the window's thread keeps its loop turning while a
// workflow runs, so the question is taken up at once.
template <class F>
auto OnWindowThread(F ask) -> decltype(ask()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return ask();
    decltype(ask()) answer{};
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                answer = ask();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
    return answer;
}

// Once the program is ending no box is shown, and none that the ending closed counts as
// answered: the caller stops instead of going on with an answer nobody gave.
void StopWhenEnding() {
    if (TerminationRequested()) throw EOperationCancelled();
}
}  // namespace

void SetTestHandler(THandler handler) {
    TestHandler() = std::move(handler);
}

void SetImplementation(TImplementation implementation) {
    Implementation() = std::move(implementation);
}

Answer Show(Kind kind, const QString& text, Buttons buttons, Answer defaultAnswer) {
    return OnWindowThread([&] {
        StopWhenEnding();
        Answer answer;
        if (TestHandler()) {
            QString unused;
            answer = TestHandler()(TShown{kind, text, buttons, false, defaultAnswer}, unused);
        } else if (Implementation().Show) {
            answer = Implementation().Show(kind, text, buttons, defaultAnswer);
        } else if (buttons == Buttons::YesNo) {
            answer = Answer::No;
        } else {
            answer = buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
        }
        StopWhenEnding();
        return answer;
    });
}

bool InputQuery(const QString& caption, const QString& prompt, QString& value) {
    return OnWindowThread([&] {
        StopWhenEnding();
        bool ok = false;
        if (TestHandler()) {
            ok = TestHandler()(TShown{Kind::Plain, prompt, Buttons::OkCancel, true}, value) ==
                 Answer::Ok;
        } else if (Implementation().InputQuery) {
            ok = Implementation().InputQuery(caption, prompt, value);
        }
        StopWhenEnding();
        return ok;
    });
}

}  // namespace MsgBox
