#include "tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace {
using Clock = std::chrono::steady_clock;

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Whether a chunk from a MySQL client starts with a COM_QUERY packet of "COMMIT".
// Where a COMMIT (a text query) starts among the whole client packets a read brought, or
// npos. A read may carry more than one packet: a prepared statement's close, which has no
// reply, goes out just before the next query.
std::size_t CommitOffset(const std::string& bytes) {
    static const char kCommit[] = "commit";
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto byte = [&bytes](std::size_t i) { return std::size_t(std::uint8_t(bytes[i])); };
        const std::size_t length = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
        if (at + 4 + length > bytes.size()) break;
        if (length >= sizeof kCommit && bytes[at + 4] == '\x03') {
            bool commit = true;
            for (std::size_t i = 0; i < sizeof kCommit - 1; ++i) {
                if (std::tolower(static_cast<unsigned char>(bytes[at + 5 + i])) != kCommit[i])
                    commit = false;
            }
            if (commit) return at;
        }
        at += 4 + length;
    }
    return std::string::npos;
}
}  // namespace

// What the two directions of one connection share: both sockets, and whether the server's
// next reply is to be lost.
struct TTcpRelay::TLink {
    int Client;
    int Server;
    std::atomic<bool> LoseReply{false};
    // Who sent last: a client's send after its server's is the start of a round trip.
    std::atomic<bool> ClientSpokeLast{false};
    void Cut() const {
        shutdown(Client, SHUT_RDWR);
        shutdown(Server, SHUT_RDWR);
    }
};

// One direction of one connection: a reader that stamps what arrives and a writer that
// passes it on when its time has come.
struct TTcpRelay::TPipe {
    struct TChunk {
        Clock::time_point due;
        std::string bytes;  // empty: the source has closed
    };

    int From;
    int To;
    std::chrono::milliseconds Delay;
    std::mutex Lock;
    std::condition_variable Ready;
    std::deque<TChunk> Queue;
    bool Stop = false;
    std::thread Reader;
    std::thread Writer;

    // Set on the client's direction: the relay's one-shot cut at a COMMIT.
    std::atomic<TCut>* Cut = nullptr;
    std::atomic<int>* CutSkip = nullptr;
    const std::atomic<bool>* Held = nullptr;
    std::shared_ptr<TLink> Link;
    // Set on the client's direction: the relay's count of round trips.
    std::atomic<long>* RoundTrips = nullptr;

    TPipe(int from, int to, int delayMs, std::shared_ptr<TLink> link, std::atomic<TCut>* cut,
          std::atomic<int>* cutSkip, const std::atomic<bool>* held, std::atomic<long>* roundTrips)
        : From(from),
          To(to),
          Delay(delayMs),
          Cut(cut),
          CutSkip(cutSkip),
          Held(held),
          Link(std::move(link)),
          RoundTrips(roundTrips) {
        Reader = std::thread([this] { Read(); });
        Writer = std::thread([this] { Write(); });
    }

    ~TPipe() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stop = true;
        }
        Ready.notify_all();
        shutdown(From, SHUT_RDWR);
        shutdown(To, SHUT_RDWR);
        Reader.join();
        Writer.join();
    }

    void Read() {
        std::string buffer(256 * 1024, '\0');
        for (;;) {
            const ssize_t n = recv(From, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                const bool fromClient = RoundTrips != nullptr;
                if (Link->ClientSpokeLast.exchange(fromClient) != fromClient && fromClient)
                    ++*RoundTrips;
            }
            TChunk chunk{Clock::now() + Delay,
                         n > 0 ? buffer.substr(0, std::size_t(n)) : std::string()};
            {
                std::lock_guard<std::mutex> guard(Lock);
                Queue.push_back(std::move(chunk));
            }
            Ready.notify_all();
            if (n <= 0) return;
        }
    }

    void Write() {
        for (;;) {
            TChunk chunk;
            {
                std::unique_lock<std::mutex> guard(Lock);
                Ready.wait(guard, [this] { return Stop || !Queue.empty(); });
                if (Stop) return;
                chunk = std::move(Queue.front());
                Queue.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            while (Held->load()) {
                {
                    std::lock_guard<std::mutex> guard(Lock);
                    if (Stop) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // What happens once the bytes before a COMMIT that is to be cut have gone.
            TCut cutAfter = TCut::None;
            const std::size_t commit =
                Cut && !chunk.bytes.empty() ? CommitOffset(chunk.bytes) : std::string::npos;
            if (commit != std::string::npos && Cut->load() != TCut::None && CutSkip &&
                CutSkip->load() > 0) {
                CutSkip->fetch_sub(1);
            } else if (commit != std::string::npos) {
                const TCut how = Cut->exchange(TCut::None);
                if (how == TCut::Before || how == TCut::SwallowedKeepingTheServerSide) {
                    chunk.bytes.resize(commit);
                    cutAfter = how;
                }
                if (how == TCut::AfterTheServerAnswers) Link->LoseReply = true;
            }
            if (!Cut && Link->LoseReply && !chunk.bytes.empty()) {
                Link->Cut();
                return;
            }
            if (chunk.bytes.empty() && cutAfter == TCut::None) {
                shutdown(To, SHUT_WR);
                return;
            }
            std::size_t done = 0;
            while (done < chunk.bytes.size()) {
                const ssize_t n =
                    send(To, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    shutdown(From, SHUT_RD);
                    return;
                }
                done += std::size_t(n);
            }
            if (cutAfter == TCut::Before) {
                Link->Cut();
                return;
            }
            if (cutAfter == TCut::SwallowedKeepingTheServerSide) {
                // The client learns its link is gone; the server waits on an open session
                // inside its transaction until someone ends it.
                shutdown(Link->Client, SHUT_RDWR);
                return;
            }
        }
    }
};

TTcpRelay::TTcpRelay(int targetPort, int delayMs) : FTarget(targetPort), FDelayMs(delayMs) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(FListen, 16) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (FListen >= 0) close(FListen);
        FListen = -1;
        return;
    }
    FPort = ntohs(addr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TTcpRelay::~TTcpRelay() {
    FStop = true;
    if (FAcceptor.joinable()) FAcceptor.join();
    std::vector<std::unique_ptr<TPipe>> pipes;
    {
        std::lock_guard<std::mutex> guard(FLock);
        pipes.swap(FPipes);
    }
    std::vector<int> fds;
    for (auto& p : pipes) fds.push_back(p->From);
    pipes.clear();
    for (int fd : fds) close(fd);
    if (FListen >= 0) close(FListen);
}

void TTcpRelay::AcceptLoop() {
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(FTarget));
        if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (server >= 0) close(server);
            close(client);
            continue;
        }
        NoDelay(client);
        NoDelay(server);
        std::lock_guard<std::mutex> guard(FLock);
        auto link = std::make_shared<TLink>();
        link->Client = client;
        link->Server = server;
        FPipes.push_back(std::make_unique<TPipe>(client, server, FDelayMs, link, &FCut, &FCutSkip,
                                                 &FHeld, &FRoundTrips));
        FPipes.push_back(std::make_unique<TPipe>(server, client, FDelayMs, link, nullptr, nullptr,
                                                 &FHeld, nullptr));
    }
}
