// A TCP relay on 127.0.0.1 that forwards every connection to a target port on 127.0.0.1
// and holds each piece of data back for a fixed time in each direction: a wide-area link's
// latency on loopback. Used by tests (a slow connect) and the WAN benchmark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TTcpRelay {
public:
    // delayMs is added in each direction, so a round trip takes 2 * delayMs longer.
    TTcpRelay(int targetPort, int delayMs);
    ~TTcpRelay();
    TTcpRelay(const TTcpRelay&) = delete;
    TTcpRelay& operator=(const TTcpRelay&) = delete;

    // The port clients connect to (0 when the relay could not listen).
    int Port() const { return FPort; }

private:
    struct TPipe;
    void AcceptLoop();

    int FTarget;
    int FDelayMs;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FAcceptor;
    std::mutex FLock;
    std::vector<std::unique_ptr<TPipe>> FPipes;
};
