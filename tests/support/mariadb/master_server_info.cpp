/*
 * Turns the server's KEY=VALUE file into a TInfo. Info finds the file through the environment and
 * keeps the one result for the life of the process. Failures come back in the Error field and
 * nothing is thrown, so callers check it before they use the rest.
 */
#include "master_server.h"

#include <QFile>

namespace MasterServer {

TInfo ReadInfo(const QString& path) {
    TInfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.Error =
            QStringLiteral("cannot read %1: the master server fixture did not start").arg(path);
        return info;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips blank lines and lines with an empty key. Only the first '=' splits, so a value may
        // itself contain '='.
        if (eq <= 0) continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("MARIADB_HOST")) info.Host = value;
        if (key == QLatin1String("MARIADB_PORT")) info.Port = value.toInt();
        if (key == QLatin1String("MARIADB_SOCKET")) info.Socket = value;
        if (key == QLatin1String("MARIADB_ADMIN")) info.Admin = value;
        if (key == QLatin1String("QVXADM_PASSWORD")) info.Password = value;
    }
    // toInt gives 0 for text that is no number, so a bad port counts as missing. Host, Socket and
    // Admin are not checked.
    if (info.Port == 0 || info.Password.isEmpty())
        info.Error = QStringLiteral("incomplete %1").arg(path);
    return info;
}

const TInfo& Info() {
    static const TInfo info = [] {
        const QString path = qEnvironmentVariable("KESTROVA_MASTER_SERVER");
        if (path.isEmpty()) {
            TInfo missing;
            missing.Error = QStringLiteral("KESTROVA_MASTER_SERVER is not set (run through ctest)");
            return missing;
        }
        return ReadInfo(path);
    }();
    return info;
}

}  // namespace MasterServer
