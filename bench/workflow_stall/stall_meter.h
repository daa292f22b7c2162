// The window thread's stalls: a 1 ms precise timer on that thread, whose ticks come only
// while its event loop turns (the workflow's own loops included). A stall is the time
// between two turns: from Start() to the first tick, between two ticks, and from the last
// tick to Stop(). Each stall of note is kept with what the window showed before and after it
// (the progress line, the busy prompt), so that a long one can be placed in the workflow.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

inline double MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

class TStallMeter {
public:
    struct TStall {
        double Ms = 0;
        double AtMs = 0;  // its start, from Start()
        QString Before;   // what the window showed at its start
        QString After;    // and at its end
    };

    // `showing` names what the window shows; asked at every tick.
    explicit TStallMeter(std::function<QString()> showing, double noteMs = 10)
        : FShowing(std::move(showing)), FNoteMs(noteMs) {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Turned(MonotonicMs()); });
    }

    // Called with the time of every tick (a probe that watches the thread).
    std::function<void(double nowMs)> OnTick;

    void Start() {
        FStallsOfNote.clear();
        FLongest = TStall();
        FTicks = 0;
        FFirstTickMs = -1;
        FShown = FShowing();
        FStart = FLast = MonotonicMs();
        FTimer.start();
    }
    void Stop() {
        const double now = MonotonicMs();
        FTimer.stop();
        Between(now);
        FEnd = now;
    }

    // The longest time the loop did not turn, the first tick's delay, the whole time.
    const TStall& Longest() const { return FLongest; }
    double FirstTickMs() const { return FFirstTickMs < 0 ? FEnd - FStart : FFirstTickMs; }
    double TotalMs() const { return FEnd - FStart; }
    // The monotonic time of Start(), which TStall::AtMs counts from.
    double StartMs() const { return FStart; }
    long Ticks() const { return FTicks; }
    // Every stall of at least noteMs, in order.
    const std::vector<TStall>& StallsOfNote() const { return FStallsOfNote; }

private:
    void Turned(double now) {
        if (FFirstTickMs < 0) FFirstTickMs = now - FStart;
        ++FTicks;
        Between(now);
        if (OnTick) OnTick(now);
    }
    void Between(double now) {
        const double gap = now - FLast;
        const QString shown = FShowing();
        if (gap >= FNoteMs || gap > FLongest.Ms) {
            const TStall stall{gap, FLast - FStart, FShown, shown};
            if (gap > FLongest.Ms) FLongest = stall;
            if (gap >= FNoteMs) FStallsOfNote.push_back(stall);
        }
        FShown = shown;
        FLast = now;
    }

    std::function<QString()> FShowing;
    double FNoteMs;
    QTimer FTimer;
    double FStart = 0, FLast = 0, FEnd = 0, FFirstTickMs = -1;
    long FTicks = 0;
    QString FShown;
    TStall FLongest;
    std::vector<TStall> FStallsOfNote;
};
