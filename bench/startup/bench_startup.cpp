// Time from process start until its first window is mapped on the X server (the event loop
// has run), for the launcher, a bare Qt program with an empty window and a bare Qt program
// whose window shows the launcher's texts in its fonts, in turn; prints medians and both
// ratios, the last against the window with the texts. Run on a private X server
// (bench/cases/startup starts one).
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
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_startup LAUNCHER BARE_QT BARE_QT_TEXT [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 9;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 2;
    }
    // One run of each first, so both start from a warm file cache.
    for (int program = 1; program <= 3; ++program) TimeToFirstMap(d, argv[program]);
    std::vector<double> launcher, bare, text;
    for (int i = 0; i < rounds; ++i) {
        launcher.push_back(TimeToFirstMap(d, argv[1]));
        bare.push_back(TimeToFirstMap(d, argv[2]));
        text.push_back(TimeToFirstMap(d, argv[3]));
    }
    const double l = Median(launcher), b = Median(bare), t = Median(text);
    std::printf("launcher, start to first window: %.1f ms (median of %d)\n", l, rounds);
    std::printf("bare Qt program, empty window: %.1f ms (launcher / it: %.2f)\n", b, l / b);
    std::printf("bare Qt program, the launcher's texts and fonts: %.1f ms\n", t);
    std::printf("startup: %.2f\n", l / t);
    XCloseDisplay(d);
    return 0;
}
