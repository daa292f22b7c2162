// Reachability of 20 warehouse servers whose logins each take 300 ms, measured side by side
// in one run against a single server: from TWhDBList creation until every record's status
// callback has arrived on the main thread. The tests run in parallel, so the ratio stays
// near 1. Meanwhile a 1 ms timer on the main thread records the longest gap between its
// ticks: the longest stall of the user interface, list creation included.
// Usage: bench_reachability SERVER_ENV [RUNS]. The last line is "reachability: x".
#include "app_cfg.h"
#include "bench_master.h"
#include "bench_util.h"
#include "dm.h"
#include "master_server.h"
#include "tds_test_server.h"
#include "wh_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kServers = 20;
constexpr int kLoginMs = 300;

struct TRun {
    double Seconds = 0;
    double LongestStallMs = 0;
    double CreationMs = 0;
    int Connected = 0;
};

// Creates the list inside the event loop and runs the loop until every callback arrived.
TRun RunOnce(TSQLConnection* master, int expected) {
    TRun run;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    int callbacks = 0;
    std::unique_ptr<TWhDBList> list;
    qint64 start = 0;
    qint64 end = 0;
    qint64 created = 0;
    QTimer::singleShot(20, [&] {
        start = clock.nsecsElapsed();
        list = std::make_unique<TWhDBList>(master, [&](TWhDB*) {
            if (++callbacks == expected) {
                end = clock.nsecsElapsed();
                loop.quit();
            }
        });
        created = clock.nsecsElapsed();
        // No exception may cross the event loop: a wrong count ends the run at once.
        if (list->Count() != expected) loop.quit();
    });
    ticker.start();
    loop.exec();
    ticker.stop();
    if (!list || list->Count() != expected || callbacks != expected)
        throw std::runtime_error("the list did not hold the expected records");
    run.Seconds = double(end - start) / 1e9;
    run.LongestStallMs = double(longest) / 1e6;
    run.CreationMs = double(created - start) / 1e6;
    for (int i = 0; i < list->Count(); ++i) run.Connected += list->Items(i)->IsConnected() ? 1 : 0;
    list.reset();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_reachability SERVER_ENV [RUNS]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    try {
        const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
        const MasterServer::TInfo server = MasterServer::ReadInfo(QString::fromLocal8Bit(argv[1]));
        if (!server.Error.isEmpty()) throw std::runtime_error(server.Error.toStdString());

        const QString odbc = QDir::tempPath() + QStringLiteral("/bench-reachability-odbc");
        QDir().mkpath(odbc);
        kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
        kestrova::test::TdsTestServer tds("127.0.0.1");
        std::string seed = R"({"logins": {"wh": {"password": "Pw_1", "delay_ms": )" +
                           std::to_string(kLoginMs) + R"(}}, "databases": {)";
        for (int i = 1; i <= kServers; ++i)
            seed += (i > 1 ? "," : "") + std::string("\"wh") + std::to_string(i) + "\": {}";
        seed += "}}";
        tds.Start(seed);

        ConnectDataModule(server.Host, server.Port, server.Password);
        TSQLConnection* master = fmDM()->MasterDB;

        std::vector<double> many, one, stalls, creations;
        for (int i = 0; i < runs; ++i) {
            SeedWarehouses(master, tds.Host(), tds.Port(), {1});
            const TRun single = RunOnce(master, 1);
            SeedWarehouses(master, tds.Host(), tds.Port(), {kServers});
            const TRun all = RunOnce(master, kServers);
            if (single.Connected != 1 || all.Connected != kServers)
                throw std::runtime_error("a test did not connect");
            one.push_back(single.Seconds);
            many.push_back(all.Seconds);
            stalls.push_back(all.LongestStallMs);
            creations.push_back(all.CreationMs);
        }
        SeedWarehouses(master, tds.Host(), tds.Port(), {0});
        const double ratio = Median(many) / Median(one);
        Say(QStringLiteral("servers: %1, login delay: %2 ms, runs: %3")
                .arg(kServers)
                .arg(kLoginMs)
                .arg(runs));
        Say(QStringLiteral("one server, creation to test done: %1 ms (median)")
                .arg(Median(one) * 1000, 0, 'f', 1));
        Say(QStringLiteral("%1 servers, creation to all tests done: %2 ms (median)")
                .arg(kServers)
                .arg(Median(many) * 1000, 0, 'f', 1));
        Say(QStringLiteral(
                "main thread longest stall with %1 servers: %2 ms (median), %3 ms (worst)")
                .arg(kServers)
                .arg(Median(stalls), 0, 'f', 1)
                .arg(*std::max_element(stalls.begin(), stalls.end()), 0, 'f', 1));
        Say(QStringLiteral("of which creating the list of %1 (master queries, starting the tests): "
                           "%2 ms (median)")
                .arg(kServers)
                .arg(Median(creations), 0, 'f', 1));
        Say(QStringLiteral("reachability-stall-ms: %1").arg(Median(stalls), 0, 'f', 1));
        Say(QStringLiteral("reachability: %1").arg(ratio, 0, 'f', 2));
        DestroyDataModule();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reachability: %s\n", e.what());
        return 1;
    }
    return 0;
}
