/*
 * Runs admin SQL for tests against a single MariaDB server, by piping it to the mariadb
 * command-line client over the server's unix socket, and makes distinct names for test data.
 * TryAdminSql reports failure to its caller, while AdminSql turns it into a test failure.
 */
#include "master_server.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QUuid>

namespace MasterServer {

bool TryAdminSql(const QString& sql, QString& output) {
    const TInfo& info = Info();
    // A server that is not usable ends here, with its stored reason as the output.
    if (!info.Error.isEmpty()) {
        output = info.Error;
        return false;
    }
    QProcess client;
    client.start(QStringLiteral("mariadb"),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
                  QStringLiteral("--socket=") + info.Socket, QStringLiteral("-u"), info.Admin,
                  QStringLiteral("--default-character-set=utf8mb4"), QStringLiteral("-N"),
                  QStringLiteral("-B"), QStringLiteral("qvx_wh_info")});
    if (!client.waitForStarted(10000)) {
        output = QStringLiteral("the mariadb client did not start");
        return false;
    }
    client.write(sql.toUtf8());
    // The client reads statements until end of input, so stdin must be closed before waiting for
    // it to exit.
    client.closeWriteChannel();
    client.waitForFinished(60000);
    output = QString::fromUtf8(client.readAllStandardOutput());
    if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
        output = QString::fromUtf8(client.readAllStandardError());
        return false;
    }
    return true;
}

QString AdminSql(const QString& sql) {
    QString output;
    const bool ok = TryAdminSql(sql, output);
    EXPECT_TRUE(ok) << "admin SQL failed: " << output.toStdString() << "\n" << sql.toStdString();
    return ok ? output : QString();
}

// Appends the first eight hex digits of a random UUID, as in hint-1a2b3c4d, so repeated runs are
// very unlikely to collide.
QString UniqueName(const QString& hint) {
    return hint + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

}  // namespace MasterServer
