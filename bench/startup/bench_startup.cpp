// Time from process start until its first window is mapped on the X server (the event loop
// has run), for the launcher and for a bare Qt program, alternately; prints medians and the
// ratio. Run on a private X server (bench/cases/startup starts one).
#include "first_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
