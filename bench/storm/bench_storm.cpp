// A site's morning on one master: N launchers start at the same moment, each as its own
// process with its own data folder (N computers), and do the master and warehouse-server
// work of a start and of an entry of one fixed warehouse on a rotation day, without their
// windows: connect, the new-version check, the warehouse list with every reachability test,
// then the entry (the rotation when every server is reached, and the test of the warehouse
// it enters). Measured: the time from the start until the last launcher is done, against one
// launcher alone on the same master; the master's statements and connections per launcher
// (the server's own counters, every node summed); and checked: the servers' passwords were
// changed once each, and every launcher would enter with the password the master holds.
//
// Usage: bench_storm SERVER_ENV LABEL N [RUNS]  (SERVER_ENV of master-server or
// master-cluster; on a cluster the launchers' master addresses list every node, each
// launcher's own first, in turn). The last line is "storm-LABEL: <ratio>".
// bench_storm --launcher: one launcher (the parent starts it).
#include "app_cfg.h"
#include "bench_master.h"
#include "bench_util.h"
#include "file_signature.h"
#include "tds_test_server.h"
#include "wh_db.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kWarehouses = 4;
const QString kFixed = QStringLiteral("仓1");

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string TdsSeed() {
    std::string logins, databases;
    for (int i = 1; i <= kWarehouses; ++i) {
        const std::string n = std::to_string(i);
        logins += (i > 1 ? "," : "") + std::string("\"wh") + n + "\": \"Pw_1\"";
        databases += (i > 1 ? "," : "") + std::string("\"wh") + n + "\": {}";
    }
    return R"({"logins": {)" + logins + R"(}, "databases": {)" + databases + "}}";
}

QString Fingerprint(const QString& password) {
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// ---- one launcher ------------------------------------------------------------------------

int RunLauncher() {
    // Prepared before the start: the client library written and loaded, the settings.
    const QString hosts = qEnvironmentVariable("STORM_HOSTS");
    const int port = qEnvironmentVariableIntValue("STORM_PORT");
    WriteMasterSettings(TMasterSettings{hosts, port, qEnvironmentVariable("STORM_PASSWORD")});
    CreateDataModule();
    std::cout << "ready" << std::endl;
    std::string go;
    std::getline(std::cin, go);

    fmDM()->ConnectAsync();
    while (fmDM()->Connecting.load()) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    if (!fmDM()->MasterDB->Connected()) throw std::runtime_error("no master connection");
    fmDM()->GetSelfVersion();
    QString password;
    bool entered = false;
    {
        // The entry's steps as the workflow takes them, without its window.
        TWhDBList list(fmDM()->MasterDB, nullptr);
        list.WaitAllTests();
        const auto fixed = [&list] {
            TWhDB* record = list.FindByName(kFixed);
            if (!record) throw std::runtime_error("no fixed warehouse");
            return record;
        };
        const auto retest = [&list](TWhDB* record) {
            record->StartTest();
            list.WaitAllTests();
        };
        // A test refused by the server: another launcher rotated since the list was read.
        if (!fixed()->IsConnected() && fixed()->LastErrorCode == TWhDB::kLoginRefused) {
            fixed()->Reload(fmDM()->MasterDB);
            retest(fixed());
        }
        // Every server reached: the day's rotation (nothing, when another launcher has it).
        if (list.AllConnected()) list.RotatePasswords();
        if (!fixed()->IsConnected()) retest(fixed());
        // Before the connection file: the password the master holds, once another
        // launcher's rotation has ended.
        QElapsedTimer waited;
        waited.start();
        TWhDB::TRecorded recorded = fixed()->RecordedPassword(fmDM()->MasterDB);
        while (recorded.RotationRunning && waited.elapsed() < 120000) {
            QThread::msleep(200);
            recorded = fixed()->RecordedPassword(fmDM()->MasterDB);
        }
        if (!recorded.Holds || recorded.RotationRunning) {
            fixed()->Reload(fmDM()->MasterDB);
            retest(fixed());
        }
        entered = fixed()->IsConnected();
        password = fixed()->ConnectedPassword();
    }
    std::cout << "done " << NowNs() << " " << (entered ? 1 : 0) << " "
              << Fingerprint(password).toStdString() << " " << fmDM()->MasterDB->CurrentPort()
              << std::endl;
    DestroyDataModule();
    return 0;
}

// ---- the storm ---------------------------------------------------------------------------

struct TMaster {
    std::vector<int> Ports;  // every node's
    QString Host;
    QString Password;
    QStringList Sockets;
    QString Admin;
};

TMaster ReadMaster(const QString& envFile) {
    QFile file(envFile);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the server.env");
    std::map<QString, QString> v;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0) v[line.left(eq)] = line.mid(eq + 1);
    }
    TMaster m;
    m.Host = v[QStringLiteral("MARIADB_HOST")];
    m.Password = v[QStringLiteral("QVXADM_PASSWORD")];
    m.Admin = v[QStringLiteral("MARIADB_ADMIN")];
    const int nodes = v[QStringLiteral("MARIADB_NODES")].toInt();
    if (nodes == 0) {
        m.Ports.push_back(v[QStringLiteral("MARIADB_PORT")].toInt());
        m.Sockets << v[QStringLiteral("MARIADB_SOCKET")];
    }
    for (int n = 1; n <= nodes; ++n) {
        m.Ports.push_back(v[QStringLiteral("NODE%1_PORT").arg(n)].toInt());
        m.Sockets << v[QStringLiteral("NODE%1_SOCKET").arg(n)];
    }
    return m;
}

