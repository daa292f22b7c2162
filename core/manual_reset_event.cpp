#include "manual_reset_event.h"

#include <chrono>

void TManualResetEvent::SetEvent() {
    // Notified under the lock: a waiter that sees the flag cannot return (and let its owner
    // free the event) before the notification is through.
    std::lock_guard<std::mutex> lock(FMutex);
    FSignalled = true;
    FCond.notify_all();
}

void TManualResetEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignalled = false;
}

bool TManualResetEvent::WaitFor(int timeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (timeoutMs < 0) {
        FCond.wait(lock, [this] { return FSignalled; });
        return true;
    }
    return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return FSignalled; });
}

bool TManualResetEvent::Signalled() {
    return WaitFor(0);
}
