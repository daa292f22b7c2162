// A manual-reset event: stays signalled until it is reset, releases every waiter.
#pragma once

#include <condition_variable>
#include <mutex>

class TManualResetEvent {
public:
    explicit TManualResetEvent(bool initiallySignalled = false) : FSignalled(initiallySignalled) {}
    TManualResetEvent(const TManualResetEvent&) = delete;
    TManualResetEvent& operator=(const TManualResetEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // True when the event is (or becomes) signalled within timeoutMs; a negative time-out
    // waits without limit, 0 only looks.
    bool WaitFor(int timeoutMs);
    bool Signalled();

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignalled;
};
