#include "busy_cursor.h"

#include <QCoreApplication>
#include <QThread>

namespace {
TBusyCursorHook& Hook() {
    static TBusyCursorHook hook;
    return hook;
}

// The cursor belongs to the window's thread. Work on a worker thread (a transfer that a
// workflow runs off the window) leaves it to the workflow, which shows it on its own thread.
bool OnWindowThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}
}  // namespace

void SetBusyCursorHook(TBusyCursorHook hook) {
    Hook() = std::move(hook);
}

TBusyCursor::TBusyCursor() : FHook(OnWindowThread() ? Hook() : TBusyCursorHook()) {
    if (FHook) FHook(true);
}

TBusyCursor::~TBusyCursor() {
    if (FHook) FHook(false);
}
