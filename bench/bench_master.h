// What the benchmarks against the master server share: the data module connected to the
// private server, and wh_conn filled with rows pointing at one warehouse server.
#pragma once

#include "dm.h"
#include "master_server.h"

#include <QCoreApplication>
#include <QThread>

#include <stdexcept>
#include <string>

// The data module connected to the server at host:port with the qvxadm password.
inline void ConnectDataModule(const QString& host, int port, const QString& password) {
    WriteMasterSettings(TMasterSettings{host, port, password});
    CreateDataModule();
    fmDM()->ConnectAsync();
    while (fmDM()->Connecting.load()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    QCoreApplication::processEvents();
    if (!fmDM()->MasterDB->Connected()) throw std::runtime_error("the data module did not connect");
}

struct TWarehouseRows {
    int Count = 0;
    bool OwnLogins = false;  // login "wh<i>" per warehouse instead of one "wh"
    bool Published = false;  // ctype "C<i>" instead of none
    bool Expired = false;    // dated yesterday instead of today
};

// Replaces wh_conn by rows 1..Count on the server at host:port, warehouse i in database
// "wh<i>", password "Pw_1".
inline void SeedWarehouses(TSQLConnection* master, const std::string& host, int port,
                           const TWarehouseRows& rows) {
    InTransaction(master, [&](TSQLQuery& q) {
        q.SetSQL(QStringLiteral("DELETE FROM wh_conn"));
        q.ExecSQL();
        q.SetSQL(
            QStringLiteral("INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, "
                           "lan_ip, lan_port, uid, pswd, "
                           "db_name, update_date) VALUES (:ord, :ctype, :name, :srv, :addr, :port, "
                           ":addr, :port, :uid, 'Pw_1', "
                           ":db, CURDATE() - INTERVAL :age DAY)"));
        for (int i = 1; i <= rows.Count; ++i) {
            q.ParamByName(QStringLiteral("ord")).SetInteger(i);
            q.ParamByName(QStringLiteral("ctype"))
                .SetString(rows.Published ? QStringLiteral("C%1").arg(i) : QString());
            q.ParamByName(QStringLiteral("name")).SetString(QStringLiteral("仓%1").arg(i));
            q.ParamByName(QStringLiteral("srv")).SetString(QStringLiteral("SRV%1").arg(i));
            q.ParamByName(QStringLiteral("addr")).SetString(QString::fromStdString(host));
            q.ParamByName(QStringLiteral("port")).SetInteger(port);
            q.ParamByName(QStringLiteral("uid"))
                .SetString(rows.OwnLogins ? QStringLiteral("wh%1").arg(i) : QStringLiteral("wh"));
            q.ParamByName(QStringLiteral("db")).SetString(QStringLiteral("wh%1").arg(i));
            q.ParamByName(QStringLiteral("age")).SetInteger(rows.Expired ? 1 : 0);
            q.ExecSQL();
        }
    });
}
