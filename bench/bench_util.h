// What every benchmark program shares: the median of its runs and one printed figure a line.
#pragma once

#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void Say(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}
