// The private master database server of the test run (tests/support/mariadb/master-server,
// started by the CTest fixture "mariadb"): its address, the qvxadm password and an admin
// channel for seeding and inspecting rows from outside the code under test.
// master_server_info.cpp (Info, ReadInfo) needs no GoogleTest; master_server.cpp does.
#pragma once

#include <QString>

namespace MasterServer {

struct TInfo {
    QString Host;  // 127.0.0.1
    int Port = 0;
    QString Socket;    // the admin's way in (unix socket)
    QString Admin;     // admin account (the system user, socket authentication)
    QString Password;  // of qvxadm
    QString Error;     // why the server is not usable ("" when it is)
};

// The server written down in a server.env file.
TInfo ReadInfo(const QString& envFile);
// Read once from the file named by $KESTROVA_MASTER_SERVER.
const TInfo& Info();

// Runs SQL as the admin in qvx_wh_info with the mariadb command-line client and returns
// its output (tab-separated rows, no header). Fails the current test on error.
QString AdminSql(const QString& sql);
// The same, but returns false (and the client's message) instead of failing the test.
bool TryAdminSql(const QString& sql, QString& output);

// A fresh name for rows that belong to one test only, so test programs running at the
// same time do not meet.
QString UniqueName(const QString& hint);

}  // namespace MasterServer
