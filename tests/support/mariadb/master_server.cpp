#include "master_server.h"

#include <QFile>
#include <QProcess>
#include <QUuid>
#include <gtest/gtest.h>

namespace MasterServer {

namespace {
TInfo Load() {
    TInfo info;
    const QString path = qEnvironmentVariable("KESTROVA_MASTER_SERVER");
    if (path.isEmpty()) {
        info.Error = QStringLiteral("KESTROVA_MASTER_SERVER is not set (run through ctest)");
        return info;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.Error = QStringLiteral("cannot read %1: the master server fixture did not start").arg(path);
        return info;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("MARIADB_HOST")) info.Host = value;
        if (key == QLatin1String("MARIADB_PORT")) info.Port = value.toInt();
        if (key == QLatin1String("MARIADB_SOCKET")) info.Socket = value;
        if (key == QLatin1String("MARIADB_ADMIN")) info.Admin = value;
        if (key == QLatin1String("QVXADM_PASSWORD")) info.Password = value;
    }
    if (info.Port == 0 || info.Password.isEmpty()) info.Error = QStringLiteral("incomplete %1").arg(path);
    return info;
}
}  // namespace

const TInfo& Info() {
    static const TInfo info = Load();
    return info;
}

bool TryAdminSql(const QString& sql, QString& output) {
    const TInfo& info = Info();
    if (!info.Error.isEmpty()) {
        output = info.Error;
        return false;
    }
    QProcess client;
    client.start(QStringLiteral("mariadb"),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
                  QStringLiteral("--socket=") + info.Socket, QStringLiteral("-u"), info.Admin,
                  QStringLiteral("--default-character-set=utf8mb4"), QStringLiteral("-N"), QStringLiteral("-B"),
                  QStringLiteral("qvx_wh_info")});
    if (!client.waitForStarted(10000)) {
        output = QStringLiteral("the mariadb client did not start");
        return false;
    }
    client.write(sql.toUtf8());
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

QString UniqueName(const QString& hint) {
    return hint + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

}  // namespace MasterServer
