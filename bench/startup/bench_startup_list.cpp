// Start of the launcher until every warehouse button shows its test result: four warehouses
// and two factories whose servers each take 300 ms to log in. Measured against the bare
// start of a Qt program (bench/cases/startup's yardstick) plus one single test (creation of
// a one-server list to its status callback): the tests run in the background, in parallel,
// while the window comes up, so the ratio stays near 1. The bare start is that of a bare Qt
// program whose window shows the launcher's texts in its fonts (bench_bare_qt_text); the
// ratio against an empty window's start is printed too. Also the main thread's longest stall
// while the tests run.
//
// The launcher measured is the real entry (app/kestrova.cpp, its main renamed
// KestrovaEntry) in a process of this program, with an observer that the application's
// creation starts (Q_COREAPP_STARTUP_FUNCTION). It watches the window the user sees: the
// four status labels left "正在测试连接..." for their result, and the factory buttons in
// scbOEM, disabled until their server answered, are enabled. It then prints the monotonic
// time and its stall figure and ends the launcher; nothing in the product knows of it.
//
// Usage: bench_startup_list SERVER_ENV BARE_QT BARE_QT_TEXT [ROUNDS] (under an X server). The last
// line is "startup-list: x".
#include "app_cfg.h"
#include "app_globals.h"
#include "bench_master.h"
#include "bench_util.h"
#include "dm.h"
#include "main.h"
#include "master_server.h"
#include "tds_test_server.h"
#include "wh_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

// Xlib last: its macros (Bool, None, Status) clash with Qt's names.
#include "first_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

int KestrovaEntry(int argc, char** argv);

