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

    // A MySQL client's next COMMIT (a text query) is the last thing its connection carries,
    // once: Before, the COMMIT never reaches the server; AfterTheServerAnswers, the server
    // gets it and answers, and its reply is lost. Then both ends are closed.
    // SwallowedKeepingTheServerSide: the COMMIT never reaches the server, the client's end
    // is closed and the server's stays open (its session, its transaction and its row locks
    // stay) until the relay goes.
    enum class TCut { None, Before, AfterTheServerAnswers, SwallowedKeepingTheServerSide };
    // skip: that many COMMITs pass first (a claim's before the final one).
    void CutAtNextCommit(TCut how, int skip = 0) {
        FCutSkip = skip;
        FCut = how;
    }

    // While held, nothing passes in either direction and the connections stay open: a server
    // that has stopped answering. What arrived meanwhile passes once it is let go.
    void Hold(bool held) { FHeld = held; }

    // The round trips the clients have begun: each time a client sends after its server has
    // answered (or first), over all connections so far.
    long RoundTrips() const { return FRoundTrips.load(); }

private:
    struct TPipe;
    struct TLink;
    void AcceptLoop();

    int FTarget;
    int FDelayMs;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<TCut> FCut{TCut::None};
    std::atomic<int> FCutSkip{0};
    std::atomic<bool> FHeld{false};
    std::atomic<long> FRoundTrips{0};
    std::thread FAcceptor;
    std::mutex FLock;
    std::vector<std::unique_ptr<TPipe>> FPipes;
};
