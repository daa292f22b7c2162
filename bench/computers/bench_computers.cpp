// The administrator's "电脑" over 2,000 computers, and the master's added load per computer.
//
// The view's load: 2,000 computers reported by their launchers (one start each, written as a
// launcher writes it, with one warehouse each) and 40 applications; the list read from the
// master as the view reads it and shown in the dialog (model, filters, the counts' chart),
// median of several runs, beside the read alone.
//
// The master's added load: a running launcher writes one row at its start and refreshes
// last_seen every ten minutes (6 one-row updates by key an hour), beside the keep-alive's
// existing read of the stored version every 30 seconds (120 reads an hour). Each statement's
// round trip with its commit on loopback is measured (an upper bound of the master's time
// for it), median of 2,000 each; the refresh as a launcher queues it is timed apart.
// Usage: bench_computers SERVER_ENV [RUNS]. The last line is "computers: ...".
#include "bench_master.h"
#include "bench_util.h"
#include "client_report.h"
#include "computer_list.h"
#include "dlg_computers.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

constexpr int kComputers = 2000;

void Drain() {
    while (fmDM()->PendingBackgroundWork() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();
}

TComputerIdentity Identity(int i) {
    TComputerIdentity me;
    me.ComputerId = ComputerIdOf(QStringLiteral("bench-machine-%1").arg(i));
    me.ComputerName = QStringLiteral("仓库-PC%1").arg(i, 4, 10, QLatin1Char('0'));
    me.Macs = QStringLiteral("AA-BB-CC-DD-%1-%2")
                  .arg(i / 256, 2, 16, QLatin1Char('0'))
                  .arg(i % 256, 2, 16, QLatin1Char('0'))
                  .toUpper();
    me.WinUser = QStringLiteral("user%1").arg(i);
    me.AppVersion =
        i % 10 ? QStringLiteral("2026-11-01 10:00:00") : QStringLiteral("2023-06-07 16:24:53");
    me.SignState = QStringLiteral("0123456789abcdef");
    return me;
}

double Ms(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_computers SERVER_ENV [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    try {
        const MasterServer::TInfo info = MasterServer::ReadInfo(QString::fromLocal8Bit(argv[1]));
        if (!info.Error.isEmpty()) throw std::runtime_error(info.Error.toStdString());
        ConnectDataModule(info.Host, info.Port, info.Password);
        TMySQL56Connection* master = fmDM()->MasterDB;

        // The site: every launcher's start as it writes it, timed one by one.
        std::vector<double> starts;
        std::vector<std::unique_ptr<TClientReport>> reports;
        for (int i = 0; i < kComputers; ++i) {
            auto report = std::make_unique<TClientReport>(*fmDM(), [i] { return Identity(i); });
            QElapsedTimer clock;
            clock.start();
            report->Started(QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250), i % 50 != 0,
                            {{i % 2 ? QStringLiteral("总部仓库") : QStringLiteral("芦山仓库"),
                              QStringLiteral("2026-10-01 08:00:00")}});
            Drain();
            starts.push_back(Ms(clock));
            reports.push_back(std::move(report));
        }
        InTransaction(master, [](TSQLQuery& q) {
            q.SetSQL(QStringLiteral(
                "INSERT INTO authorized_client (apply_id, mac_addr, computer_name, computer_note, "
                "apply_date) VALUES (:id, :mac, :name, '笔记本', NOW())"));
            for (int i = 0; i < kComputers; i += 50) {
                const TComputerIdentity me = Identity(i);
                q.ParamByName(QStringLiteral("id")).SetInteger(i);
                q.ParamByName(QStringLiteral("mac")).SetString(me.Macs);
                q.ParamByName(QStringLiteral("name")).SetString(me.ComputerName);
                q.ExecSQL();
            }
        });

        // The view's load, and the read alone.
        std::vector<double> reads, views;
        TdlgComputers dialog(TdlgComputers::THost{});
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer clock;
            clock.start();
            TComputerList list = LoadComputers(master, QByteArray(), nullptr);
            reads.push_back(Ms(clock));
            if (list.Rows.size() != std::size_t(kComputers))
                throw std::runtime_error("the view did not read every computer");
            dialog.SetList(std::move(list));
            QCoreApplication::processEvents();
            views.push_back(Ms(clock));
        }

        // The refresh against the keep-alive's read, statement by statement on the connection
        // (what the master serves), and the refresh as a launcher queues it (the worker's
        // start and the window's thread seeing it end included: a delay on the computer,
        // not load on the master).
        std::vector<double> seen, keepAlive, queued;
        for (int i = 0; i < kComputers; ++i) {
            const QString id = Identity(i).ComputerId;
            QElapsedTimer clock;
            clock.start();
            InTransaction(master, [&id](TSQLQuery& q) {
                q.SetSQL(QStringLiteral(
                    "UPDATE client_report SET last_seen=NOW() WHERE computer_id=:computer_id"));
                q.ParamByName(QStringLiteral("computer_id")).SetString(id);
                q.ExecSQL();
            });
            seen.push_back(Ms(clock));
            clock.restart();
            fmDM()->GetSelfVersion();
            keepAlive.push_back(Ms(clock));
            if (i % 10 == 0) {
                clock.restart();
                reports[std::size_t(i)]->Seen();
                Drain();
                queued.push_back(Ms(clock));
            }
        }
        reports.clear();
        DestroyDataModule();

        const double view = Median(views);
        const double start = Median(starts);
        const double refresh = Median(seen);
        const double read = Median(keepAlive);
        const double added = 6 * refresh;
        const double existing = 120 * read;
        Say(QStringLiteral("start written (one row and one warehouse, queued to the worker): "
                           "%1 ms median")
                .arg(start, 0, 'f', 2));
        Say(QStringLiteral("view of %1 computers: read %2 ms, read and shown %3 ms (median of %4)")
                .arg(kComputers)
                .arg(Median(reads), 0, 'f', 1)
                .arg(view, 0, 'f', 1)
                .arg(runs));
        Say(QStringLiteral("refresh of last_seen: %1 ms (statement and its commit); keep-alive "
                           "read: %2 ms; the refresh through the launcher's queue: %3 ms")
                .arg(refresh, 0, 'f', 3)
                .arg(read, 0, 'f', 3)
                .arg(Median(queued), 0, 'f', 2));
        Say(QStringLiteral("per computer and hour: 6 updates (the keep-alive already sends 120 "
                           "reads: +5% statements), %1 ms of master round trips against %2 ms: "
                           "+%3%")
                .arg(added, 0, 'f', 2)
                .arg(existing, 0, 'f', 1)
                .arg(100.0 * added / existing, 0, 'f', 1));
        Say(QStringLiteral("2,000 computers: 12,000 updates an hour (3.3 a second)"));
        Say(QStringLiteral("computers: %1 ms for 2,000 computers; +%2 ms per computer and hour")
                .arg(view, 0, 'f', 0)
                .arg(added, 0, 'f', 2));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_computers: %s\n", e.what());
        return 1;
    }
    return 0;
}