namespace {

constexpr int kLoginMs = 300;
const char* const kChildVariable = "KESTROVA_BENCH_STARTUP_LIST_CHILD";

struct TSlot {
    const char* Name;
    const char* Label;
    int Ord;
};
const TSlot kRows[] = {{"总部仓库", "lbStatusDJY", 1}, {"芦山仓库", "lbStatusLS", 2},
                       {"义乌仓库", "lbStatusYW", 3},  {"盛泽仓库", "lbStatusSZ", 4},
                       {"华南代工厂", nullptr, 1001},  {"苏北代工厂", nullptr, 1002}};
constexpr int kFactories = 2;

// ---- in the launcher process --------------------------------------------------------------

bool g_child = false;

// Polls the window every millisecond; the gaps between its ticks are the main thread's stalls.
void StartObserver() {
    if (!g_child) return;
    auto* ticker = new QTimer(QCoreApplication::instance());
    ticker->setTimerType(Qt::PreciseTimer);
    ticker->setInterval(1);
    struct TState {
        bool Testing = false;
        double Last = 0;
        double Stall = 0;
    };
    auto state = std::make_shared<TState>();
    QObject::connect(ticker, &QTimer::timeout, [ticker, state] {
        const double now = MonotonicMs();
        if (state->Testing) state->Stall = std::max(state->Stall, now - state->Last);
        state->Last = now;
        TfmMain* w = TfmMain::Instance();
        if (!w) return;
        int results = 0;
        bool testing = false;
        for (const TSlot& slot : kRows) {
            if (!slot.Label) continue;
            auto* label = w->findChild<QLabel*>(QString::fromLatin1(slot.Label));
            if (!label) return;
            const QString text = label->text();
            if (text == QStringLiteral("正在测试连接...")) testing = true;
            if (text.contains(QStringLiteral("无法连接"))) {
                std::printf("startup-list-child failed %s\n", slot.Name);
                std::fflush(stdout);
                ticker->stop();
                RequestTermination();
                return;
            }
            if (text.contains(QStringLiteral("可连接"))) ++results;
        }
        if (testing) state->Testing = true;
        if (!state->Testing) return;
        auto* oem = w->findChild<QWidget*>(QStringLiteral("scbOEM"));
        if (!oem) return;
        const auto factories = oem->findChildren<QToolButton*>();
        const int enabled = int(std::count_if(factories.begin(), factories.end(),
                                              [](QToolButton* b) { return b->isEnabled(); }));
        if (results == 4 && enabled == kFactories) {
            std::printf("startup-list-child done %.3f %.3f\n", now, state->Stall);
            std::fflush(stdout);
            ticker->stop();
            RequestTermination();
        }
    });
    // From the first turn of the event loop on.
    QTimer::singleShot(0, ticker, [ticker] { ticker->start(); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartObserver)

namespace {

// ---- in the measuring process -------------------------------------------------------------

// wh_conn holding the first `count` rows above, every one on the TDS server in its own
// database "wh<ord>".
void Seed(TSQLConnection* master, const std::string& host, int port, int count) {
    InTransaction(master, [&](TSQLQuery& q) {
        q.SetSQL(QStringLiteral("DELETE FROM wh_conn"));
        q.ExecSQL();
        q.SetSQL(
            QStringLiteral("INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, "
                           "lan_ip, lan_port, uid, pswd, "
                           "db_name, update_date) VALUES (:ord, '', :name, :name, :addr, :port, "
                           ":addr, :port, 'wh', 'Pw_1', "
                           ":db, CURDATE())"));
        for (int i = 0; i < count; ++i) {
            q.ParamByName(QStringLiteral("ord")).SetInteger(kRows[i].Ord);
            q.ParamByName(QStringLiteral("name")).SetString(QString::fromUtf8(kRows[i].Name));
            q.ParamByName(QStringLiteral("addr")).SetString(QString::fromStdString(host));
            q.ParamByName(QStringLiteral("port")).SetInteger(port);
            q.ParamByName(QStringLiteral("db")).SetString(QStringLiteral("wh%1").arg(kRows[i].Ord));
            q.ExecSQL();
        }
    });
}

// One server's test: list creation to its status callback, in milliseconds.
double OneTest(TSQLConnection* master) {
    QEventLoop loop;
    double start = 0, end = 0;
    bool connected = false;
    std::unique_ptr<TWhDBList> list;
    QTimer::singleShot(0, [&] {
        start = MonotonicMs();
        list = std::make_unique<TWhDBList>(master, [&](TWhDB* record) {
            end = MonotonicMs();
            connected = record->IsConnected();
            loop.quit();
        });
    });
    loop.exec();
    list.reset();
    if (!connected) throw std::runtime_error("the single test did not connect");
    return end - start;
}

struct TLauncherRun {
    double Ms = 0;
    double StallMs = 0;
};

// This program as the launcher: process start to every button showing its result.
TLauncherRun RunLauncher(const char* self) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(self), nullptr};
    pid_t pid = 0;
    setenv(kChildVariable, "1", 1);
    const double start = MonotonicMs();
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    unsetenv(kChildVariable);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("the launcher could not be started");
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double done = 0, stall = 0;
    const size_t at = text.find("startup-list-child done ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "startup-list-child done %lf %lf", &done, &stall) != 2)
        throw std::runtime_error("the launcher did not show every result: " + text);
    return {done - start, stall};
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kChildVariable)) {
        g_child = true;
        return KestrovaEntry(argc, argv);
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_startup_list SERVER_ENV BARE_QT BARE_QT_TEXT [ROUNDS]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    try {
        const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
        const MasterServer::TInfo server = MasterServer::ReadInfo(QString::fromLocal8Bit(argv[1]));
        if (!server.Error.isEmpty()) throw std::runtime_error(server.Error.toStdString());
        Display* display = XOpenDisplay(nullptr);
        if (!display) throw std::runtime_error("no X display");
        // The programs started from here show real windows.
        setenv("QT_QPA_PLATFORM", "xcb", 1);

        const QString odbc = QDir::tempPath() + QStringLiteral("/bench-startup-list-odbc");
        QDir().mkpath(odbc);
        kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
        kestrova::test::TdsTestServer tds("127.0.0.1");
        std::string seed = R"({"logins": {"wh": {"password": "Pw_1", "delay_ms": )" +
                           std::to_string(kLoginMs) + R"(}}, "databases": {)";
        for (size_t i = 0; i < std::size(kRows); ++i)
            seed += (i ? "," : "") + std::string("\"wh") + std::to_string(kRows[i].Ord) + "\": {}";
        seed += "}}";
        tds.Start(seed);

        // Also writes the installation settings that the launcher processes read.
        ConnectDataModule(server.Host, server.Port, server.Password);
        if (!AppConfig().Save())
            throw std::runtime_error("the installation settings could not be written");
        TSQLConnection* master = fmDM()->MasterDB;

        // One of each first, so all start from a warm file cache.
        TimeToFirstMap(display, argv[2]);
        TimeToFirstMap(display, argv[3]);
        Seed(master, tds.Host(), tds.Port(), int(std::size(kRows)));
        RunLauncher(argv[0]);
        std::vector<double> bare, bareText, one, list, stalls;
        for (int i = 0; i < rounds; ++i) {
            bare.push_back(TimeToFirstMap(display, argv[2]));
            bareText.push_back(TimeToFirstMap(display, argv[3]));
            Seed(master, tds.Host(), tds.Port(), 1);
            one.push_back(OneTest(master));
            Seed(master, tds.Host(), tds.Port(), int(std::size(kRows)));
            const TLauncherRun run = RunLauncher(argv[0]);
            list.push_back(run.Ms);
            stalls.push_back(run.StallMs);
        }
        Seed(master, tds.Host(), tds.Port(), 0);
        const double reference = Median(bareText) + Median(one);
        const double emptyReference = Median(bare) + Median(one);
        Say(QStringLiteral(
                "servers: %1 (4 warehouses, %2 factories), login delay: %3 ms, rounds: %4")
                .arg(std::size(kRows))
                .arg(kFactories)
                .arg(kLoginMs)
                .arg(rounds));
        Say(QStringLiteral("bare Qt program, start to first window: %1 ms (median), with the "
                           "launcher's texts and fonts: %2 ms")
                .arg(Median(bare), 0, 'f', 1)
                .arg(Median(bareText), 0, 'f', 1));
        Say(QStringLiteral("one server's test, list creation to its result: %1 ms (median)")
                .arg(Median(one), 0, 'f', 1));
        Say(QStringLiteral("launcher, start to every button showing its result: %1 ms (median)")
                .arg(Median(list), 0, 'f', 1));
        Say(QStringLiteral(
                "main thread longest stall while the tests run: %1 ms (median), %2 ms (worst)")
                .arg(Median(stalls), 0, 'f', 1)
                .arg(*std::max_element(stalls.begin(), stalls.end()), 0, 'f', 1));
        Say(QStringLiteral("startup-list-stall-ms: %1").arg(Median(stalls), 0, 'f', 1));
        Say(QStringLiteral("against an empty bare window plus one test: %1")
                .arg(Median(list) / emptyReference, 0, 'f', 2));
        Say(QStringLiteral("startup-list: %1").arg(Median(list) / reference, 0, 'f', 2));
        DestroyDataModule();
        XCloseDisplay(display);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup_list: %s\n", e.what());
        return 1;
    }
    return 0;
}
