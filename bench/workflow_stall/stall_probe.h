// Where the window thread was during its stalls (bench_workflow_stall --why): a thread of its
// own watches the time since the window thread's last tick, and while that is longer than a
// few milliseconds it samples the window thread every 2 ms: its stack (a signal that the
// thread answers with backtrace(), which also interrupts a blocking call and shows where it
// waited) and its scheduler figures (/proc/self/task/<tid>/schedstat: time on a processor and
// time waiting for one). A stall then reads as time on a processor (work of its own), time
// runnable but not running (the machine's other work), or time asleep (a wait).
#pragma once

#include "stall_meter.h"

#include <QString>
#include <QStringList>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class TStallProbe {
public:
    struct TSample {
        double AtMs = 0;    // when the stack was taken
        double RunMs = 0;   // the thread's time on a processor so far
        double WaitMs = 0;  // its time runnable but not running so far
        std::vector<void*> Frames;
    };

    // Call on the window thread.
    TStallProbe() : FThread(pthread_self()), FTid(pid_t(syscall(SYS_gettid))) {
        void* warm[4];
        backtrace(warm, 4);  // loads what backtrace() needs before any signal comes
        struct sigaction action {};
        action.sa_handler = &TStallProbe::OnSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(Signal(), &action, nullptr);
        FLastTick.store(MonotonicMs());
        FWatcher = std::thread([this] { Watch(); });
    }
    ~TStallProbe() {
        FStop = true;
        FWatcher.join();
    }
    TStallProbe(const TStallProbe&) = delete;
    TStallProbe& operator=(const TStallProbe&) = delete;

    // The window thread turned its loop (the meter's tick).
    void Turned(double now) { FLastTick.store(now); }

    // The samples taken from `fromMs` to `toMs` (monotonic), and the scheduler figures over it.
    std::vector<TSample> Within(double fromMs, double toMs) const {
        const std::lock_guard<std::mutex> lock(FLock);
        std::vector<TSample> out;
        for (const TSample& s : FSamples)
            if (s.AtMs >= fromMs && s.AtMs <= toMs) out.push_back(s);
        return out;
    }
    // The thread's processor and run-queue time at about that moment (the figures are read
    // every 2 ms while the probe runs; before the first reading, the first one).
    void SchedAt(double atMs, double& runMs, double& waitMs) const {
        const std::lock_guard<std::mutex> lock(FLock);
        runMs = waitMs = 0;
        for (const TSched& s : FSched) {
            if (s.AtMs > atMs && runMs > 0) break;
            runMs = s.RunMs;
            waitMs = s.WaitMs;
        }
    }

    // A frame as "function+offset" (demangled) or "module+offset".
    static QString Name(void* frame) {
        char** names = backtrace_symbols(&frame, 1);
        QString text = names ? QString::fromLocal8Bit(names[0]) : QStringLiteral("?");
        std::free(names);
        // "module(mangled+0x12) [0x...]"
        const qsizetype open = text.indexOf(QLatin1Char('('));
        const qsizetype plus = text.indexOf(QLatin1Char('+'), open);
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLatin1();
            int status = 0;
            char* plain = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
            if (status == 0 && plain) {
                QString name = QString::fromLatin1(plain);
                std::free(plain);
                // Without the parameter lists: the names alone.
                return Shorten(name);
            }
            return QString::fromLatin1(mangled);
        }
        const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
        return slash >= 0 ? text.mid(slash + 1) : text;
    }

private:
    struct TSched {
        double AtMs = 0, RunMs = 0, WaitMs = 0;
    };

    static int Signal() { return SIGRTMIN + 3; }

    static inline void* g_frames[64];
    static inline std::atomic<int> g_depth{-1};

    static void OnSignal(int) {
        const int saved = errno;
        g_depth.store(backtrace(g_frames, 64));
        errno = saved;
    }

    static QString Shorten(QString name) {
        // Drops every parameter list and template argument list, innermost first.
        for (QChar open : {QLatin1Char('('), QLatin1Char('<')}) {
            const QChar close = open == QLatin1Char('(') ? QLatin1Char(')') : QLatin1Char('>');
            for (;;) {
                const qsizetype start = name.lastIndexOf(open);
                if (start < 0) break;
                const qsizetype end = name.indexOf(close, start);
                if (end < 0) break;
                name.remove(start, end - start + 1);
            }
        }
        return name;
    }

    bool ReadSched(double& runMs, double& waitMs) const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(FTid));
        FILE* f = std::fopen(path, "r");
        if (!f) return false;
        unsigned long long run = 0, wait = 0;
        const bool ok = std::fscanf(f, "%llu %llu", &run, &wait) == 2;
        std::fclose(f);
        runMs = double(run) / 1e6;
        waitMs = double(wait) / 1e6;
        return ok;
    }

    void Watch() {
        while (!FStop) {
            const double now = MonotonicMs();
            TSched sched{now, 0, 0};
            if (ReadSched(sched.RunMs, sched.WaitMs)) {
                const std::lock_guard<std::mutex> lock(FLock);
                FSched.push_back(sched);
            }
            if (now - FLastTick.load() > 4) {
                g_depth.store(-1);
                pthread_kill(FThread, Signal());
                // Answered when the thread runs again: at once, unless it waits for a processor.
                const double asked = MonotonicMs();
                while (g_depth.load() < 0 && MonotonicMs() - asked < 500)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                const int depth = g_depth.load();
                if (depth > 0) {
                    TSample sample;
                    sample.AtMs = MonotonicMs();
                    sample.RunMs = sched.RunMs;
                    sample.WaitMs = sched.WaitMs;
                    sample.Frames.assign(g_frames, g_frames + depth);
                    const std::lock_guard<std::mutex> lock(FLock);
                    FSamples.push_back(std::move(sample));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    pthread_t FThread;
    pid_t FTid;
    std::atomic<double> FLastTick{0};
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    std::vector<TSample> FSamples;
    std::vector<TSched> FSched;
    std::thread FWatcher;
};
