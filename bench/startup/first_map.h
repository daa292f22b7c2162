// Time from starting a program until its first top-level window is mapped on the X server,
// the moment its event loop has run: the start of a Qt program as the user sees it.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

inline double MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Starts the program, returns the milliseconds until a top-level window is mapped, then
// ends it.
inline double TimeToFirstMap(Display* d, const char* program) {
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);  // drop what came before
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    const double start = MonotonicMs();
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::perror(program);
        std::exit(2);
    }
    double mapped = -1;
    while (mapped < 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) mapped = MonotonicMs() - start;
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return mapped;
}
