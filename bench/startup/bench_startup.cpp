// Time from process start until its first window is mapped on the X server (the event loop
// has run), for the launcher and for a bare Qt program, alternately; prints medians and the
// ratio. Run on a private X server (bench/cases/startup starts one).
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Starts the program and returns the milliseconds until a top-level window is mapped.
double TimeToFirstMap(Display* d, const char* program) {
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);  // drop what came before
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    const double start = NowMs();
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::perror(program);
        std::exit(2);
    }
    double mapped = -1;
    while (mapped < 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) mapped = NowMs() - start;
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return mapped;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup LAUNCHER BARE_QT [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 2;
    }
    // One run of each first, so both start from a warm file cache.
    TimeToFirstMap(d, argv[1]);
    TimeToFirstMap(d, argv[2]);
    std::vector<double> launcher, bare;
    for (int i = 0; i < rounds; ++i) {
        launcher.push_back(TimeToFirstMap(d, argv[1]));
        bare.push_back(TimeToFirstMap(d, argv[2]));
    }
    const double l = Median(launcher), b = Median(bare);
    std::printf("launcher, start to first window: %.1f ms (median of %d)\n", l, rounds);
    std::printf("bare Qt program, the same: %.1f ms\n", b);
    std::printf("startup: %.2f\n", l / b);
    XCloseDisplay(d);
    return 0;
}