QString AdminSql(const TMaster& m, int node, const QString& sql) {
    QProcess client;
    client.start(QStringLiteral("mariadb"),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
                  QStringLiteral("--socket=") + m.Sockets[node], QStringLiteral("-u"), m.Admin,
                  QStringLiteral("-N"), QStringLiteral("-B"), QStringLiteral("qvx_wh_info")});
    client.waitForStarted(10000);
    client.write(sql.toUtf8());
    client.closeWriteChannel();
    client.waitForFinished(60000);
    if (client.exitCode() != 0)
        throw std::runtime_error(client.readAllStandardError().toStdString());
    return QString::fromUtf8(client.readAllStandardOutput());
}

// The server's counters, every node summed.
std::pair<double, double> Counters(const TMaster& m) {
    double questions = 0, connections = 0;
    for (int n = 0; n < int(m.Sockets.size()); ++n) {
        const QString out =
            AdminSql(m, n,
                     QStringLiteral("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', "
                                    "'Connections');"));
        for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() < 2) continue;
            if (f[0] == QLatin1String("Questions")) questions += f[1].toDouble();
            if (f[0] == QLatin1String("Connections")) connections += f[1].toDouble();
        }
    }
    return {questions, connections};
}

struct TStormResult {
    double Seconds = 0;          // start to the last launcher done
    double Statements = 0;       // per launcher
    double Connections = 0;      // per launcher
    int Entered = 0;             // launchers whose warehouse test passed
    int WithMasterPassword = 0;  // launchers holding the password the master holds
    int Changes = 0;             // sp_password calls on the warehouse servers
    std::map<int, int> PerNode;  // launchers per node port
};

