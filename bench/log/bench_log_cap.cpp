// A log line written while the log is at its cap, against a plain rewrite of the same bytes
// to the same file, measured side by side. Prints the median cost of each and their ratio.
#include "app_logger.h"
#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString logPath = dir.path() + QStringLiteral("/kestrova.log");
    const QString plainPath = dir.path() + QStringLiteral("/plain.log");

    // Fill the log to its cap with lines of typical length and mixed Chinese text.
    QString seed;
    for (int i = 0; seed.size() < TAppLogger::MaxLength; ++i) {
        if (!seed.isEmpty()) seed += QStringLiteral("\r\n");
        seed += QStringLiteral(
                    "2026-12-15 10:00:00.000 [INFO] 数据库连接成功：qvx_wh_info@10.0.0.%1:33066 "
                    "line %2")
                    .arg(i % 250)
                    .arg(i);
    }
    {
        QFile f(logPath);
        f.open(QIODevice::WriteOnly);
        f.write(seed.toUtf8());
    }
    TAppLogger log(logPath, 0);

    constexpr int rounds = 15, perRound = 40;
    std::vector<double> logged, plain;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < perRound; ++i)
            log.Info(
                QStringLiteral("准备复制临时文件到目标位置：C:"
                               "\\Users\\someone\\AppData\\Local\\Brovantic\\Kestrova\\k.exe %1")
                    .arg(i));
        logged.push_back(double(t.nsecsElapsed()) / perRound / 1000.0);

        QFile current(logPath);
        current.open(QIODevice::ReadOnly);
        const QByteArray same = current.readAll();
        current.close();
        t.restart();
        for (int i = 0; i < perRound; ++i) {
            QFile f(plainPath);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(same);
            f.close();
        }
        plain.push_back(double(t.nsecsElapsed()) / perRound / 1000.0);
    }
    const double l = Median(logged), p = Median(plain);
    std::printf("line at the cap: %.1f us (median of %d rounds)\n", l, rounds);
    std::printf("plain rewrite of the same bytes: %.1f us\n", p);
    std::printf("log-cap: %.2f\n", l / p);
    return 0;
}
