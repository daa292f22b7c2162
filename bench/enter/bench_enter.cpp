// A click on an installed warehouse whose server can be reached, until the client's window is
// mapped on the X server; against one reachability test of the same record (the same ODBC
// login) plus the client started directly in its folder until its window is mapped. Four
// warehouses on one server whose logins each take 300 ms; the client (the stand-in TORMELI)
// logs in before it shows its window, in both runs. Medians of alternating runs; the ratio
// is the last line, "enter: x" (target: at most 1.5).
//
// The main window runs in this process, as the window's tests run it: the click is a real
// mouse event on sbtEnterWhDJY, so the clock starts exactly when the click is delivered, and
// the reference test is the same record's own test. A launcher process would add its start
// and a click sent from outside, neither of which is part of entering. The client is a real
// process and its window a real one: a second connection to the X server watches for it,
// since the window's thread is busy in the entry meanwhile.
//
// Usage: bench_enter SERVER_ENV [ROUNDS] (under an X server, in a private home).
#include "app_cfg.h"
#include "app_globals.h"
#include "bench_master.h"
#include "bench_util.h"
#include "dm.h"
#include "main.h"
#include "master_server.h"
#include "msg_box.h"
#include "tds_test_server.h"
#include "wh_client.h"
#include "wh_db.h"
#include "widget_hooks.h"
#include "win_utils.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QToolButton>

// Xlib last: its macros (Bool, None, Status) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kLoginMs = 300;
const char* const kNames[] = {"总部仓库", "芦山仓库", "义乌仓库", "盛泽仓库"};

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The UTF-8 title of a window (_NET_WM_NAME), "" when it has none.
std::string TitleOf(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return title;
}