TStormResult Storm(const TMaster& master, kestrova::test::TdsTestServer& tds, int n,
                   const QString& program, const QString& root) {
    tds.Control(R"({"cmd":"seed","state":)" + TdsSeed() + "}");
    // wh_conn: four warehouses on the TDS test server, expired (a rotation day).
    SeedWarehouses(fmDM()->MasterDB, tds.Host(), tds.Port(), {kWarehouses, true, true, true});
    std::vector<std::unique_ptr<QProcess>> launchers;
    for (int i = 0; i < n; ++i) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = root + QStringLiteral("/launcher%1").arg(i);
        QDir().mkpath(home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("HOME"), home);
        // On a cluster each launcher lists its own node first (sites configured to their
        // nearest node), then the others.
        QStringList hosts;
        const int count = int(master.Ports.size());
        for (int k = 0; k < count; ++k)
            hosts << QStringLiteral("%1:%2").arg(master.Host).arg(master.Ports[(i + k) % count]);
        env.insert(QStringLiteral("STORM_HOSTS"),
                   count == 1 ? master.Host : hosts.join(QLatin1Char(',')));
        env.insert(QStringLiteral("STORM_PORT"), QString::number(master.Ports[0]));
        env.insert(QStringLiteral("STORM_PASSWORD"), master.Password);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, {QStringLiteral("--launcher")});
        launchers.push_back(std::move(p));
    }
    for (auto& p : launchers) {
        QByteArray out;
        while (!out.contains("ready") && p->waitForReadyRead(120000)) out += p->readAll();
        if (!out.contains("ready")) throw std::runtime_error("a launcher did not get ready");
    }
    const auto before = Counters(master);
    const std::int64_t start = NowNs();
    for (auto& p : launchers) {
        p->write("go\n");
        p->waitForBytesWritten(5000);
    }
    TStormResult r;
    std::int64_t last = start;
    for (auto& p : launchers) {
        if (!p->waitForFinished(600000)) throw std::runtime_error("a launcher did not end");
        const QString out = QString::fromUtf8(p->readAllStandardOutput());
        const qsizetype at = out.indexOf(QStringLiteral("done "));
        if (p->exitCode() != 0 || at < 0) {
            Say(QStringLiteral("a launcher failed: %1").arg(out.trimmed()));
            continue;
        }
        const QStringList f = out.mid(at).trimmed().split(QLatin1Char(' '));
        last = std::max<std::int64_t>(last, f.value(1).toLongLong());
        r.Entered += f.value(2) == QLatin1String("1") ? 1 : 0;
        r.PerNode[f.value(4).toInt()] += 1;
        p->setProperty("fingerprint", f.value(3));
    }
    r.Seconds = double(last - start) / 1e9;
    const auto after = Counters(master);
    r.Statements = (after.first - before.first) / n;
    r.Connections = (after.second - before.second) / n;
    // The password the master holds now (read on node 1 after every commit has reached it).
    const QString now =
        AdminSql(master, 0,
                 QStringLiteral("SELECT pswd FROM wh_conn WHERE wh_name='%1';").arg(kFixed))
            .trimmed();
    for (auto& p : launchers)
        if (p->property("fingerprint").toString() == Fingerprint(now)) ++r.WithMasterPassword;
    // One rotation changes each of the warehouses' logins once.
    r.Changes = int(tds.State()["sp_password_calls"].AsInt());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    try {
        if (argc >= 2 && std::string(argv[1]) == "--launcher") {
            const QString odbc = qEnvironmentVariable("STORM_ODBC");
            kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
            return RunLauncher();
        }
        if (argc < 4) {
            std::fprintf(stderr, "usage: bench_storm SERVER_ENV LABEL N [RUNS]\n");
            return 2;
        }
        const TMaster master = ReadMaster(QString::fromLocal8Bit(argv[1]));
        const QString label = QString::fromLocal8Bit(argv[2]);
        const int n = std::max(1, std::atoi(argv[3]));
        const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

        const QString root = QDir::tempPath() + QStringLiteral("/bench-storm");
        QDir(root).removeRecursively();
        const QString odbc = root + QStringLiteral("/odbc");
        QDir().mkpath(odbc);
        kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
        qputenv("STORM_ODBC", odbc.toUtf8());
        kestrova::test::TdsTestServer tds("127.0.0.1");
        tds.Start(TdsSeed());
        ConnectDataModule(master.Host, master.Ports[0], master.Password);
        const QString program = QCoreApplication::applicationFilePath();

        std::vector<double> alone, storm, ratios;
        TStormResult last;
        for (int run = 0; run < runs; ++run) {
            const TStormResult one = Storm(master, tds, 1, program, root);
            const TStormResult many = Storm(master, tds, n, program, root);
            alone.push_back(one.Seconds);
            storm.push_back(many.Seconds);
            ratios.push_back(many.Seconds / one.Seconds);
            Say(QStringLiteral("run %1: one launcher %2 ms, %3 launchers: last done after %4 ms; "
                               "%5 entered, %6 with the master's password, %7 password changes "
                               "(one rotation: %10); %8 statements and %9 connections per "
                               "launcher")
                    .arg(run + 1)
                    .arg(one.Seconds * 1000, 0, 'f', 0)
                    .arg(n)
                    .arg(many.Seconds * 1000, 0, 'f', 0)
                    .arg(many.Entered)
                    .arg(many.WithMasterPassword)
                    .arg(many.Changes)
                    .arg(many.Statements, 0, 'f', 1)
                    .arg(many.Connections, 0, 'f', 2)
                    .arg(kWarehouses));
            QStringList nodes;
            for (const auto& [port, count] : many.PerNode)
                nodes << QStringLiteral("%1 on port %2").arg(count).arg(port);
            Say(QStringLiteral("  launchers per node: %1").arg(nodes.join(QStringLiteral(", "))));
            last = many;
        }
        SeedWarehouses(fmDM()->MasterDB, tds.Host(), tds.Port(), {0});
        Say(QStringLiteral("master: %1, %2 node(s); launchers: %3; runs: %4")
                .arg(label)
                .arg(master.Ports.size())
                .arg(n)
                .arg(runs));
        Say(QStringLiteral("one launcher alone: %1 ms (median); %2 at once, the last done: %3 ms "
                           "(median)")
                .arg(Median(alone) * 1000, 0, 'f', 0)
                .arg(n)
                .arg(Median(storm) * 1000, 0, 'f', 0));
        Say(QStringLiteral("checks (last run): one rotation: %1 (%2 password changes for %5 "
                           "logins); entered with the master's password: %3 of %4")
                .arg(last.Changes == kWarehouses ? QStringLiteral("yes") : QStringLiteral("NO"))
                .arg(last.Changes)
                .arg(last.WithMasterPassword)
                .arg(n)
                .arg(kWarehouses));
        Say(QStringLiteral("storm-%1: %2").arg(label).arg(Median(ratios), 0, 'f', 2));
        DestroyDataModule();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_storm: %s\n", e.what());
        return 1;
    }
    return 0;
}
