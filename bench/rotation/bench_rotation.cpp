// A full password rotation of 20 warehouse servers, measured side by side in one run against
// 20 times one sys.sp_password round trip on an open warehouse connection. Each warehouse
// has its own login and database on one TDS test server. The full rotation publishes every
// warehouse into the other 19 databases (380 UA_Setup writes); it is also measured without
// publishing (no ctype), where the locking read, the 20 parallel connection tests, the
// password changes and the master updates remain.
// Usage: bench_rotation SERVER_ENV [RUNS]. The last line is "rotation: x".
#include "app_cfg.h"
#include "bench_master.h"
#include "bench_util.h"
#include "tds_test_server.h"
#include "wh_db.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kServers = 20;

std::string TdsSeed() {
    std::string logins, databases;
    for (int i = 1; i <= kServers; ++i) {
        const std::string n = std::to_string(i);
        logins += (i > 1 ? "," : "") + std::string("\"wh") + n + "\": \"Pw_1\"";
        databases += (i > 1 ? "," : "") + std::string("\"wh") + n + "\": {}";
    }
    return R"({"logins": {)" + logins + R"(}, "databases": {)" + databases + "}}";
}

// One rotation from a list whose tests are done; the seconds RotatePasswords takes.
double RotateOnce(TSQLConnection* master, kestrova::test::TdsTestServer& tds, bool published) {
    tds.Control(R"({"cmd":"seed","state":)" + TdsSeed() + "}");
    SeedWarehouses(master, tds.Host(), tds.Port(), {kServers, true, published, true});
    TWhDBList list(master, nullptr);
    list.WaitAllTests();
    if (!list.AllConnected()) throw std::runtime_error("a warehouse did not connect");
    QElapsedTimer clock;
    clock.start();
    list.RotatePasswords();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    for (int i = 0; i < list.Count(); ++i)
        if (!list[i]->PswdChanged) throw std::runtime_error("a warehouse kept its password");
    if (published &&
        tds.State()["databases"]["wh1"]["ua_setup"].Size() != std::size_t(kServers - 1))
        throw std::runtime_error("the publishing did not reach every database");
    return seconds;
}

// The median seconds of one sys.sp_password round trip on an open connection.
double ChangeRoundTrip(TSQLConnection* master, kestrova::test::TdsTestServer& tds, int samples) {
    tds.Control(R"({"cmd":"seed","state":)" + TdsSeed() + "}");
    SeedWarehouses(master, tds.Host(), tds.Port(), {1, true, false, false});
    TWhDBList list(master, nullptr);
    list.WaitAllTests();
    TWhDB* record = list[0];
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        if (!record->Conn->Connected())
            record->Conn->Open();  // not timed: ChangePassword closes it
        const QString password = RandomPassword();
        QElapsedTimer clock;
        clock.start();
        if (record->ChangePassword(password) != TWhDB::TChangeOutcome::Changed)
            throw std::runtime_error("sp_password was refused");
        times.push_back(double(clock.nsecsElapsed()) / 1e9);
    }
    return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_rotation SERVER_ENV [RUNS]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    try {
        const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        const MasterServer::TInfo server = MasterServer::ReadInfo(QString::fromLocal8Bit(argv[1]));
        if (!server.Error.isEmpty()) throw std::runtime_error(server.Error.toStdString());

        const QString odbc = QDir::tempPath() + QStringLiteral("/bench-rotation-odbc");
        QDir().mkpath(odbc);
        kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
        kestrova::test::TdsTestServer tds("127.0.0.1");
        tds.Start(TdsSeed());

        ConnectDataModule(server.Host, server.Port, server.Password);
        TSQLConnection* master = fmDM()->MasterDB;

        std::vector<double> full, bare, trips;
        for (int i = 0; i < runs; ++i) {
            trips.push_back(ChangeRoundTrip(master, tds, 21));
            full.push_back(RotateOnce(master, tds, true));
            bare.push_back(RotateOnce(master, tds, false));
        }
        SeedWarehouses(master, tds.Host(), tds.Port(), {0});
        const double reference = kServers * Median(trips);
        Say(QStringLiteral("servers: %1, runs: %2").arg(kServers).arg(runs));
        Say(QStringLiteral("one sys.sp_password round trip: %1 ms (median); x%2 = %3 ms")
                .arg(Median(trips) * 1000, 0, 'f', 2)
                .arg(kServers)
                .arg(reference * 1000, 0, 'f', 1));
        Say(QStringLiteral(
                "rotation, %1 servers, each published into the other %2 databases: %3 ms (median)")
                .arg(kServers)
                .arg(kServers - 1)
                .arg(Median(full) * 1000, 0, 'f', 1));
        Say(QStringLiteral("rotation without publishing: %1 ms (median), ratio %2")
                .arg(Median(bare) * 1000, 0, 'f', 1)
                .arg(Median(bare) / reference, 0, 'f', 2));
        Say(QStringLiteral("rotation: %1").arg(Median(full) / reference, 0, 'f', 2));
        DestroyDataModule();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rotation: %s\n", e.what());
        return 1;
    }
    return 0;
}