long PidOf(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

// Watches the root window's children on a connection of its own. Arm() before the action,
// then WaitMapped() (in any one thread at a time) for the window with the title.
class TMapWatch {
public:
    TMapWatch() : D(XOpenDisplay(nullptr)) {
        if (!D) throw std::runtime_error("no X display");
        XSelectInput(D, DefaultRootWindow(D), SubstructureNotifyMask);
        XSync(D, False);
    }
    ~TMapWatch() { XCloseDisplay(D); }
    TMapWatch(const TMapWatch&) = delete;
    TMapWatch& operator=(const TMapWatch&) = delete;

    // Forgets what came before.
    void Arm() { XSync(D, True); }

    struct TMapped {
        double AtMs = 0;
        Window Id = 0;
        long Pid = 0;
    };
    TMapped WaitMapped(const std::string& title, int timeoutMs) {
        const double deadline = NowMs() + timeoutMs;
        for (;;) {
            while (XPending(D)) {
                XEvent ev;
                XNextEvent(D, &ev);
                if (ev.type != MapNotify) continue;
                const double at = NowMs();
                if (TitleOf(D, ev.xmap.window) == title)
                    return {at, ev.xmap.window, PidOf(D, ev.xmap.window)};
            }
            const double left = deadline - NowMs();
            if (left <= 0) throw std::runtime_error("the client's window did not appear");
            pollfd fd{ConnectionNumber(D), POLLIN, 0};
            poll(&fd, 1, int(std::min(left, 100.0)) + 1);
        }
    }

    // Ends the client and waits until its window is gone, so that the next entry starts it
    // again instead of raising it.
    void EndClient(const TMapped& client, const std::string& title) {
        if (client.Pid > 0) kill(pid_t(client.Pid), SIGTERM);
        QElapsedTimer t;
        t.start();
        while (win_utils::FindWindowByTitle(title) != 0) {
            if (t.elapsed() > 20000) throw std::runtime_error("the client did not end");
            QThread::msleep(10);
        }
    }

private:
    Display* D;
};

void Seed(TSQLConnection* master, const std::string& host, int port) {
    InTransaction(master, [&](TSQLQuery& q) {
        q.SetSQL(QStringLiteral("DELETE FROM wh_conn"));
        q.ExecSQL();
        q.SetSQL(
            QStringLiteral("INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, "
                           "lan_ip, lan_port, uid, pswd, db_name, update_date) VALUES (:ord, '', "
                           ":name, :name, :addr, :port, :addr, :port, 'wh', 'Pw_1', :db, "
                           "CURDATE())"));
        for (int i = 0; i < int(std::size(kNames)); ++i) {
            q.ParamByName(QStringLiteral("ord")).SetInteger(i + 1);
            q.ParamByName(QStringLiteral("name")).SetString(QString::fromUtf8(kNames[i]));
            q.ParamByName(QStringLiteral("addr")).SetString(QString::fromStdString(host));
            q.ParamByName(QStringLiteral("port")).SetInteger(port);
            q.ParamByName(QStringLiteral("db")).SetString(QStringLiteral("wh%1").arg(i + 1));
            q.ExecSQL();
        }
    });
}

// Processes events until the condition holds; false when the time is up.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

QStringList g_boxes;

void NoBoxes(const char* when) {
    if (g_boxes.isEmpty()) return;
    throw std::runtime_error(std::string("a message box ") + when + ": " +
                             g_boxes.join(QLatin1Char('|')).toStdString());
}

struct TEntryRun {
    double ToWindowMs = 0;
    double ToReturnMs = 0;
};

// A click on the warehouse's button until its client's window is mapped (and until the
// click's handler returned, which polls for that window).
TEntryRun Enter(TfmMain& window, TMapWatch& watch, const std::string& title) {
    watch.Arm();
    auto mapped = std::async(std::launch::async, [&] { return watch.WaitMapped(title, 30000); });
    const double start = NowMs();
    QTest::mouseClick(window.sbtEnterWhDJY, Qt::LeftButton);
    const double returned = NowMs();
    const TMapWatch::TMapped client = mapped.get();
    NoBoxes("during the entry");
    watch.EndClient(client, title);
    // The status notices of the entry's tests.
    WaitFor([] { return false; }, 50);
    return {client.AtMs - start, returned - start};
}

// The same record's test: its connection closed, the test started and waited for.
double RecordTest(TfmMain& window) {
    TWhDB* record = window.WarehouseList->FindByName(QString::fromUtf8(kNames[0]));
    if (!record) throw std::runtime_error("no record of the warehouse");
    record->CloseConnection();
    const double start = NowMs();
    record->StartTest();
    record->WaitTestDone();
    const double ms = NowMs() - start;
    if (!record->IsConnected()) throw std::runtime_error("the record's test did not connect");
    WaitFor([] { return false; }, 50);
    return ms;
}

// The client started directly in its folder, until its window is mapped.
double ClientStart(TMapWatch& watch, const QString& folder, const std::string& title) {
    watch.Arm();
    const double start = NowMs();
    win_utils::StartDetached(ClientExePath(folder).toStdString(), folder.toStdString());
    const TMapWatch::TMapped client = watch.WaitMapped(title, 30000);
    watch.EndClient(client, title);
    return client.AtMs - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_enter SERVER_ENV [ROUNDS]\n");
        return 2;
    }
    // The watch's connection is used from a thread of its own while the window's thread
    // looks for windows through the seam's connections.
    XInitThreads();
    // A real X server for the window and the client (the private home's default is offscreen).
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    InstallWidgetHooks();
    MsgBox::SetTestHandler([](const MsgBox::TShown& shown, QString&) {
        g_boxes << shown.text;
        return MsgBox::Answer::Ok;
    });
    int rc = 0;
    try {
        const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
        const MasterServer::TInfo server = MasterServer::ReadInfo(QString::fromLocal8Bit(argv[1]));
        if (!server.Error.isEmpty()) throw std::runtime_error(server.Error.toStdString());
        TMapWatch watch;

        const QString odbc = QDir::tempPath() + QStringLiteral("/bench-enter-odbc");
        QDir().mkpath(odbc);
        kestrova::test::PrepareOdbcEnvironment(odbc.toStdString());
        kestrova::test::TdsTestServer tds("127.0.0.1");
        std::string seed = R"({"logins": {"wh": {"password": "Pw_1", "delay_ms": )" +
                           std::to_string(kLoginMs) + R"(}}, "databases": {)";
        for (size_t i = 0; i < std::size(kNames); ++i)
            seed += (i ? "," : "") + std::string("\"wh") + std::to_string(i + 1) + "\": {}";
        seed += "}}";
        tds.Start(seed);

        ConnectDataModule(server.Host, server.Port, server.Password);
        Seed(fmDM()->MasterDB, tds.Host(), tds.Port());

        // The warehouse installed as a first entry leaves it: the client in its folder and
        // the installed flag set.
        const QString name = QString::fromUtf8(kNames[0]);
        ForceAppDataFolder();
        const QString folder = ClientFolder(AppDataFolder(), name);
        QDir().mkpath(folder);
        const QString exe = ClientExePath(folder);
        QFile::remove(exe);
        if (!QFile::copy(QStringLiteral(KESTROVA_WH_CLIENT), exe))
            throw std::runtime_error("the client could not be installed");
        AppConfig().SetValue(InstalledFlagKey(name), QStringLiteral("1"));
        const std::string title = ClientWindowTitle(name).toStdString();

        TfmMain window;
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("no main window");
        if (!WaitFor(
                [&] {
                    return window.WarehouseList && window.WarehouseList->AllTestsDone() &&
                           window.WarehouseList->AllConnected() &&
                           window.sbtEnterWhDJY->isEnabled();
                },
                60000))
            throw std::runtime_error("the warehouse servers were not all reachable");
        NoBoxes("at the start");

        // One of each first: the entry writes WH.WJ, which the direct start reads too.
        Enter(window, watch, title);
        RecordTest(window);
        ClientStart(watch, folder, title);
        std::vector<double> toWindow, toReturn, test, start;
        for (int i = 0; i < rounds; ++i) {
            test.push_back(RecordTest(window));
            start.push_back(ClientStart(watch, folder, title));
            const TEntryRun run = Enter(window, watch, title);
            toWindow.push_back(run.ToWindowMs);
            toReturn.push_back(run.ToReturnMs);
        }
        const double reference = Median(test) + Median(start);
        Say(QStringLiteral("warehouses: %1 on one server, login delay: %2 ms, rounds: %3")
                .arg(std::size(kNames))
                .arg(kLoginMs)
                .arg(rounds));
        Say(QStringLiteral("click to the client's window mapped: %1 ms (median)")
                .arg(Median(toWindow), 0, 'f', 1));
        Say(QStringLiteral("click to the entry's return: %1 ms (median)")
                .arg(Median(toReturn), 0, 'f', 1));
        Say(QStringLiteral("one test of the record: %1 ms (median)").arg(Median(test), 0, 'f', 1));
        Say(QStringLiteral("client started directly to its window mapped: %1 ms (median)")
                .arg(Median(start), 0, 'f', 1));
        Say(QStringLiteral("reference (test + direct start): %1 ms").arg(reference, 0, 'f', 1));
        Say(QStringLiteral("enter: %1").arg(Median(toWindow) / reference, 0, 'f', 2));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_enter: %s\n", e.what());
        rc = 1;
    }
    DestroyDataModule();
    return rc;
}
